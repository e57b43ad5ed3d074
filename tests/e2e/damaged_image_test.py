#!/usr/bin/env python3
"""A damaged gzip member stops the decompressor with its message and a halt;
the kernel never runs."""
import argparse
import os
import sys
import zlib

import bootlib

SETTLE_SECONDS = 1.0
LOAD_ADDRESS = 0x100000


def flip_byte_inflater_rejects(image):
    """A copy of the image with one byte of the member flipped where zlib's
    inflater (the decompressor's) reports a data error."""
    data = bytearray(image.data)
    stream_start = image.member_start + 10
    for position in range(stream_start + 2, stream_start + 4096):
        data[position] ^= 0xFF
        stream = bytes(data[stream_start:image.member_start + image.packed_length])
        try:
            zlib.decompressobj(-15).decompress(stream)
        except zlib.error:
            return data, position
        data[position] ^= 0xFF
    raise RuntimeError("no byte found whose flip the inflater rejects")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", choices=("flipped", "truncated"), required=True)
    parser.add_argument("--truncated-image", help="image whose member was cut short")
    parser.add_argument("--truncated-pm-elf", help="that image's protected-mode program")
    bootlib.common_options(parser)
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if a.case == "flipped":
        damaged, position = flip_byte_inflater_rejects(bootlib.Image(a.image))
        image_path = os.path.join(a.work, "flipped.img")
        with open(image_path, "wb") as f:
            f.write(damaged)
        print("flipped file offset %#x" % position)
        message = "uncompression error"
    else:
        image_path = a.truncated_image
        a.pm_elf = a.truncated_pm_elf
        message = "read error"

    image = bootlib.Image(image_path)
    serial = os.path.join(a.work, "serial.txt")
    with bootlib.MonitorSocket() as sock:
        hook = bootlib.read_registers_when(sock.path, serial, "System halted", SETTLE_SECONDS)
        run = bootlib.run_qemu(
            bootlib.loader_args(a.loader, image_path, "L=%#x entry=32" % LOAD_ADDRESS, bootlib.SERIAL_OPTION)
            + sock.qemu_args(), serial, timeout=60, monitor=hook)
    checks = bootlib.Checks("damaged image " + a.case)
    checks.true("decompression started", "Decompressing Vemor... " in run.serial)
    checks.true('"%s" reported in the halt form' % message, bootlib.halt_message(message).search(run.serial))
    checks.true("still halted when stopped (no reset, no exit)", run.status is None,
                "QEMU exited with %s" % run.status)
    run.check_not_timed_out(checks)
    # The decompressor halts in the moved copy of the image.
    # The gap the head was built with: a cut member's own trailer is gone.
    target = image.output_address(LOAD_ADDRESS) + bootlib.elf_symbols(a.pm_elf)["head_target_gap"][0]
    bootlib.check_halted_in(checks, hook.registers, "the moved image at T", target, image.pm_length)
    checks.true("the kernel never ran", "test-kernel" not in run.serial and "Booting the kernel" not in run.serial)
    if hook.registers is not None:
        return checks.finish(run.serial + "\n" + hook.registers.text)
    return checks.finish(run.serial)


if __name__ == "__main__":
    sys.exit(main())
