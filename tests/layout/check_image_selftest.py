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


def set_memory_size(d, ims):
    # image_memory_size and everything derived from it moved consistently, so
    # only the recomputed kernel relations can notice.
    put(d, 0x260, "<I", ims)
    put(d, 0x9A + 0x38, "<I", ims)                # SizeOfImage
    put(d, 0x9A + 0x0C, "<I", ims - len(d))       # SizeOfUninitializedData
    put(d, 0x13A + 3 * 40 + 8, "<I", ims - len(d))  # .bss VirtualSize


def memory_size_below_footprint(d):
    set_memory_size(d, len(d) + 0x1000)


def memory_size_too_large(d):
    set_memory_size(d, struct.unpack_from("<I", d, 0x260)[0] + 0x100000)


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


def grow_protected_mode_part(d, n):
    # n zero bytes more before image_crc, every size moved along, so that only
    # the rules on the part's fill and length can notice.
    lay = check_image.Layout(d)
    d[len(d) - 4:len(d) - 4] = bytes(n)
    put(d, 0x1F4, "<I", (lay.pm_length + n) // 16)   # kernel_size_paras
    add(d, 0x9A + 0x04, n)                    # SizeOfCode
    add(d, 0x9A + 0x0C, -n)                   # SizeOfUninitializedData
    sections = 0x13A + 8
    add(d, sections + 80, n)                  # .text VirtualSize
    add(d, sections + 80 + 8, n)              # .text SizeOfRawData
    add(d, sections + 120, -n)                # .bss VirtualSize
    add(d, sections + 120 + 4, n)             # .bss VirtualAddress


def fill_before_crc(d):
    grow_protected_mode_part(d, 0x1000)


def part_not_32_aligned(d):
    grow_protected_mode_part(d, 16)


def setup_data_end_of(heap_end_offset):
    # Just below the data's end, yet more than 0x200 above the data's start.
    return setup_data_end(CheckerRejectsDamage.good) - 0x40


def moved_message(d):
    at = d.find(check_image.NO_SIGNATURE_MESSAGE)
    d[at + 1] ^= 0x20  # "no setup ..." is not the message


# name, damage, words expected in the checker's message
CASES = [
    ("a page of zero fill before image_crc", fill_before_crc, "fill beyond its padding"),
    ("protected-mode part a multiple of 16 only", part_not_32_aligned, "not a multiple of 32"),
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
    ("image_memory_size below footprint", memory_size_below_footprint, "is below"),
    ("image_memory_size 1 MiB above the larger need", memory_size_too_large, "exceeds"),
    ("setup sectors not minimal", extra_setup_sector, "smallest"),
    ("missing-signature message", moved_message, "first setup sector"),
]


def member_trailer(d):
    lay = check_image.Layout(d)
    return lay.pm_start + lay.packed_offset + lay.packed_length - 8


# One field changed: name, its offset (or a function of the file giving it),
# struct format, new value from the old one, words expected in the message.
FIELD_CASES = [
    ("NumberOfSections", 0x86 + 2, "<H", lambda v: v + 1, "COFF header"),
    ("Subsystem", 0x9A + 0x44, "<H", lambda v: 3, "Subsystem"),
    ("SectionAlignment", 0x9A + 0x20, "<I", lambda v: 0x1000, "alignment"),
    (".reloc characteristics, discardable bit", 0x13A + 40 + 36, "<I", lambda v: v ^ 0x02000000, "section 1"),
    ("protocol_version 0x020C", 0x206, "<H", lambda v: 0x020C, "protocol_version"),
    ("entry_capabilities without bit 4", 0x236, "<H", lambda v: v & ~0x10, "entry_capabilities"),
    ("byte at 0x30", 0x30, "<B", lambda v: 1, "0x2f-0x3b"),
    ("byte at 0x1e0", 0x1E0, "<B", lambda v: 1, "0x1da-0x1ee"),
    ("heap_end_offset below the setup's data", 0x224, "<H", lambda v: 0, "heap_end_offset"),
    ("heap_end_offset past the segment", 0x224, "<H", lambda v: 0x10000 - 0x200 + 1, "heap_end_offset"),
    ("heap_end_offset inside the setup's data", 0x224, "<H", lambda v: setup_data_end_of(v), "(E) lies below"),
    ("gzip trailer CRC-32", member_trailer, "<I", lambda v: v ^ 1, "member's CRC-32"),
    ("gzip trailer ISIZE", lambda d: member_trailer(d) + 4, "<I", lambda v: v + 1, "ISIZE"),
]

# The boot sector's code (0x02-0x2e) with one instruction changed: name, bytes
# there, their replacement, words expected in the message.
REFUSAL_CASES = [
    ("SI = 0x41", b"\xbe\x40\x00", b"\xbe\x41\x00", "lacks SI = 0x40"),
    ("BX = 0", b"\xbb\x07\x00", b"\xbb\x00\x00", "lacks BX = 7"),
    ("sti replaced by nop", b"\xfb\xfc", b"\x90\xfc", "lacks sti"),
    ("INT 19h before INT 16h", b"\xcd\x16\xcd\x19", b"\xcd\x19\xcd\x16", "lacks INT 19h"),
    ("AH = 0x0A for INT 10h", b"\xb4\x0e\xcd\x10", b"\xb4\x0a\xcd\x10", "lacks AH = 0x0e"),
    ("SS not loaded", b"\x8e\xd0", b"\x90\x90", "lacks mov ds/es/ss"),
    ("print loop jumps back past lodsb", b"\xcd\x10\xeb\xf5", b"\xcd\x10\xeb\xf6", "jumps back"),
    ("zero test jumps into the loop", b"\x74\x06", b"\x74\x04", "leaves"),
]


def kernel_elf(segments, size=0x10000):
    """An ELF64 kernel file with PT_LOADs (offset, paddr, filesz, memsz)."""
    f = bytearray(size)
    f[0:7] = b"\x7fELF\x02\x01\x01"
    struct.pack_into("<QQ", f, 0x18, check_image.LINK_BASE, 64)
    struct.pack_into("<HH", f, 0x36, 56, len(segments))
    for i, (offset, paddr, filesz, memsz) in enumerate(segments):
        struct.pack_into("<IIQQQQQQ", f, 64 + 56 * i, 1, 7, offset, paddr, paddr, filesz, memsz, 0x1000)
    return bytes(f)


BASE = check_image.LINK_BASE
# The placement rules on the inflated kernel: name, PT_LOADs, words expected
# in the checker's message (None: accepted). Segments without file bytes are
# never copied, so only segments with file bytes are held to them.
SEGMENT_CASES = [
    ("segments moving down", [(0x1000, BASE, 0x800, 0x900), (0x3000, BASE + 0x1000, 0x800, 0x4000)], None),
    ("destination above source", [(0x1000, BASE, 0x100, 0x100), (0x2000, BASE + 0x3000, 0x100, 0x100)], "moves up"),
    ("destination reaching a later source", [(0x1000, BASE, 0x2100, 0x2100), (0x2000, BASE + 0x1800, 0x100, 0x100)],
     "reaches a later segment's source"),
    ("past the end of the file", [(0x1000, BASE, 0x20000, 0x20000)], "runs past its file"),
    ("last segment zero-initialised memory only, offset 0",
     [(0x1000, BASE, 0x2000, 0x2000), (0, BASE + 0x3000, 0, 0x5000)], None),
    ("empty segment placed above its offset", [(0x1000, BASE, 0x100, 0x100), (0x200, BASE + 0x8000, 0, 0x10)], None),
    ("empty segment inside an earlier destination", [(0x1000, BASE, 0x2000, 0x2000), (0x800, BASE + 0x100, 0, 0x10)], None),
    ("empty segment with its offset past the file", [(0x1000, BASE, 0x100, 0x100), (0x7FFFFFFF, BASE + 0x2000, 0, 0x10)],
     None),
    ("empty segment below the link base", [(0x1000, BASE, 0x100, 0x100), (0, BASE - 0x1000, 0, 0x10)],
     "below the link base"),
]


class SegmentRules(unittest.TestCase):
    def test_segment_rules(self):
        for name, segments, words in SEGMENT_CASES:
            with self.subTest(name):
                kernel = kernel_elf(segments)
                if words is None:
                    check_image.load_segments(kernel)
                else:
                    with self.assertRaises(check_image.LayoutError) as caught:
                        check_image.load_segments(kernel)
                    self.assertIn(words, str(caught.exception))


class CheckerRejectsDamage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(IMAGE, "rb") as f:
            cls.good = f.read()

    def test_good_image_passes(self):
        check_image.check_image(self.good)

    def assert_refused(self, d, words):
        with self.assertRaises(check_image.LayoutError) as caught:
            check_image.check_image(bytes(d))
        self.assertIn(words, str(caught.exception))

    def test_each_damage_is_found(self):
        for name, damage, words in CASES:
            with self.subTest(name):
                d = bytearray(self.good)
                damage(d)
                if damage is not wrong_crc:
                    refresh_crc(d)
                self.assert_refused(d, words)

    def test_each_field_damage_is_found(self):
        for name, where, fmt, change, words in FIELD_CASES:
            with self.subTest(name):
                d = bytearray(self.good)
                offset = where(d) if callable(where) else where
                old = struct.unpack_from(fmt, d, offset)[0]
                new = change(old)
                self.assertNotEqual(new, old)
                put(d, offset, fmt, new)
                refresh_crc(d)
                self.assert_refused(d, words)

    def test_each_refusal_code_damage_is_found(self):
        for name, old, new, words in REFUSAL_CASES:
            with self.subTest(name):
                self.assertEqual(len(new), len(old))
                d = bytearray(self.good)
                at = bytes(d[0x02:0x2F]).find(old) + 0x02
                self.assertGreaterEqual(at, 0x02, "%s: the code has no %s" % (name, old.hex(" ")))
                d[at:at + len(old)] = new
                refresh_crc(d)
                self.assert_refused(d, words)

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
