#!/usr/bin/env python3
"""Writes the test kernel's bulk contents (fixed seed, so builds repeat).

  make_blobs.py DIR [--incompressible]
"""
import random
import struct
import sys

MIB = 1 << 20


def pattern(size, salt):
    # 4 KiB pages of a repeating byte ramp, each tagged with its number.
    ramp = bytes((j + salt) & 0xFF for j in range(4092))
    return b"".join(struct.pack("<I", page ^ salt) + ramp for page in range(size // 4096))


def main(out_dir, incompressible=False):
    rng = random.Random(0x5EED)
    # With incompressible: random bytes where the patterns would be, so that
    # the member is hardly smaller than the kernel and the move overlaps.
    fill = (lambda size, salt: rng.randbytes(size)) if incompressible else pattern
    blobs = {
        "random_text.bin": rng.randbytes(1 * MIB),
        "random_rodata.bin": rng.randbytes(2 * MIB),
        "pattern_rodata.bin": fill(4 * MIB, 0x1234),
        "pattern_data.bin": fill(2 * MIB, 0xBEEF),
        "random_late.bin": rng.randbytes(64 * 1024),
        "pattern_scratch.bin": fill(4096, 0x5C),
    }
    for name, data in blobs.items():
        with open("%s/%s" % (out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1], "--incompressible" in sys.argv[2:])
