#!/usr/bin/env python3
"""A damaged gzip member stops the decompressor with its message and a halt;
the kernel never runs."""
import argparse
import os
import sys
import zlib

import bootlib

SETTLE_SECONDS = 2.0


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
        message = "read error"

    run = bootlib.run_qemu(
        bootlib.loader_args(a.loader, image_path, "L=0x100000 entry=32", bootlib.SERIAL_OPTION),
        os.path.join(a.work, "serial.txt"), timeout=60,
        stop_after="System halted", settle=SETTLE_SECONDS)
    checks = bootlib.Checks("damaged image " + a.case)
    checks.true("decompression started", "Decompressing Vemor... " in run.serial)
    checks.true('"%s" reported in the halt form' % message, bootlib.halt_message(message).search(run.serial))
    checks.true("still halted when stopped (no reset, no exit)", run.status is None,
                "QEMU exited with %s" % run.status)
    checks.true("the kernel never ran", "test-kernel" not in run.serial and "Booting the kernel" not in run.serial)
    return checks.finish(run.serial)


if __name__ == "__main__":
    sys.exit(main())
