#!/usr/bin/env python3
"""The checker must reject damaged copies of a good image.

  check_image_selftest.py IMAGE

Each case damages one relation and then repairs the CRC (except where the CRC
is the damage), so that the checker has to find that very relation.
"""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_image  # noqa: E402

IMAGE = None


def put(data, offset, fmt, value):
    struct.pack_into(fmt, data, offset, value)


def refresh_crc(data):
    put(data, len(data) - 4, "<I", check_image.crc_register(bytes(data[:-4])))


def setup_data_end(data):
    lay = check_image.Layout(data)
    return check_image.SETUP_CODE + len(bytes(data[check_image.SETUP_CODE:lay.reloc]).rstrip(b"\0"))


def wrong_crc(d):
    d[-1] ^= 0x01


def size_of_code(d):
    put(d, 0x9A + 0x04, "<I", len(d) - 0x200 + 16)


def entry_point(d):
    put(d, 0x9A + 0x10, "<I", struct.unpack_from("<I", d, 0x9A + 0x10)[0] + 0x10)


def size_of_image(d):
    put(d, 0x9A + 0x38, "<I", struct.unpack_from("<I", d, 0x260)[0] + 0x1000)


def kernel_size_paras(d):
    put(d, 0x1F4, "<I", struct.unpack_from("<I", d, 0x1F4)[0] - 1)


def setup_jump(d):
    d[0x201] = 0x64


def sentinel(d):
    d[0x1EF] = 0


def signature(d):
    d[setup_data_end(d) - 1] = 0x5B


def version_text(d):
    at = 0x200 + struct.unpack_from("<H", d, 0x20E)[0]
    d[at] = ord("x")


def reloc_block(d):
    lay = check_image.Layout(d)
    put(d, lay.reloc, "<I", lay.reloc)


def base_relocation_directory(d):
    lay = check_image.Layout(d)
    struct.pack_into("<II", d, 0x9A + 0x70 + 5 * 8, lay.reloc, 10)


def gzip_flags(d):
    lay = check_image.Layout(d)
    d[lay.pm_start + lay.packed_offset + 3] = 0x10


def member_length(d):
    put(d, 0x24C, "<I", struct.unpack_from("<I", d, 0x24C)[0] - 1)


def bss_section(d):
    put(d, 0x13A + 3 * 40 + 8, "<I", struct.unpack_from("<I", d, 0x13A + 3 * 40 + 8)[0] + 0x1000)


def memory_size_below_footprint(d):
    # Shrink image_memory_size and everything derived from it consistently, so
    # only the recomputed kernel relations can notice.
    ims = len(d) + 0x1000
    put(d, 0x260, "<I", ims)
    put(d, 0x9A + 0x38, "<I", ims)
    put(d, 0x9A + 0x0C, "<I", ims - len(d))
    put(d, 0x13A + 3 * 40 + 8, "<I", ims - len(d))


def add(d, offset, delta):
    put(d, offset, "<I", struct.unpack_from("<I", d, offset)[0] + delta)


def extra_setup_sector(d):
    # A whole zero sector more in the setup area, every field moved along:
    # only the rule that the count be the smallest is broken.
    lay = check_image.Layout(d)
    d[lay.reloc:lay.reloc] = bytes(512)
    d[0x1F1] += 1
    add(d, lay.reloc + 512, 512)              # relocation block's page address
    add(d, 0x9A + 0x04, 512)                  # SizeOfCode
    add(d, 0x9A + 0x0C, -512)                 # SizeOfUninitializedData
    add(d, 0x9A + 0x10, 512)                  # AddressOfEntryPoint
    sections = 0x13A + 8
    add(d, sections, 512)                     # .setup VirtualSize
    add(d, sections + 8, 512)                 # .setup SizeOfRawData
    for s in (1, 2):                          # .reloc and .text move
        add(d, sections + 40 * s + 4, 512)
        add(d, sections + 40 * s + 12, 512)
    add(d, sections + 120, -512)              # .bss VirtualSize
    add(d, sections + 120 + 4, 512)           # .bss VirtualAddress


# name, damage, words expected in the checker's message
CASES = [
    ("wrong CRC", wrong_crc, "image_crc"),
    ("SizeOfCode", size_of_code, "SizeOfCode"),
    ("AddressOfEntryPoint", entry_point, "AddressOfEntryPoint"),
    ("SizeOfImage", size_of_image, "SizeOfImage"),
    ("kernel_size_paras", kernel_size_paras, "kernel_size_paras"),
    ("setup_jump", setup_jump, "setup_jump"),
    ("sentinel bytes", sentinel, "0x1ef"),
    ("setup signature", signature, "setup signature"),
    ("version text", version_text, "version_string"),
    ("relocation block", reloc_block, "relocation block"),
    ("base-relocation directory", base_relocation_directory, "base-relocation directory"),
    ("gzip flags", gzip_flags, "FLG"),
    ("member length", member_length, "gzip member"),
    (".bss section", bss_section, "section 3"),
    ("image_memory_size below footprint", memory_size_below_footprint, "footprint"),
    ("setup sectors not minimal", extra_setup_sector, "smallest"),
]


class CheckerRejectsDamage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(IMAGE, "rb") as f:
            cls.good = f.read()

    def test_good_image_passes(self):
        check_image.check_image(self.good)

    def test_each_damage_is_found(self):
        for name, damage, words in CASES:
            with self.subTest(name):
                d = bytearray(self.good)
                damage(d)
                if damage is not wrong_crc:
                    refresh_crc(d)
                with self.assertRaises(check_image.LayoutError) as caught:
                    check_image.check_image(bytes(d))
                self.assertIn(words, str(caught.exception))

    def test_cut_member_needs_the_damaged_flag(self):
        # Cutting the member's stream short inside the file: the checker
        # refuses it unless told the damage is intended.
        lay = check_image.Layout(self.good)
        d = bytearray(self.good)
        start = lay.pm_start + lay.packed_offset
        mid = start + lay.packed_length // 2
        d[mid:start + lay.packed_length] = bytes(start + lay.packed_length - mid)
        refresh_crc(d)
        with self.assertRaises(check_image.LayoutError):
            check_image.check_image(bytes(d))
        check_image.check_image(bytes(d), damaged=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip())
    IMAGE = sys.argv.pop(1)
    unittest.main()
