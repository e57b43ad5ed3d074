#!/usr/bin/env python3
"""Independent check of a built image file's layout.

  check_image.py IMAGE [--damaged-member]

Reads only the file: boot sector, PE32+ headers, setup header, setup area,
relocation block, the protected-mode part with its gzip member (inflated here
to recompute what depends on the kernel) and the trailing CRC. Stops at the
first relation that does not hold, prints it and exits with status 1.

--damaged-member: the member was cut short on purpose; it must then fail to
inflate completely, and the relations that need the kernel are skipped.
"""
import re
import struct
import sys
import zlib

SECTOR = 512
SETUP_CODE = 0x268
RELOC_BLOCK = 32
LINK_BASE = 0x1000000
REFUSAL_TEXT = b"Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n\0"
SETUP_SIGNATURE = b"\x55\xaa\x5a\x5a"
NO_SIGNATURE_MESSAGE = b"\x07No setup signature found...\n\0"
# What the head keeps behind the moved protected-mode part: the decompressor
# heap and the boot stack, then the decompressor's variables (a few hundred
# bytes, not in the file; VARIABLES_MARGIN bounds them), the whole rounded up
# to a page, then the page tables.
HEAP = 0x8000
BOOT_STACK = 0x4000
VARIABLES_MARGIN = 0x1000
PAGE_TABLES = 0x6000
PAGE = 0x1000
MAX_PROGRAM_HEADERS = 585
# The most zero bytes that the protected-mode part's own data may end in.
DATA_TRAILING_ZEROS = 256

WEEKDAYS = "Mon|Tue|Wed|Thu|Fri|Sat|Sun"
MONTHS = "Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec"
VERSION_FORM = re.compile(
    r"\d+\.\d+\.\d+ \([^()\s]+\) #\S+ SMP (%s) (%s) \d{1,2} \d\d:\d\d:\d\d [A-Z]+ \d{4}"
    % (WEEKDAYS, MONTHS))

# Setup header fields whose value does not depend on sizes: offset, width, value.
FIXED_HEADER = {
    "root_readonly": (0x1F2, 2, 1),
    "ramdisk_word": (0x1F8, 2, 0),
    "video_request": (0x1FA, 2, 0xFFFF),
    "root_device": (0x1FC, 2, 0),
    "boot_signature": (0x1FE, 2, 0xAA55),
    "protocol_version": (0x206, 2, 0x020D),
    "real_mode_hook": (0x208, 4, 0),
    "legacy_load_segment": (0x20C, 2, 0x1000),
    "loader_type": (0x210, 1, 0),
    "load_flags": (0x211, 1, 0x01),
    "setup_move_bytes": (0x212, 2, 0x8000),
    "entry32_address": (0x214, 4, 0x100000),
    "initrd_address": (0x218, 4, 0),
    "initrd_size": (0x21C, 4, 0),
    "bootsector_hook": (0x220, 4, 0),
    "loader_ext_version": (0x226, 1, 0),
    "loader_ext_type": (0x227, 1, 0),
    "cmdline_address": (0x228, 4, 0),
    "initrd_address_max": (0x22C, 4, 0x7FFFFFFF),
    "kernel_alignment_bytes": (0x230, 4, 0x200000),
    "relocatable": (0x234, 1, 1),
    "alignment_log2_min": (0x235, 1, 21),
    "entry_capabilities": (0x236, 2, 0x001F),
    "cmdline_limit": (0x238, 4, 0x7FF),
    "platform_kind": (0x23C, 4, 0),
    "platform_data": (0x240, 8, 0),
    "setup_data_head": (0x250, 8, 0),
    "preferred_address": (0x258, 8, 0x1000000),
    "efi_handover_offset": (0x264, 4, 0x190),
}

SECTION_CODE = 0x60500020
SECTION_RELOC = 0x42100040
SECTION_BSS = 0xC8000080


class LayoutError(Exception):
    pass


def require(condition, message):
    if not condition:
        raise LayoutError(message)


def u(data, offset, width):
    require(offset + width <= len(data), "read at 0x%x runs past the end of the file" % offset)
    return int.from_bytes(data[offset:offset + width], "little")


