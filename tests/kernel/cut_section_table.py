#!/usr/bin/env python3
"""Copies a kernel ELF without its section header table, which GNU ld writes
last. The header still gives the table's offset and count, so the copy's
table lies past the end of its file, while its segments are intact.

  cut_section_table.py IN OUT
"""
import struct
import sys


def main(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    # Cutting anything but the table could cut a segment's bytes.
    if not shoff or shnum == 0 or shoff + shentsize * shnum != len(data):
        sys.exit("cut_section_table.py: %s does not end with its section table" % src)
    with open(dst, "wb") as f:
        f.write(data[:shoff])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    main(sys.argv[1], sys.argv[2])
