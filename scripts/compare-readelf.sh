#!/usr/bin/env bash
# Times reading one large generated device code object with our reader
# (examples/vqc_read_code_object: read, load into host memory, decode symbols
# and metadata notes, print kernels, variables, data segment, relocations)
# against `llvm-readelf-14 --notes --symbols -l -S` on the same file.
#
# usage: compare-readelf.sh [BUILD_DIR] [KERNELS]   (defaults: build 10000)
# Needs a built tree (make build) and hyperfine.
set -euo pipefail
build=${1:-build}
kernels=${2:-10000}
gen="$build/bench/vqc_make_code_object"
reader="$build/examples/vqc_read_code_object"
readelf=llvm-readelf-14

for tool in "$gen" "$reader"; do
  if [ ! -x "$tool" ]; then
    echo "missing $tool: run 'make build' first" >&2
    exit 1
  fi
done
for tool in hyperfine "$readelf"; do
  if ! command -v "$tool" > /dev/null; then
    echo "missing $tool: run scripts/install-deps.sh" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
object="$work/code_object_${kernels}.elf"
"$gen" "$object" "$kernels"

# The generated object names a linker version that no installed toolchain
# has to match.
export TOVU_DEVICE_IMAGE_CHECK=1
"$reader" "$object" > "$work/ours.txt"
"$readelf" --notes --symbols -l -S "$object" > "$work/readelf.txt"
echo "code object: $kernels kernels, $(stat -c %s "$object") bytes"
echo "output lines: ours $(wc -l < "$work/ours.txt"), llvm-readelf $(wc -l < "$work/readelf.txt")"

hyperfine -N --warmup 3 --min-runs 20 --export-markdown "$work/result.md" \
  -n vqc_read_code_object "$reader $object" \
  -n "llvm-readelf-14 --notes --symbols -l -S" "$readelf --notes --symbols -l -S $object"
echo
cat "$work/result.md"
