#!/usr/bin/env bash
# Boots a built image under QEMU through GRUB on a BIOS machine (its 16-bit
# load command, so the image's setup runs), with the
# decompressor's transcript on this terminal, and stops QEMU shortly after
# the image has handed over to the kernel (the project's own kernel just
# halts there).
#
#   scripts/boot-qemu.sh [IMAGE] [KERNEL OPTIONS...]
#
# IMAGE defaults to build/images/bootimage.img. Environment: QEMU (binary),
# BOOT_TIMEOUT (seconds, default 60), SETTLE (seconds after hand-over, 2).
set -euo pipefail

image=${1:-build/images/bootimage.img}
[ $# -gt 0 ] && shift
qemu=${QEMU:-qemu-system-x86_64}
timeout_s=${BOOT_TIMEOUT:-60}
settle=${SETTLE:-2}

if [ ! -f "$image" ]; then
  echo "boot-qemu: no image at $image (build it first: cmake --build build)" >&2
  exit 2
fi

work=$(mktemp -d)
qemu_pid=""
cleanup() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$(dirname "$0")/make-grub-iso.sh" "$image" "$work/boot.iso" earlyprintk=serial,ttyS0,115200 "$@"

log="$work/serial.log"
: > "$log"
"$qemu" -accel tcg -m 512M -nic none -display none -no-reboot -monitor none \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -cdrom "$work/boot.iso" -boot d -serial stdio </dev/null > >(tee "$log") 2> "$work/qemu.err" &
qemu_pid=$!

handed_over=""
settled=""
deadline=$((SECONDS + timeout_s))
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [ -z "$handed_over" ] && grep -q "Booting the kernel." "$log"; then
    handed_over=$SECONDS
  fi
  if [ -n "$handed_over" ] && [ $((SECONDS - handed_over)) -ge "$settle" ]; then
    settled=1
    break
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo; echo "boot-qemu: no hand-over to the kernel within ${timeout_s}s" >&2
    break
  fi
  sleep 0.2
done
if [ -z "$settled" ] && ! kill -0 "$qemu_pid" 2>/dev/null; then
  # The kernel halts for ever: QEMU ending by itself means a reset or a crash.
  status=0
  wait "$qemu_pid" 2>/dev/null || status=$?
  qemu_pid=""
  echo; echo "boot-qemu: QEMU ended by itself with status $status" >&2
  cat "$work/qemu.err" >&2
  exit 1
fi
kill "$qemu_pid" 2>/dev/null || true
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=""
echo
if [ -n "$settled" ]; then
  echo "boot-qemu: the image handed over to the kernel"
  exit 0
fi
cat "$work/qemu.err" >&2
exit 1
