#!/usr/bin/env bash
# Makes a GRUB ISO that loads IMAGE with the given kernel options.
#
#   [GRUB_PLATFORM=P] [GRUB_LOADER=K] scripts/make-grub-iso.sh IMAGE OUT.iso [KERNEL OPTIONS...]
#
# GRUB_PLATFORM: i386-pc (default, BIOS machines), x86_64-efi or i386-efi.
# GRUB_LOADER: which of GRUB's load commands: plain (the 32-bit entry), 16
# (the 16-bit setup; the default on BIOS) or efi (the EFI hand-over; the
# default on EFI). The command's name is read from GRUB's own command list:
# the module that provides "initrd" with the kind's suffix is named for it.
# On BIOS GRUB itself talks on the serial port; on EFI it stays on the
# firmware console, which already writes to COM1.
set -euo pipefail
image=${1:?usage: make-grub-iso.sh IMAGE OUT.iso [OPTIONS...]}
iso=${2:?usage: make-grub-iso.sh IMAGE OUT.iso [OPTIONS...]}
shift 2
platform=${GRUB_PLATFORM:-i386-pc}
if [ "$platform" = i386-pc ]; then
  loader=${GRUB_LOADER:-16}
  terminal=$'serial --unit=0 --speed=115200\nterminal_input serial\nterminal_output serial\n'
else
  loader=${GRUB_LOADER:-efi}
  terminal=""
fi
[ "$loader" = plain ] && suffix="" || suffix=$loader
load=$(sed -n "s/^\*\{0,1\}initrd$suffix: \(.*\)$/\1/p" "/usr/lib/grub/$platform/command.lst")
if [ -z "$load" ]; then
  echo "make-grub-iso: GRUB for $platform has no $loader load command" >&2
  exit 2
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
