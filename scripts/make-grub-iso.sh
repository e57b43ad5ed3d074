#!/usr/bin/env bash
# Makes a GRUB ISO for BIOS machines that loads IMAGE with GRUB's 32-bit load
# command and the given kernel options, with GRUB itself on the serial port.
#
#   scripts/make-grub-iso.sh IMAGE OUT.iso [KERNEL OPTIONS...]
set -euo pipefail
image=${1:?usage: make-grub-iso.sh IMAGE OUT.iso [OPTIONS...]}
iso=${2:?usage: make-grub-iso.sh IMAGE OUT.iso [OPTIONS...]}
shift 2

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/boot/grub"
cp "$image" "$tree/boot/image.img"
cat > "$tree/boot/grub/grub.cfg" <<CFG
serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
set timeout=0
menuentry image {
  linux /boot/image.img $*
}
CFG
grub-mkrescue -d /usr/lib/grub/i386-pc -o "$iso" "$tree" >/dev/null 2>&1
