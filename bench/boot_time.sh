#!/usr/bin/env bash
# Wall time from QEMU's start to the test kernel's report (the kernel ends
# QEMU right after it), through GRUB on BIOS (its 32-bit and its 16-bit load
# command), through SeaBIOS's -kernel (both 16-bit ones run the setup),
# through the project's test
# loader at both entries, and under UEFI firmware: the image as a shell
# application (the shell's 5 s startup countdown included), the firmware's
# -kernel, and GRUB's EFI hand-over on 64-bit and 32-bit firmware. Software
# emulation, several runs each.
#
#   bench/boot_time.sh [BUILD_DIR] [RUNS]
set -euo pipefail

build=${1:-build}
runs=${2:-5}
qemu=${QEMU:-qemu-system-x86_64}
image="$build/images/test_image.img"
loader="$build/tests/loader/test_loader.elf"
for f in "$image" "$loader"; do
  [ -f "$f" ] || { echo "boot_time: missing $f (build the project first)" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
opts="earlyprintk=serial,ttyS0,115200"
iso="$(dirname "$0")/../scripts/make-grub-iso.sh"
GRUB_LOADER=plain "$iso" "$image" "$work/grub.iso" $opts
GRUB_LOADER=16 "$iso" "$image" "$work/grub16.iso" $opts
for platform in x86_64-efi i386-efi; do
  GRUB_PLATFORM=$platform "$iso" "$image" "$work/grub-$platform.iso" $opts
done
# A FAT volume for the shell: the image as an application with load options.
mkdir -p "$work/fat"
cp "$image" "$work/fat/image.efi"
printf 'fs0:\r\n\\image.efi %s\r\n' "$opts" > "$work/fat/startup.nsh"
ovmf64=(-machine q35 -bios /usr/share/ovmf/OVMF.fd)
cp /usr/share/OVMF/OVMF32_VARS_4M.fd "$work/vars32.fd"
ovmf32=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on
        -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
        -drive "if=pflash,format=raw,unit=1,file=$work/vars32.fd")

common=(-accel tcg -nic none -display none -no-reboot -monitor none
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 -serial "file:$work/serial.txt")

# One timed boot; prints the seconds, or "failed".
boot_once() {
  local start end status=0
  start=$(date +%s.%N)
  timeout 120 "$qemu" "${common[@]}" "$@" </dev/null >/dev/null 2>&1 || status=$?
  end=$(date +%s.%N)
  if [ "$status" -ne 33 ] || ! grep -q "test-kernel report end" "$work/serial.txt"; then
    echo failed
  else
    python3 -c "print(round($end - $start, 3))"
  fi
}

measure() {
  local name=$1; shift
  local times=()
  for _ in $(seq "$runs"); do times+=("$(boot_once "$@")"); done
  printf '%s\n' "${times[@]}" | python3 -c '
import sys, statistics
name = sys.argv[1]
vals = [l.strip() for l in sys.stdin if l.strip()]
ok = [float(v) for v in vals if v != "failed"]
failed = len(vals) - len(ok)
if ok:
    print("%-22s %4d %8.3f %8.3f %8.3f %6d" % (name, len(ok), min(ok), statistics.median(ok), max(ok), failed))
else:
    print("%-22s %4d %8s %8s %8s %6d" % (name, 0, "-", "-", "-", failed))
' "$name"
}

printf '%-22s %4s %8s %8s %8s %6s\n' path runs min_s median_s max_s failed
measure "grub-bios" -m 512M -cdrom "$work/grub.iso" -boot d
measure "grub-bios-16" -m 512M -cdrom "$work/grub16.iso" -boot d
measure "seabios-kernel" -m 512M -kernel "$image" -append "$opts"
measure "loader-start32" -m 3G -kernel "$loader" -initrd "$image" -append "L=0x100000 entry=32 -- $opts"
measure "loader-start64" -m 3G -kernel "$loader" -initrd "$image" -append "L=0x1234000 entry=64 -- $opts"
measure "ovmf-shell" "${ovmf64[@]}" -m 512M -drive "file=fat:rw:$work/fat,format=raw,media=disk"
measure "ovmf-kernel" "${ovmf64[@]}" -m 512M -kernel "$image" -append "$opts"
measure "grub-efi64-handover" "${ovmf64[@]}" -m 512M -cdrom "$work/grub-x86_64-efi.iso"
measure "grub-efi32-handover" "${ovmf32[@]}" -m 512M -cdrom "$work/grub-i386-efi.iso"
