#!/usr/bin/env bash
# Makes a GRUB ISO that loads IMAGE with the given kernel options.
#
#   [GRUB_PLATFORM=P] [GRUB_LOAD=C] scripts/make-grub-iso.sh IMAGE OUT.iso [KERNEL OPTIONS...]
#
# GRUB_PLATFORM: i386-pc (default, BIOS machines), x86_64-efi or i386-efi.
# GRUB_LOAD: GRUB's load command; by default on BIOS the 16-bit one (linux16),
# which runs the image's setup, and on EFI the hand-over one (linuxefi).
# On BIOS GRUB itself talks on the serial port; on EFI it stays on the
# firmware console, which already writes to COM1.
set -euo pipefail
image=${1:?usage: make-grub-iso.sh IMAGE OUT.iso [OPTIONS...]}
iso=${2:?usage: make-grub-iso.sh IMAGE OUT.iso [OPTIONS...]}
shift 2
platform=${GRUB_PLATFORM:-i386-pc}
if [ "$platform" = i386-pc ]; then
  load=${GRUB_LOAD:-linux16}
  terminal=$'serial --unit=0 --speed=115200\nterminal_input serial\nterminal_output serial\n'
else
  load=${GRUB_LOAD:-linuxefi}
  terminal=""
fi

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/boot/grub"
cp "$image" "$tree/boot/image.img"
cat > "$tree/boot/grub/grub.cfg" <<CFG
${terminal}set timeout=0
menuentry image {
  $load /boot/image.img $*
}
CFG
grub-mkrescue -d "/usr/lib/grub/$platform" -o "$iso" "$tree" >/dev/null 2>&1
