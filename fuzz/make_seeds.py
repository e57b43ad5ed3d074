#!/usr/bin/env python3
"""Writes the fuzz target's seed inputs (fuzz/seeds): small kernels and members
with command lines and screens of each kind, in the layout that
decompress_fuzz.cpp reads."""
import base64
import gzip
import os
import struct
import sys


def elf(segments):
    """segments: (offset, paddr, data, memsz)."""
    end = 64 + 56 * len(segments)
    for off, _, data, _ in segments:
        end = max(end, off + len(data))
    f = bytearray(end)
    f[0:16] = b"\x7fELF\x02\x01\x01" + bytes(9)
    struct.pack_into("<HHIQQQIHHHHHH", f, 16, 2, 0x3E, 1, 0x1000000, 64, 0, 0, 64, 56, len(segments), 0, 0, 0)
    for i, (off, paddr, data, memsz) in enumerate(segments):
        struct.pack_into("<IIQQQQQQ", f, 64 + 56 * i, 1, 7, off, paddr, paddr, len(data), memsz, 0x200000)
        f[off:off + len(data)] = data
    return bytes(f)


def seed(flags, screen, line, payload):
    mode, cols, lines, col, row = screen
    return bytes([flags, mode, cols, lines, col, row]) + struct.pack("<H", len(line)) + line + payload


KERNEL, LINE, HIGH, NUL = 1, 2, 4, 8
small = elf([(0x100, 0x1000000, bytes(range(256)) * 4, 0x2000), (0x600, 0x1000800, b"", 0x100)])
# No program headers, their table "at" the last byte of memory: nothing is read.
no_table = bytearray(elf([]))
struct.pack_into("<Q", no_table, 0x20, 2**64 - 1)
member = gzip.compress(small, 9, mtime=0)
packed = bytearray(member)
packed[-8] ^= 0x01  # its CRC-32 no longer describes what it inflates to
# The stream intact and only ISIZE wrong, in its top byte (which a narrowed
# compare misses too): mutations seldom make one.
wrong_isize = bytearray(member)
wrong_isize[-1] ^= 0x01
seeds = {
    "low_earlyprintk": seed(KERNEL | LINE | NUL, (3, 80, 25, 0, 0), b"earlyprintk=serial,ttyS1,115200 debug", small),
    "high_console": seed(KERNEL | LINE | HIGH | 5 << 4, (7, 90, 30, 200, 200),
                         b"console=uart,io,0x2f8 earlyprintk=vga\t", small),
    "high_member": seed(LINE | HIGH | NUL, (3, 80, 25, 79, 24), b"console=uart8250,io,0x3f8,115200n8",
                        gzip.compress(small, 9, mtime=0)),
    "no_screen": seed(KERNEL | LINE | NUL, (3, 0, 0, 7, 7), b"earlyprintk=serial,0x2e8,9600 console=uart,io,0x3f8,0",
                      small),
    "no_line": seed(KERNEL, (3, 255, 255, 254, 254), b"", small),
    "member_wrong_crc": seed(LINE | NUL, (3, 80, 25, 0, 0), b"earlyprintk=serial", bytes(packed)),
    "empty_table_far_away": seed(KERNEL | LINE | NUL, (3, 80, 25, 0, 0), b"earlyprintk=ttyS1", bytes(no_table)),
    # Without a line, so only the screen tells the message.
    "member_wrong_isize": seed(0, (3, 80, 25, 0, 0), b"", bytes(wrong_isize)),
    # Found by a long run: a "console" port far outside the I/O space.
    "console_port_past_io_space": base64.b64decode("CwMRACBsb3LrIiBjb25zb2xlPXVhcnQ4MjUwLGlvLDB4N0ZGRkZGRkYN"),
}
# The trailer cut by 1 to 7 bytes, half of them told on the serial port too.
for cut in range(1, 8):
    line = b"earlyprintk=serial" if cut % 2 else b""
    seeds["member_trailer_cut_%d" % cut] = seed(LINE | NUL if line else 0, (3, 80, 25, 0, 0), line, member[:-cut])
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
