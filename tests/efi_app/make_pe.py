#!/usr/bin/env python3
"""Wraps the test application (a flat program linked at 0, position-
independent) into a PE32+ EFI application: headers, one read/write/execute
section at 0x1000 whose memory size covers the zero-initialised data, and no
base relocations (the code needs none).

  make_pe.py --elf app.elf --bin app.bin --out app.efi
"""
import argparse
import struct
import subprocess

SECTION_RVA = 0x1000
FILE_ALIGN = 0x200


def symbol(elf, name):
    for line in subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit("make_pe: %s has no symbol %s" % (elf, name))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--elf", required=True)
    p.add_argument("--bin", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    body = open(a.bin, "rb").read()
    entry = symbol(a.elf, "efi_app_main")
    memory = max(symbol(a.elf, "_image_end"), len(body))
    raw = (len(body) + FILE_ALIGN - 1) // FILE_ALIGN * FILE_ALIGN
    vsize = (memory + 0xFFF) // 0x1000 * 0x1000
    headers = bytearray(FILE_ALIGN)
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, 0x40)
    headers[0x40:0x44] = b"PE\0\0"
    # Machine x86-64, one section, optional header 0xf0, executable image.
    struct.pack_into("<HHIIIHH", headers, 0x44, 0x8664, 1, 0, 0, 0, 0xF0, 0x0206)
    opt = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII",
                      0x20B, 2, 0x14, raw, 0, 0, SECTION_RVA + entry, SECTION_RVA, 0,
                      0x1000, FILE_ALIGN, 0, 0, 0, 0, 0, 0, 0,
                      SECTION_RVA + vsize, FILE_ALIGN, 0, 10, 0, 0, 0, 0, 0, 0, 16)
    opt += bytes(16 * 8)
    headers[0x58:0x58 + len(opt)] = opt
    section = struct.pack("<8sIIIIIIHHI", b".text", vsize, SECTION_RVA, raw, FILE_ALIGN, 0, 0, 0, 0, 0xE0000020)
    at = 0x58 + len(opt)
    headers[at:at + len(section)] = section
    with open(a.out, "wb") as f:
        f.write(bytes(headers) + body + bytes(raw - len(body)))


if __name__ == "__main__":
    main()
