#!/usr/bin/env bash
# Peak memory (largest resident set, GNU time's %M) of reading one large
# generated device code object with our reader
# (examples/vqc_read_code_object) and with
# `llvm-readelf-14 --notes --symbols -l -S`, each as a multiple of the
# file's size.
#
# usage: peak-memory.sh [BUILD_DIR] [KERNELS]   (defaults: build 100000)
# Needs a built tree (make build) and GNU time (/usr/bin/time).
set -euo pipefail
build=${1:-build}
kernels=${2:-100000}
gen="$build/bench/vqc_make_code_object"
reader="$build/examples/vqc_read_code_object"
readelf=llvm-readelf-14
timer=/usr/bin/time

for tool in "$gen" "$reader" "$timer"; do
  if [ ! -x "$tool" ]; then
    echo "missing $tool: run 'make build' (and scripts/install-deps.sh) first" >&2
    exit 1
  fi
done
if ! command -v "$readelf" > /dev/null; then
  echo "missing $readelf: run scripts/install-deps.sh" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
object="$work/code_object_${kernels}.elf"
"$gen" "$object" "$kernels"
bytes=$(stat -c %s "$object")

# The generated object names a linker version that no installed toolchain
# has to match.
export TOVU_DEVICE_IMAGE_CHECK=1

# Largest resident set in KiB of the command's best of three runs.
peak() {
  local best=""
  for _ in 1 2 3; do
    "$timer" -f %M -o "$work/peak" "$@" > /dev/null
    local kib
    kib=$(tail -n 1 "$work/peak")
    if [ -z "$best" ] || [ "$kib" -lt "$best" ]; then best=$kib; fi
  done
  echo "$best"
}

ours=$(peak "$reader" "$object")
theirs=$(peak "$readelf" --notes --symbols -l -S "$object")

echo "code object: $kernels kernels, $bytes bytes"
echo
echo "| Command | Peak memory | Times the file size |"
echo "|:---|---:|---:|"
for row in "vqc_read_code_object:$ours" "llvm-readelf-14 --notes --symbols -l -S:$theirs"; do
  name=${row%:*}
  kib=${row##*:}
  awk -v n="$name" -v k="$kib" -v b="$bytes" \
    'BEGIN { printf "| `%s` | %.0f MB | %.2f |\n", n, k * 1024 / 1e6, k * 1024 / b }'
done