def crc_register(data, register=0xFFFFFFFF):
    # zlib's CRC-32 is the complement of this register on both ends.
    return zlib.crc32(data, register ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


def align_page(n):
    return (n + PAGE - 1) & ~(PAGE - 1)


def target_gap(inflated, packed):
    gap = max(inflated - packed + inflated // 4096 + 0x10000, 0)
    return (gap + 0xFFF) & ~0xFFF


def check_boot_sector(data):
    require(len(data) >= 0x400, "file of %d bytes is shorter than boot sector and one setup sector" % len(data))
    require(data[0:2] == b"MZ", "no MZ at offset 0")
    require(data[0x2F:0x3C] == bytes(13), "bytes 0x2f-0x3b are not zero")
    require(u(data, 0x3C, 4) == 0x82, "e_lfanew is 0x%x, not 0x82" % u(data, 0x3C, 4))
    require(data[0x40:0x82] == REFUSAL_TEXT, "refusal text at 0x40 differs")
    require(data[0x82:0x86] == b"PE\0\0", "no PE signature at 0x82")
    require(data[0x1DA:0x1EF] == bytes(21), "bytes 0x1da-0x1ee are not zero")
    require(data[0x1EF:0x1F1] == b"\xff\xff", "bytes 0x1ef/0x1f0 are not 0xff 0xff")
    require(data[0x1FE:0x200] == b"\x55\xaa", "bytes 0x1fe/0x1ff are not 0x55 0xaa")
    check_refusal_code(data[0x02:0x2F])


# The boot sector's code from offset 2, as the steps it has to take in this
# order: name, accepted encodings, and how they are matched ("one": one of
# them; "all": each of them, in any order; "rel8": the one-byte opcode of a
# short jump, followed by its signed displacement).
REFUSAL_STEPS = (
    ("ljmp 0x07c0:0x0007", (b"\xea\x07\x00\xc0\x07",), "one"),
    ("mov ax, cs", (b"\x8c\xc8",), "one"),
    ("mov ds/es/ss, ax", (b"\x8e\xd8", b"\x8e\xc0", b"\x8e\xd0"), "all"),
    ("SP = 0", (b"\x31\xe4", b"\x33\xe4", b"\xbc\x00\x00"), "one"),
    ("sti", (b"\xfb",), "one"),
    ("cld", (b"\xfc",), "one"),
    ("SI = 0x40", (b"\xbe\x40\x00",), "one"),
    ("BX = 7", (b"\xbb\x07\x00",), "one"),
    ("lodsb", (b"\xac",), "one"),
    ("a zero test of AL", (b"\x84\xc0", b"\x08\xc0", b"\x0a\xc0", b"\x3c\x00"), "one"),
    ("jz", (b"\x74",), "rel8"),
    ("AH = 0x0e", (b"\xb4\x0e",), "one"),
    ("INT 10h", (b"\xcd\x10",), "one"),
    ("jmp back", (b"\xeb",), "rel8"),
    ("AH = 0", (b"\x30\xe4", b"\x32\xe4", b"\x31\xc0", b"\x33\xc0", b"\xb4\x00", b"\xb8\x00\x00"), "one"),
    ("INT 16h", (b"\xcd\x16",), "one"),
    ("INT 19h", (b"\xcd\x19",), "one"),
    ("ljmp 0xf000:0xfff0", (b"\xea\xf0\xff\x00\xf0",), "one"),
)


def find_refusal_steps(code):
    """Where each step lies in code: name -> (start, end), found in order."""
    found = {}
    pos = 0
    for name, encodings, how in REFUSAL_STEPS:
        hits = [(code.find(e, pos), len(e)) for e in encodings]
        if how == "all":
            require(all(at >= 0 for at, _ in hits), "refusal code lacks %s after offset 0x%x" % (name, pos + 2))
            start, end = min(at for at, _ in hits), max(at + n for at, n in hits)
        else:
            hits = [(at, n) for at, n in hits if at >= 0]
            require(hits, "refusal code lacks %s after offset 0x%x" % (name, pos + 2))
            start, n = min(hits)
            end = start + n + (1 if how == "rel8" else 0)
            require(end <= len(code), "refusal code ends inside %s" % name)
        found[name] = (start, end)
        pos = end
    return found


def jump_target(code, at):
    return at + 2 + int.from_bytes(code[at + 1:at + 2], "little", signed=True)


def check_refusal_code(code):
    # Offsets here are from the file's start: code begins at 2. The far jump
    # lands at 0x07c0:0x0007, the byte after itself.
    steps = find_refusal_steps(code)
    require(steps["ljmp 0x07c0:0x0007"][0] == 0, "refusal code does not begin with ljmp 0x07c0:0x0007")
    # The print loop: back to the lodsb (or the instructions just before it,
    # after BX is set) and out, at the zero byte, past the loop to the key wait.
    back = jump_target(code, steps["jmp back"][0])
    require(steps["BX = 7"][1] <= back <= steps["lodsb"][0],
            "refusal code's print loop jumps back to 0x%x, not to its lodsb at 0x%x"
            % (back + 2, steps["lodsb"][0] + 2))
    out = jump_target(code, steps["jz"][0])
    require(steps["jmp back"][1] <= out <= steps["AH = 0"][0],
            "refusal code's print loop leaves at its zero byte to 0x%x, not to the key wait" % (out + 2))


def check_setup_header(data):
    require(data[0x200:0x202] == b"\xeb\x66", "setup_jump is not 0xeb 0x66")
    require(0x202 + data[0x201] == SETUP_CODE, "setup_jump does not land on 0x268")
    require(data[0x202:0x206] == b"HdrS", "no HdrS at 0x202")
    for name, (offset, width, value) in FIXED_HEADER.items():
        actual = u(data, offset, width)
        require(actual == value, "%s is 0x%x, not 0x%x" % (name, actual, value))


class Layout:
    """The header's size-dependent values and what follows from them."""

    def __init__(self, data):
        self.sectors = data[0x1F1]
        self.paras = u(data, 0x1F4, 4)
        self.version_offset = u(data, 0x20E, 2)
        self.heap_end_offset = u(data, 0x224, 2)
        self.packed_offset = u(data, 0x248, 4)
        self.packed_length = u(data, 0x24C, 4)
        self.image_memory_size = u(data, 0x260, 4)
        self.pm_start = (self.sectors + 1) * SECTOR
        self.pm_length = self.paras * 16
        self.reloc = self.pm_start - RELOC_BLOCK
        self.file_length = len(data)


def check_sizes(data, lay):
    require(lay.sectors >= 1, "setup_sector_count is 0")
    require(lay.pm_start + lay.pm_length == len(data),
            "(setup_sector_count + 1) * 512 + kernel_size_paras * 16 = 0x%x, file length 0x%x"
            % (lay.pm_start + lay.pm_length, len(data)))


def check_setup_area(data, lay):
    area = data[SETUP_CODE:lay.reloc]
    used = area.rstrip(b"\0")
    data_end = SETUP_CODE + len(used)
    require(used.endswith(SETUP_SIGNATURE),
            "the setup's data before the zero fill do not end with the setup signature")
    require(data_end + RELOC_BLOCK > lay.pm_start - SECTOR,
            "setup_sector_count %d is not the smallest that holds the setup data (end 0x%x) and the relocation block"
            % (lay.sectors, data_end))
    heap_end = lay.heap_end_offset + 0x200
    require(data_end <= heap_end <= 0x10000,
            "heap_end_offset 0x%x does not lie between the end of the setup's data and the segment's end"
            % lay.heap_end_offset)
    # As built, heap_end_offset is E, the end of the setup's memory image:
    # its data lie below, and the stack a loader without a heap end gets
    # (512 bytes above E) fits the segment.
    require(data_end <= lay.heap_end_offset,
            "heap_end_offset 0x%x (E) lies below the end of the setup's data 0x%x" % (lay.heap_end_offset, data_end))
    # A loader that loads too few sectors still gets the message: it lies in
    # the first setup sector, with the code that prints it.
    at = data.find(NO_SIGNATURE_MESSAGE, SETUP_CODE, 2 * SECTOR)
    require(at >= 0 and at + len(NO_SIGNATURE_MESSAGE) <= 2 * SECTOR,
            "the missing-signature message does not lie in the first setup sector")

    version_at = 0x200 + lay.version_offset
    require(SETUP_CODE <= version_at < data_end, "version_string_offset 0x%x points outside the setup's data"
            % lay.version_offset)
    zero = data.find(b"\0", version_at, data_end)
    require(zero >= 0, "version_string has no terminating zero inside the setup's data")
    text = data[version_at:zero]
    require(all(0x20 <= c < 0x7F for c in text), "version_string is not printable ASCII")
    require(VERSION_FORM.fullmatch(text.decode()), "version_string %r does not have the release/builder/date form"
            % text.decode())

    block = data[lay.reloc:lay.pm_start]
    page, size, entry = struct.unpack_from("<IIH", block)
    require(page == lay.reloc + 10, "relocation block page address 0x%x, not 0x%x" % (page, lay.reloc + 10))
    require(size == 10 and entry == 0 and block[10:] == bytes(22),
            "relocation block is not one no-op entry in 10 bytes followed by zeros")
    return data_end


def check_pe_headers(data, lay):
    machine, nsections, stamp, symtab, nsymbols, optsize, flags = struct.unpack_from("<HHIIIHH", data, 0x86)
    require((machine, nsections, stamp, symtab, nsymbols, optsize, flags) == (0x8664, 4, 0, 0, 1, 0xA0, 0x206),
            "COFF header differs: machine 0x%x, %d sections, stamp %d, symtab %d, %d symbols, optional size 0x%x, "
            "characteristics 0x%x" % (machine, nsections, stamp, symtab, nsymbols, optsize, flags))
    o = 0x9A
    (magic, major_linker, minor_linker, size_code, size_init, size_bss, entry, base_code, image_base,
     section_align, file_align) = struct.unpack_from("<HBBIIIIIQII", data, o)
    versions = struct.unpack_from("<6HI", data, o + 0x28)
    size_image, size_headers, checksum, subsystem, dll = struct.unpack_from("<IIIHH", data, o + 0x38)
    reserves = struct.unpack_from("<4Q", data, o + 0x48)
    loader_flags, ndirs = struct.unpack_from("<II", data, o + 0x68)
    dirs = data[o + 0x70:o + 0xA0]

    require(magic == 0x20B, "optional header magic 0x%x is not PE32+" % magic)
    require((major_linker, minor_linker) == (0x02, 0x14), "linker version fields differ")
    require(size_code == len(data) - 0x200, "SizeOfCode 0x%x is not the file length - 0x200 (0x%x)"
            % (size_code, len(data) - 0x200))
    require(size_init == 0, "SizeOfInitializedData is not 0")
    require(entry - lay.pm_start == 0x210, "AddressOfEntryPoint - protected-mode start is 0x%x, not 0x210"
            % (entry - lay.pm_start))
    require(u(data, 0x264, 4) + 0x200 == 0x390, "efi_handover_offset + 0x200 is not 0x390")
    require(base_code == 0x200 and image_base == 0, "BaseOfCode/ImageBase differ")
    require(section_align == 0x200000 and file_align == 0x20, "section/file alignment differ")
    require(versions == (0,) * 7, "version fields or Win32VersionValue are not 0")
    require(size_image == lay.image_memory_size, "SizeOfImage 0x%x differs from image_memory_size 0x%x"
            % (size_image, lay.image_memory_size))
    require(size_headers == 0x200 and checksum == 0, "SizeOfHeaders/CheckSum differ")
    require(subsystem == 10 and dll == 0, "not an EFI application (Subsystem %d)" % subsystem)
    require(reserves == (0,) * 4 and loader_flags == 0, "stack/heap sizes or LoaderFlags are not 0")
    require(ndirs == 6, "NumberOfRvaAndSizes is %d, not 6" % ndirs)
    require(dirs[5 * 8:6 * 8] == bytes(8), "the base-relocation directory is not empty")
    require(dirs == bytes(48), "a data directory is not empty")

    bss = lay.image_memory_size - len(data)
    require(bss > 0, "image_memory_size 0x%x does not exceed the file length" % lay.image_memory_size)
    require(size_bss == bss, "SizeOfUninitializedData 0x%x is not image_memory_size - file length (0x%x)"
            % (size_bss, bss))
    expected = [
        (b".setup", lay.reloc - 0x200, 0x200, lay.reloc - 0x200, 0x200, SECTION_CODE),
        (b".reloc", RELOC_BLOCK, lay.reloc, RELOC_BLOCK, lay.reloc, SECTION_RELOC),
        (b".text", lay.pm_length, lay.pm_start, lay.pm_length, lay.pm_start, SECTION_CODE),
        (b".bss", bss, len(data), 0, 0, SECTION_BSS),
    ]
    for i, want in enumerate(expected):
        s = 0x13A + 40 * i
        name = data[s:s + 8].rstrip(b"\0")
        vsize, va, raw_size, raw_ptr, relocs, lines, nrelocs, nlines, chars = struct.unpack_from(
            "<IIIIIIHHI", data, s + 8)
        got = (name, vsize, va, raw_size, raw_ptr, chars)
        require(got == want, "section %d is %r, expected %r" % (i, got, want))
        require((relocs, lines, nrelocs, nlines) == (0, 0, 0, 0), "section %s has relocations or line numbers"
                % name.decode())


def inflate_member(member, damaged):
    inflater = zlib.decompressobj(-15)
    try:
        kernel = inflater.decompress(member[10:])
    except zlib.error as e:
        require(damaged, "the gzip member does not inflate: %s" % e)
        return None
    if damaged:
        require(not inflater.eof, "the member marked damaged inflates completely")
        return None
    require(inflater.eof, "the gzip member's DEFLATE stream does not end inside the member")
    require(len(inflater.unused_data) == 8, "the gzip member has %d bytes after its stream, not the 8-byte trailer"
            % len(inflater.unused_data))
    crc, isize = struct.unpack("<II", inflater.unused_data)
    require(isize == len(kernel) & 0xFFFFFFFF, "ISIZE 0x%x differs from the inflated length 0x%x"
            % (isize, len(kernel)))
    require(crc == zlib.crc32(kernel), "the member's CRC-32 does not match the inflated data")
    return kernel


def check_member(data, lay, damaged):
    start = lay.pm_start + lay.packed_offset
    end = start + lay.packed_length
    require(lay.packed_length >= 18, "packed_kernel_length %d is too short for a gzip member" % lay.packed_length)
    require(end <= len(data) - 4, "the gzip member does not end inside the protected-mode part")
    member = data[start:end]
    require(member[0:4] == b"\x1f\x8b\x08\x00", "gzip member header at 0x%x is not ID1 ID2 CM=8 FLG=0" % start)
    require(member[4:8] == bytes(4) and member[8] == 2 and member[9] == 3,
            "gzip member MTIME/XFL/OS are not 0/2/3")
    return inflate_member(member, damaged)


def load_segments(kernel):
    require(kernel[0:4] == b"\x7fELF" and kernel[4] == 2 and kernel[5] == 1,
            "the inflated kernel is not a little-endian ELF64 file")
    phoff = u(kernel, 0x20, 8)
    phnum = u(kernel, 0x38, 2)
    require(phnum <= MAX_PROGRAM_HEADERS, "the kernel has %d program headers" % phnum)
    loads = []
    for i in range(phnum):
        p = phoff + 56 * i
        ptype, _, offset, _, paddr, filesz, memsz = struct.unpack_from("<IIQQQQQ", kernel, p)
        if ptype == 1:
            loads.append((offset, paddr, filesz, memsz))
    require(loads and loads[0][1] == LINK_BASE, "the kernel's first PT_LOAD is not at 0x1000000")
    for i, (offset, paddr, filesz, _) in enumerate(loads):
        dest = paddr - LINK_BASE
        require(dest >= 0, "the kernel's PT_LOAD %d lies below the link base" % i)
        # The rules on sources and destinations concern copied bytes only, as
        # in the builder: a segment without file bytes (zero-initialised
        # memory alone, whatever its p_offset) has no source and copies nothing.
        if filesz == 0:
            continue
        require(dest <= offset, "the kernel's PT_LOAD %d moves up" % i)
        require(offset + filesz <= len(kernel), "the kernel's PT_LOAD %d runs past its file" % i)
        for later in loads[i + 1:]:
            require(later[2] == 0 or dest + filesz <= later[0],
                    "the kernel's PT_LOAD %d reaches a later segment's source" % i)
    return loads


def check_kernel_relations(lay, kernel):
    loads = load_segments(kernel)
    footprint = max(paddr + memsz for _, paddr, _, memsz in loads) - LINK_BASE
    gap = target_gap(len(kernel), lay.packed_length)
    ims = lay.image_memory_size
    # The moved image's extent without the variables; with them it is at
    # most one page more.
    extent = align_page(lay.pm_length + HEAP + BOOT_STACK) + PAGE_TABLES
    moved = gap + extent
    require(ims >= footprint, "image_memory_size 0x%x is below the kernel's footprint 0x%x" % (ims, footprint))
    require(ims >= moved, "image_memory_size 0x%x is below target_gap 0x%x + the moved image's extent (at least 0x%x)"
            % (ims, gap, extent))
    # It is the larger of the two needs, no more.
    if footprint >= moved + VARIABLES_MARGIN:
        require(ims == footprint, "image_memory_size 0x%x exceeds the kernel's footprint 0x%x, the larger need "
                "(target_gap + the moved image's extent is at most 0x%x)" % (ims, footprint, moved + VARIABLES_MARGIN))
    else:
        require(ims <= moved + VARIABLES_MARGIN or ims == footprint,
                "image_memory_size 0x%x exceeds target_gap + the moved image's extent (0x%x to 0x%x), the larger need "
                "(the kernel's footprint is 0x%x)" % (ims, moved, moved + VARIABLES_MARGIN, footprint))
    if ims != footprint:
        require(ims % PAGE == 0, "image_memory_size 0x%x is neither the footprint nor page-aligned gap + extent"
                % ims)


def check_pm_fill(data, lay):
    """The protected-mode part is its data, then only the zeros that pad it
    with the CRC to a multiple of 32 (16 for kernel_size_paras, 32 for the PE
    file alignment). Its data may end in zeros of their own (descriptor
    slots, firmware call records), but never in more than DATA_TRAILING_ZEROS."""
    body = data[lay.pm_start:len(data) - 4]
    zeros = len(body) - len(body.rstrip(b"\0"))
    require(zeros < 32 + DATA_TRAILING_ZEROS,
            "%d zero bytes before image_crc: the loaded part carries a fill beyond its padding" % zeros)
    require(lay.pm_length % 32 == 0, "the protected-mode part's length 0x%x is not a multiple of 32"
            % lay.pm_length)


def check_crc(data):
    stored = u(data, len(data) - 4, 4)
    require(crc_register(data[:-4]) == stored, "image_crc 0x%08x does not match the bytes before it" % stored)
    require(crc_register(data) == 0, "the CRC register over the whole file does not end at 0")


def check_image(data, damaged=False):
    """Raises LayoutError naming the first relation that fails."""
    check_boot_sector(data)
    check_setup_header(data)
    lay = Layout(data)
    check_sizes(data, lay)
    check_setup_area(data, lay)
    check_pe_headers(data, lay)
    check_pm_fill(data, lay)
    kernel = check_member(data, lay, damaged)
    if kernel is not None:
        check_kernel_relations(lay, kernel)
    check_crc(data)
    return lay


def main(argv):
    args = [a for a in argv[1:] if a != "--damaged-member"]
    if len(args) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(args[0], "rb") as f:
        data = f.read()
    try:
        lay = check_image(data, damaged="--damaged-member" in argv)
    except LayoutError as e:
        print("check_image: %s: %s" % (args[0], e), file=sys.stderr)
        return 1
    print("%s: %d bytes, %d setup sectors, protected-mode part 0x%x bytes at 0x%x, image_memory_size 0x%x"
          % (args[0], len(data), lay.sectors, lay.pm_length, lay.pm_start, lay.image_memory_size))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
