#!/usr/bin/env python3
"""Writes seeds for the image builder's fuzz target into DIR: small ELF64
kernels (the whole input is the kernel file) with the program-header shapes
the builder's rules tell apart.

  make_builder_seeds.py DIR
"""
import os
import struct
import sys

BASE = 0x1000000


def elf(segments, size=0x400, entry=BASE, phoff=64, phnum=None, symtab=False):
    """segments: (type, offset, paddr, filesz, memsz)."""
    f = bytearray(max(size, phoff + 56 * len(segments)))
    f[0:16] = b"\x7fELF\x02\x01\x01" + bytes(9)
    struct.pack_into("<HHIQQQIHHHHHH", f, 16, 2, 0x3E, 1, entry, phoff, 0, 0, 64, 56,
                     len(segments) if phnum is None else phnum, 64, 0, 0)
    for i, (ptype, off, paddr, filesz, memsz) in enumerate(segments):
        struct.pack_into("<IIQQQQQQ", f, phoff + 56 * i, ptype, 7, off, paddr, paddr, filesz, memsz, 0x1000)
    for i in range(0x200, len(f)):
        f[i] = (i * 7) & 0xFF
    if symtab:
        # Two sections at the end: a symbol table with one symbol and its strings.
        strings = b"\0start\0"
        sym = struct.pack("<IBBHQQ", 1, 0, 0, 1, BASE, 0)
        data_at = len(f)
        f += bytes(24) + sym + strings
        shoff = len(f)
        f += bytes(64)  # null section
        f += struct.pack("<IIQQQQIIQQ", 0, 2, 0, 0, data_at, 48, 2, 0, 8, 24)
        f += struct.pack("<IIQQQQIIQQ", 0, 3, 0, 0, data_at + 48, len(strings), 0, 0, 1, 0)
        struct.pack_into("<Q", f, 0x28, shoff)
        struct.pack_into("<HH", f, 0x3A, 64, 3)
    return bytes(f)


def costly_sections(f):
    """65535 section headers, all the same symbol table, whose entry size
    (2^64 - 1) walks its offset back one byte a step: seconds of work for a
    reader that walks a kernel's sections."""
    f = bytearray(f)
    shoff = len(f)
    f += struct.pack("<IIQQQQIIQQ", 0, 2, 0, 0, 0x300, 48, 0, 0, 8, 2**64 - 1)
    struct.pack_into("<Q", f, 0x28, shoff)
    struct.pack_into("<HH", f, 0x3A, 0, 0xFFFF)
    return bytes(f)


def main(directory):
    os.makedirs(directory, exist_ok=True)
    seeds = {
        "one": elf([(1, 0, BASE, 0x400, 0x400)]),
        "two-and-bss": elf([(1, 0x100, BASE, 0x100, 0x180), (1, 0x200, BASE + 0x180, 0x100, 0x100),
                            (1, 0, BASE + 0x300, 0, 0x2000)]),
        "note-between": elf([(1, 0x200, BASE, 0x80, 0x80), (4, 0x300, 0, 0x20, 0x20), (1, 0x300, BASE + 0x100, 0x80, 0x1000)]),
        "filesz-over-memsz": elf([(1, 0x200, BASE, 0x100, 0x80)]),
        "overlap": elf([(1, 0x200, BASE, 0x100, 0x100), (1, 0x300, BASE + 0x80, 0x80, 0x80)]),
        "reaches-source": elf([(1, 0x100, BASE, 0x180, 0x180), (1, 0x200, BASE + 0x180, 0x100, 0x100)]),
        "moves-up": elf([(1, 0x200, BASE, 0x10, 0x10), (1, 0x300, BASE + 0x1000, 0x10, 0x10)]),
        "wraps": elf([(1, 0x200, BASE, 0x10, 0x10), (1, 0x300, 0xFFFFFFFFFFFFF000, 0x10, 0x2000)]),
        "huge-memory": elf([(1, 0, BASE, 0x400, 0x100000000)]),
        "past-file": elf([(1, 0x300, BASE, 0x200, 0x200)]),
        "entry-elsewhere": elf([(1, 0x200, BASE, 0x100, 0x100)], entry=BASE + 4),
        "many-headers": elf([(4, 0, 0, 0, 0)], phnum=600, size=64),
        "headers-late": elf([(1, 0x200, BASE, 0x100, 0x100)], phoff=0x300),
        "symbols": elf([(1, 0x200, BASE, 0x100, 0x100)], symtab=True),
        "costly-sections": costly_sections(elf([(1, 0x200, BASE, 0x100, 0x100)], size=0x400)),
    }
    for name, data in seeds.items():
        with open(os.path.join(directory, "seed-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
