#!/usr/bin/env bash
# Builds the default image and boots it under QEMU through GRUB for BIOS.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KERNEL_ELF:+-DKERNEL_ELF="$KERNEL_ELF"}
cmake --build "$build" --target bootimage
exec scripts/boot-qemu.sh "$build/images/bootimage.img"
