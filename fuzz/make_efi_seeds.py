#!/usr/bin/env python3
"""Writes seeds for the EFI load-options fuzz target into DIR: load options
that name the files the input defines (layout in fuzz/efi_options_fuzz.cpp),
so that the initrd loader is reached from the first run.

  make_efi_seeds.py DIR
"""
import os
import struct
import sys


def seed(directory, name, flags, max_read, files, options):
    out = bytes([flags, max_read, 2, len(files)])
    for fname, size, mode in files:
        out += bytes([len(fname)]) + fname.encode("utf-16-le", "surrogatepass") + struct.pack("<I", size)[:3] + bytes([mode])
    out += options.encode("utf-16-le", "surrogatepass")
    with open(os.path.join(directory, "seed-" + name), "wb") as f:
        f.write(out)


def main(directory):
    os.makedirs(directory, exist_ok=True)
    two = [("a", 5000, 0), ("b\\c", 70000, 0)]
    seed(directory, "two", 1, 0, two, "quiet initrd=a initrd=/b/c")
    seed(directory, "chunks", 1, 7, two, "initrd=\\a initrd=b/c efi=nochunk")
    seed(directory, "zero-read", 3, 0, two, "initrd=a")
    seed(directory, "over-read", 5, 0, two, "initrd=b/c initrd=a")
    seed(directory, "huge", 1, 0, [("a", 10, 1), ("b", 10, 3)], "initrd=a initrd=b")
    seed(directory, "surrogates", 1, 0, [], "\ud83d\ude00 x=\ud800 initrd=")


if __name__ == "__main__":
    main(sys.argv[1])
