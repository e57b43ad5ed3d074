#!/usr/bin/env python3
"""Writes seeds for the setup fuzz target into DIR (layout in
fuzz/setup_fuzz.cpp): a modern and an ancient loader, the menu with keys
and with none, a processor without long mode, a long E820 list, VBE text
modes, a command line without terminator, a stack pointer too low for a
heap.

  make_setup_seeds.py DIR
"""
import os
import struct
import sys


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def e820(records):
    out = bytes([len(records)])
    for flags, base, length, kind in records:
        out += bytes([flags | 0x80]) + struct.pack("<QQI", base, length, kind)
    return out


def seed(directory, name, *, segment=0, load=0x41, sp=0xfff0, heap_end=0xfc00, request=0,
         request_value=None, cmdline=(1, 0x8000, b"debug"), cpu=b"\x00",
         records=((0, 0, 0x9fc00, 1), (0, 0x9fc00, 0x400, 2), (0, 0x100000, 0x7ef0000, 1)),
         memory_flags=0, e801=(0x3c00, 0x0800), e88=0xfc00, c0=(0xf000, 0xe6f5), c0_table=b"\x08\x00\xfc\x00\x01\x74",
         keyboard=0x20, display=0x02, ega_info=0x0003, bda=(80, 24, 16), cursor=(0, 5), vbe_version=0x0300,
         vbe_modes=(), vbe_terminated=True, keys=(), clock_period=1, loader_sp_as_is=False):
    out = bytes([segment, load]) + u16(sp) + u16(heap_end)
    out += bytes([request])
    if request_value is not None:
        out += u16(request_value)
    mode, where, text = cmdline
    out += bytes([mode])
    if mode & 3 == 1:
        out += u16(where)
    elif mode & 3 == 2:
        out += u32(where)
    elif mode & 3 == 3:
        out += u16(where) + u16(0x8000)
    out += bytes([len(text)]) + text
    out += cpu
    out += e820(records)
    out += bytes([memory_flags]) + u16(e801[0]) + u16(e801[1])
    if memory_flags & 2:
        out += u16(0) + u16(0)
    out += u16(e88) + u16(c0[0]) + u16(c0[1]) + c0_table[:2] + bytes([len(c0_table) - 2]) + c0_table[2:]
    if memory_flags & 32:
        out += u32(0x47534943) + u32(0) + u32(0) + u32(0)
    out += bytes([keyboard])
    out += bytes([display]) + u16(ega_info) + bytes([3, bda[0], bda[1], bda[2], cursor[0], cursor[1]])
    out += u16(0x0d0e) + u16(vbe_version)
    out += bytes([len(vbe_modes)])
    for number, attributes, x, y in vbe_modes:
        out += bytes([1]) + u16(number) + u16(attributes) + bytes([x, y])
    out += bytes([0 if vbe_terminated else 1])
    out += bytes([clock_period - 1, len(keys)])
    for code, polls in keys:
        out += bytes([code, polls])
    if loader_sp_as_is:
        out += bytes([1])
    with open(os.path.join(directory, "seed-" + name), "wb") as f:
        f.write(out)


# Inputs the target found, kept as they were: a heap end that wrapped below
# an SP under 0x200 (and the write it led to), a failed AH=88h kept as a
# size, a 24-byte E820 record spilling past its buffer.
FOUND = {
    "heap-end-wrap": bytes.fromhex("0041f00041f0ffff"),
    "heap-end-wrap-write": bytes.fromhex(
        "0041ff0100fcff0903010080076465627567000380000000ffffffff00000000"
        "0000fc090ff9000000010000008000fc09000000000000434343434343434343"
        "0000000000ef43431818181818181818181818181818181818181818000000"),
    "88h-carry-kept": bytes.fromhex("2341f00000000000000000ff00fcff09035b0058f0ff00fc00"),
    "e820-24-byte-spill": bytes.fromhex("0058f0ff00fc007ef0ff00fc000001ff"),
}


def main(directory):
    os.makedirs(directory, exist_ok=True)
    seed(directory, "modern")
    seed(directory, "ancient", load=0x01, cmdline=(3, 0x0100, b"quiet"))
    seed(directory, "old-cmdline-high", load=0x41, cmdline=(3, 0x9000, b"debug vga=ask"))
    seed(directory, "no-long-mode", cpu=b"\x40")
    seed(directory, "486", cpu=b"\x80\x01")
    seed(directory, "long-e820", records=[(0, i << 20, 1 << 20, 1 + i % 5) for i in range(150)])
    seed(directory, "e820-carry", records=[(0x41, 0, 0, 0)], memory_flags=0x10 | 0x20, e801=(0x3c00, 0x1234))
    seed(directory, "e801-carry", memory_flags=0x01, e801=(0x1000, 0x0100))
    seed(directory, "no-a20-kbc", load=0x44)
    seed(directory, "a20-port92-late", load=0x58)
    seed(directory, "a20-never", load=0x60)
    seed(directory, "menu-timeout", request=2, clock_period=3)
    seed(directory, "menu-space", request=2, keys=[(0x20, 2)])
    seed(directory, "menu-pick", request=2, keys=[(0x0d, 1), (ord("1"), 0), (0x0d, 0)])
    vesa = [(0x108, 0x0f, 80, 60), (0x109, 0x0f, 132, 25), (0x10a, 0x07, 132, 43)]
    seed(directory, "menu-scan", request=2, vbe_modes=vesa,
         keys=[(0x0d, 1)] + [(ord(c), 0) for c in "scan\r"] + [(ord(c), 0) for c in "a\r"])
    seed(directory, "vesa-id", request=0xff, request_value=0x0309, vbe_modes=vesa)
    seed(directory, "vesa-unterminated", request=0xff, request_value=0x0309, vbe_modes=vesa, vbe_terminated=False)
    seed(directory, "extended", request=1, display=0x01, ega_info=0x0003)
    seed(directory, "cga-keep", request=3, display=0x00, bda=(80, 0, 8))
    seed(directory, "cursor-off-screen", request=0, bda=(132, 59, 8), cursor=(100, 55))
    seed(directory, "mono", request=0, display=0x04, bda=(80, 24, 14))
    seed(directory, "unterminated", cmdline=(2 | 8, 0x0fff0, b"vga=1 debug"))
    seed(directory, "undefined-mode", request=0xff, request_value=0x0777, keys=[(0x20, 0)])
    # A stack pointer below the stack's room, which leaves no heap.
    seed(directory, "sp-below-room", sp=0x100, request=2, keys=[(0x0d, 1)], loader_sp_as_is=True)
    for name, data in FOUND.items():
        with open(os.path.join(directory, "found-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
