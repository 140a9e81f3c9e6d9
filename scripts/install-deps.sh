#!/usr/bin/env bash
# Installs the Debian packages the build, tests, fuzzers and benchmarks need,
# but only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config git
  libelf-dev libcrypto++-dev libzstd-dev libmsgpack-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 lld-14 llvm-14 libclang-rt-14-dev
  hyperfine time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
