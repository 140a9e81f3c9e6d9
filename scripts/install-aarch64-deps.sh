#!/usr/bin/env bash
# Installs what the aarch64 cross build and its emulated test run need, on a
# Debian x86_64 machine: the cross compiler, the arm64 development packages
# (multiarch, beside the amd64 ones) and qemu-user; then makes sure the
# kernel hands aarch64 programs to qemu (binfmt_misc), because the library
# and the tests start aarch64 programs of their own (the driver stand-in,
# the test workers).
set -euo pipefail

# The amd64 packages first: the arm64 ones must come in at their versions.
"$(dirname "$0")/install-deps.sh"

host_packages=(g++-aarch64-linux-gnu qemu-user)
# The arm64 C and C++ run-time libraries are what the emulator loads the
# programs with; the cross compiler links against its own copies.
arm64_packages=(libc6 libstdc++6 libelf-dev libcrypto++-dev libzstd-dev libmsgpack-dev
                libgtest-dev libgmock-dev libbenchmark-dev)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$1 (run as root)" >&2
    exit 1
  fi
}

missing=()
for p in "${host_packages[@]}"; do
  installed "$p" || missing+=("$p")
done
for p in "${arm64_packages[@]}"; do
  installed "$p:arm64" || missing+=("$p:arm64")
done

if [ ${#missing[@]} -ne 0 ]; then
  need_root "missing packages: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "adding the arm64 architecture to dpkg"
    dpkg --add-architecture arm64
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# binfmt_misc: mounted, and an enabled entry for aarch64 ELF programs.
binfmt=/proc/sys/fs/binfmt_misc
if ! mountpoint -q "$binfmt"; then
  need_root "binfmt_misc is not mounted at $binfmt"
  mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if ! grep -qx enabled "$binfmt/status"; then
  need_root "binfmt_misc is switched off"
  echo 1 > "$binfmt/status"
fi

# The ELF header of a 64-bit little-endian aarch64 executable or shared
# object (e_type 2 or 3) and the mask that keeps what identifies it.
magic='7f454c460201010000000000000000000200b700'
mask='ffffffffffffff00fffffffffffffffffeffffff'

registered() {
  local entry
  for entry in "$binfmt"/*; do
    case "$(basename "$entry")" in register|status) continue ;; esac
    [ -f "$entry" ] || continue
    if grep -qx enabled "$entry" && grep -q "^magic $magic" "$entry"; then
      return 0
    fi
  done
  return 1
}

if ! registered; then
  need_root "no binfmt_misc entry runs aarch64 programs"
  qemu=$(command -v qemu-aarch64)
  if [ -e "$binfmt/qemu-aarch64" ]; then
    # Registered but switched off, or for another interpreter: start over.
    echo -1 > "$binfmt/qemu-aarch64"
  fi
  hex() { sed 's/../\\x&/g' <<<"$1"; }
  echo "registering $qemu for aarch64 programs with binfmt_misc"
  printf ':qemu-aarch64:M::%s:%s:%s:F\n' "$(hex "$magic")" "$(hex "$mask")" "$qemu" > "$binfmt/register"
  if ! registered; then
    echo "registering qemu-aarch64 with binfmt_misc failed" >&2
    exit 1
  fi
fi
