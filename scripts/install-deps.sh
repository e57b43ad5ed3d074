#!/usr/bin/env bash
# Installs the Debian packages that building, booting and testing need.
# Idempotent: packages already present are skipped.
set -euo pipefail

packages=(
  g++ gcc binutils cmake ninja-build make gzip python3 dpkg-dev
  clang libclang-rt-14-dev
  libgtest-dev googletest
  zlib1g-dev libdeflate-dev
  qemu-system-x86 ovmf ovmf-ia32
  grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin grub-common
  xorriso mtools dosfstools
  sbsigntool openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
