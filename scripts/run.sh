#!/usr/bin/env bash
# Builds the default image and boots it under QEMU through GRUB for BIOS.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/configure.sh
build=${BUILD_DIR:-build}
cmake --build "$build" --target bootimage
exec scripts/boot-qemu.sh "$build/images/bootimage.img"
