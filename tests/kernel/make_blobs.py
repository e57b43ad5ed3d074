#!/usr/bin/env python3
"""Writes the test kernel's bulk contents (fixed seed, so builds repeat)."""
import random
import struct
import sys

MIB = 1 << 20


def pattern(size, salt):
    # 4 KiB pages of a repeating byte ramp, each tagged with its number.
    ramp = bytes((j + salt) & 0xFF for j in range(4092))
    return b"".join(struct.pack("<I", page ^ salt) + ramp for page in range(size // 4096))


def main(out_dir):
    rng = random.Random(0x5EED)
    blobs = {
        "random_text.bin": rng.randbytes(1 * MIB),
        "random_rodata.bin": rng.randbytes(2 * MIB),
        "pattern_rodata.bin": pattern(4 * MIB, 0x1234),
        "pattern_data.bin": pattern(2 * MIB, 0xBEEF),
        "random_late.bin": rng.randbytes(64 * 1024),
        "pattern_scratch.bin": pattern(4096, 0x5C),
    }
    for name, data in blobs.items():
        with open("%s/%s" % (out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
