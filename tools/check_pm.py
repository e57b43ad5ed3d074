#!/usr/bin/env python3
"""Build checks of the protected-mode program and of the 32-bit processor check.

  check_pm.py program --elf pm.elf --bin pm.bin --layout asm_offsets.h
                      --constants kernel_constants.h
                      [--objects64 O...] [--objects-efi O...]
  check_pm.py blob --object cpu_check32.o --elf cpu_check32.elf --bin cpu_check32.bin

The 64-bit objects are checked with each program; the 32-bit processor
check's object once, by `blob`, since every program links the same bytes.

The program runs wherever it is loaded and before the kernel has set up
anything, so a violation here is a boot that faults with no message. Every
finding is printed; the exit status is 1 when there was any.
"""
import argparse
import os
import re
import subprocess
import sys

TOOLS = {"objdump": "objdump", "readelf": "readelf"}

# Relocation types whose value does not depend on where the program runs.
POSITION_FREE = {
    "R_X86_64_NONE", "R_X86_64_PC8", "R_X86_64_PC16", "R_X86_64_PC32", "R_X86_64_PC64",
    "R_X86_64_PLT32", "R_X86_64_GOTPCREL", "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX",
    "R_X86_64_GOTPCREL64", "R_X86_64_GOTPC32", "R_X86_64_GOTPC64", "R_X86_64_GOTOFF64",
    "R_X86_64_SIZE32", "R_X86_64_SIZE64",
}
BLOB_RELOCATIONS = {"R_386_PC32", "R_386_PLT32", "R_386_PC16", "R_386_PC8"}
STARTUP_SECTIONS = re.compile(r"^\.(init_array|fini_array|preinit_array|ctors|dtors)(\.|$)")
VECTOR_REGISTER = re.compile(r"%(?:[xyz]mm\d+|mm\d|st\b|st\(\d\)|k[0-7]\b)")
FLOAT_MNEMONIC = re.compile(r"^(?:f\w+|wait|emms|ldmxcsr|stmxcsr|vzero\w+)\b")

findings = []


def fail(message):
    findings.append(message)


def run(tool, *args):
    return subprocess.run([TOOLS[tool], *args], check=True, capture_output=True, text=True).stdout


def sections(path):
    """name -> (type, address, size, flags) of every section."""
    result = {}
    for line in run("readelf", "-SW", path).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
        if m and m.group(2) != "NULL":
            result[m.group(1)] = (m.group(2), int(m.group(3), 16), int(m.group(4), 16), m.group(5))
    return result


def symbols(path):
    """name -> (value, section) from the symbol table (all bindings)."""
    result = {}
    for line in run("objdump", "-t", "-w", path).splitlines():
        m = re.match(r"^([0-9a-f]+)\s.{7}\s(\S+)\s+[0-9a-f]+\s+(?:\.hidden\s+)?(\S+)$", line)
        if m:
            result[m.group(3)] = (int(m.group(1), 16), m.group(2))
    return result


def relocations(path):
    """(target section, offset, type, symbol) of every relocation record."""
    result = []
    target = None
    for line in run("readelf", "-rW", path).splitlines():
        m = re.match(r"^Relocation section '\.rela?(\S*)'", line)
        if m:
            target = m.group(1)
            continue
        m = re.match(r"^([0-9a-f]+)\s+[0-9a-f]+\s+(R_\w+)\s*(.*)$", line)
        if m and target is not None:
            result.append((target, int(m.group(1), 16), m.group(2), m.group(3).strip()))
    return result


def read_defines(path):
    values = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"^#define\s+(\w+)\s+(0x[0-9a-fA-F]+|\d+)\s*$", line)
            if m:
                values[m.group(1)] = int(m.group(2), 0)
    return values


def check_startup_sections(path):
    for name in sections(path):
        if STARTUP_SECTIONS.match(name):
            fail(f"{path}: section {name}: static constructors or destructors never run here")


def disassembly(path, mode, section, start=None, stop=None):
    args = ["-d", "-w", "--no-show-raw-insn", "-j", section]
    if mode:
        args += ["-M", mode]
    if start is not None:
        args += [f"--start-address={start:#x}", f"--stop-address={stop:#x}"]
    for line in run("objdump", *args, path).splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(.*)$", line)
        if m:
            yield int(m.group(1), 16), m.group(2).strip()


def code32_ranges(path):
    """section -> [(start, end)] of 32-bit code, marked by code32_start_X / code32_end_X."""
    syms = symbols(path)
    ranges = {}
    for name, (start, section) in syms.items():
        m = re.match(r"^code32_start_(\w+)$", name)
        if not m:
            continue
        end = syms.get("code32_end_" + m.group(1))
        if end is None or end[1] != section or end[0] < start:
            fail(f"{path}: {name} has no matching code32_end_{m.group(1)}")
            continue
        ranges.setdefault(section, []).append((start, end[0]))
    return ranges


def marked_ranges(path, start_prefix, end_prefix):
    """section -> [(start, end)] between symbols START_PREFIX<name> and END_PREFIX<name>."""
    syms = symbols(path)
    ranges = {}
    for name, (start, section) in syms.items():
        if not name.startswith(start_prefix):
            continue
        tag = name[len(start_prefix):]
        end = syms.get(end_prefix + tag)
        if end is None or end[1] != section or end[0] < start:
            fail(f"{path}: {name} has no matching {end_prefix}{tag}")
            continue
        ranges.setdefault(section, []).append((start, end[0]))
    return ranges


# The one use of vector registers allowed: the 64-bit firmware call keeps the
# caller's XMM0-XMM5 across the firmware, which runs with SSE enabled. Only
# moves between those registers and memory, inside marked ranges.
XMM_KEEP = re.compile(r"^movdq[au]\s+(?:%xmm[0-5],-?(?:0x[0-9a-f]+)?\(%r[sb]p\)|-?(?:0x[0-9a-f]+)?\(%r[sb]p\),%xmm[0-5])$")


def check_no_float(path, default_mode):
    """No SSE/AVX/x87 register and no x87 instruction: the 32-bit path turns on
    nothing but PAE, so any of them raises #UD before the kernel runs."""
    ranges = code32_ranges(path) if default_mode == "x86-64" else {}
    keep = {}
    if default_mode == "x86-64":
        for prefix in ("xmm_save_", "xmm_restore_"):
            for section, spans in marked_ranges(path, prefix + "start_", prefix + "end_").items():
                keep.setdefault(section, []).extend(spans)
    for name, (kind, _, size, flags) in sections(path).items():
        if "X" not in flags or size == 0:
            continue
        insns = []
        own = ranges.get(name, [])
        for address, text in disassembly(path, default_mode, name):
            if not any(a <= address < b for a, b in own):
                insns.append((address, text, default_mode))
        for a, b in own:
            insns += [(address, text, "i386") for address, text in disassembly(path, "i386", name, a, b)]
        for address, text, mode in insns:
            if mode == "x86-64" and any(a <= address < b for a, b in keep.get(name, [])) and XMM_KEEP.match(text):
                continue
            if VECTOR_REGISTER.search(text) or FLOAT_MNEMONIC.match(text):
                fail(f"{path}: {name}+{address:#x} ({mode}): floating-point or vector instruction: {text}")


ENTRIES = (("start32", "ENTRY_START32"), ("efi_handover_entry32", "ENTRY_EFI_HANDOVER32"),
           ("start64", "ENTRY_START64"), ("efi_image_entry", "ENTRY_EFI_IMAGE"),
           ("efi_handover_entry64", "ENTRY_EFI_HANDOVER64"))
DYNAMIC_SECTIONS = (".dynamic", ".rela.dyn", ".interp", ".dynsym")


def lookup(elf, syms, name):
    if name not in syms:
        fail(f"{elf}: symbol {name} missing")
        return 0
    return syms[name]


def check_static(elf, secs):
    for name in secs:
        if name in DYNAMIC_SECTIONS:
            fail(f"{elf}: section {name}: the program must be linked static, without a dynamic loader")


def check_entries(elf, syms, layout):
    """Entries at the offsets that the header and the loaders use."""
    for name, key in ENTRIES:
        value = lookup(elf, syms, name)
        if value != layout[key]:
            fail(f"{elf}: {name} at {value:#x}, must be at {layout[key]:#x}")


def check_layout(elf, syms, secs, layout, constants):
    """Where the packed kernel, the file, the zero-initialised area and the
    page tables lie; syms maps names to values, secs is as sections() gives."""
    def sym(name):
        return lookup(elf, syms, name)

    # What runs after inflation lies behind the packed kernel.
    packed, packed_end = sym("packed_kernel"), sym("packed_kernel_end")
    if packed_end - packed != constants["KERNEL_PACKED_LENGTH"]:
        fail(f"{elf}: packed kernel is {packed_end - packed:#x} bytes, "
             f"KERNEL_PACKED_LENGTH is {constants['KERNEL_PACKED_LENGTH']:#x}")
    for name in ("relocated_tail", "decompress_kernel"):
        if sym(name) < packed_end:
            fail(f"{elf}: {name} at {sym(name):#x} lies before the end of the packed kernel {packed_end:#x}")

    # Layout of the file and of the zero-initialised area behind it.
    file_end, bss_start, bss_end = sym("_file_end"), sym("_bss_start"), sym("_bss_end")
    heap, stack_top = sym("boot_heap"), sym("boot_stack_top")
    tables, image_end = sym("boot_page_tables"), sym("_image_end")
    got_start, got_end = sym("_got_start"), sym("_got_end")
    rules = [
        (file_end % 32 == 0, f"_file_end {file_end:#x} is not a multiple of 32 (PE file alignment)"),
        (sym("image_crc_slot") == file_end - 4, "the CRC slot is not the last 4 bytes of the file"),
        (bss_start == file_end, f"_bss_start {bss_start:#x} differs from _file_end {file_end:#x}"),
        (heap == bss_start, "the heap does not open the zero-initialised area"),
        (stack_top == heap + layout["DECOMPRESSOR_HEAP_SIZE"] + layout["BOOT_STACK_SIZE"],
         "boot_stack_top is not heap + heap size + stack size"),
        (stack_top % 16 == 0, "boot_stack_top is not 16-aligned"),
        (bss_end % 8 == 0 and bss_end >= stack_top, f"_bss_end {bss_end:#x} not 8-aligned or inside the stack"),
        (tables == (bss_end + 0xfff) & ~0xfff, f"boot_page_tables {tables:#x} not on the 4 KiB boundary after _bss_end"),
        (image_end == tables + layout["BOOT_PAGE_TABLES_SIZE"], "_image_end is not the end of the page tables"),
        (got_start <= got_end <= file_end and got_start % 8 == 0 and (got_end - got_start) % 8 == 0,
         "the GOT is not a whole number of words inside the file"),
        (sym("head_gdt") % 8 == 0 and sym("head_gdt") < file_end, "head_gdt misplaced"),
    ]
    for ok, message in rules:
        if not ok:
            fail(f"{elf}: {message}")

    # Between the last loaded byte and the CRC only the padding to 32 bytes.
    crc_slot = sym("image_crc_slot")
    data_end = max((address + size for name, (kind, address, size, flags) in secs.items()
                    if "A" in flags and kind != "NOBITS" and size
                    and not address <= crc_slot < address + size), default=0)
    if not 0 <= crc_slot - data_end < 32:
        fail(f"{elf}: {crc_slot - data_end:#x} bytes of fill between the data (end {data_end:#x}) "
             f"and the CRC slot: only padding to a multiple of 32 may stand there")

    for name, (kind, address, size, flags) in secs.items():
        if "A" not in flags or size == 0:
            continue
        if kind == "NOBITS" and address < bss_start:
            fail(f"{elf}: zero-initialised section {name} at {address:#x} lies inside the file")
        if kind != "NOBITS" and address + size > file_end:
            fail(f"{elf}: section {name} ends at {address + size:#x}, beyond _file_end")
        if address + size > image_end:
            fail(f"{elf}: section {name} ends beyond _image_end")


def check_relocations(elf, got_start, got_end):
    """Only the GOT [got_start, got_end) may hold addresses that depend on
    where the program runs: nothing else is adjusted after the move."""
    secs = sections(elf)
    for target, offset, kind, symbol in relocations(elf):
        if target not in secs or "A" not in secs[target][3] or kind in POSITION_FREE:
            continue
        if not got_start <= offset < got_end:
            fail(f"{elf}: absolute relocation {kind} against {symbol} at {offset:#x} ({target})")


GOT_RELOCATIONS = re.compile(r"^R_X86_64_(\w*GOT\w*|PLTOFF64)$")


def check_no_got(obj):
    """The EFI stub runs before the tail adds the load address to the GOT, so
    a GOT slot read there gives a link-time address: none may be used."""
    for target, offset, kind, symbol in relocations(obj):
        if GOT_RELOCATIONS.match(kind):
            fail(f"{obj}: {kind} against {symbol} in {target}: the EFI stub must not use the GOT")


# The EFI call records: 97 packed bytes each, the 32-bit one first.
EFI_RECORD_SIZE = 97
EFI_CALL_ROUTINE = 88
EFI_IS_64BIT = 96


def check_efi_records(elf, syms, image):
    """Each record is zero but for call_routine, the link-time address (the
    offset from start32) of its routine, and firmware_is_64bit."""
    records = (("efi_call_table32", "efi_mixed_mode_call", 0), ("efi_call_table64", "efi_call", 1))
    for name, routine, wide in records:
        at = lookup(elf, syms, name)
        if at + EFI_RECORD_SIZE > len(image):
            fail(f"{elf}: {name} at {at:#x} does not lie in the loaded part")
            continue
        record = image[at:at + EFI_RECORD_SIZE]
        slot = int.from_bytes(record[EFI_CALL_ROUTINE:EFI_CALL_ROUTINE + 8], "little")
        if slot != lookup(elf, syms, routine):
            fail(f"{elf}: {name}.call_routine holds {slot:#x}, not the offset of {routine}")
        if record[EFI_IS_64BIT] != wide:
            fail(f"{elf}: {name}.firmware_is_64bit is {record[EFI_IS_64BIT]}, must be {wide}")
        if any(record[:EFI_CALL_ROUTINE]):
            fail(f"{elf}: {name} holds non-zero words before call_routine")
    if lookup(elf, syms, "efi_call_table64") != lookup(elf, syms, "efi_call_table32") + EFI_RECORD_SIZE:
        fail(f"{elf}: the two EFI call records do not lie side by side")


def check_program(args):
    elf = args.elf
    layout = read_defines(args.layout)
    constants = read_defines(args.constants)
    syms = {name: value for name, (value, _) in symbols(elf).items()}
    secs = sections(elf)

    check_static(elf, secs)
    check_entries(elf, syms, layout)
    check_layout(elf, syms, secs, layout, constants)
    check_relocations(elf, lookup(elf, syms, "_got_start"), lookup(elf, syms, "_got_end"))

    check_startup_sections(elf)
    for obj in args.objects64:
        check_startup_sections(obj)
        check_no_float(obj, "x86-64")

    for obj in args.objects_efi:
        check_no_got(obj)

    if args.bin:
        size = os.path.getsize(args.bin)
        file_end = lookup(elf, syms, "_file_end")
        if size != file_end:
            fail(f"{args.bin}: {size:#x} bytes, must be _file_end = {file_end:#x}")
        with open(args.bin, "rb") as f:
            check_efi_records(elf, syms, f.read())


def check_blob(args):
    """The processor check is cut out as raw bytes: one code section at 0,
    entry first, and nothing that would need a relocation at run time."""
    obj_secs = sections(args.object)
    for target, offset, kind, symbol in relocations(args.object):
        if target not in obj_secs or "A" not in obj_secs[target][3]:
            continue
        if kind not in BLOB_RELOCATIONS:
            fail(f"{args.object}: relocation {kind} against {symbol} in {target}: not position-independent")
    for name, (kind, _, size, flags) in obj_secs.items():
        if "A" in flags and size and not name.startswith(".text"):
            fail(f"{args.object}: section {name}: the processor check must be code only")
    alloc = [n for n, (k, a, s, f) in sections(args.elf).items() if "A" in f and s]
    if alloc != [".text"]:
        fail(f"{args.elf}: allocated sections {alloc}, expected only .text")
    syms = symbols(args.elf)
    if syms.get("check_cpu_requirements", (None,))[0] != 0:
        fail(f"{args.elf}: check_cpu_requirements is not at 0")
    check_startup_sections(args.object)
    check_no_float(args.object, "i386")
    if args.bin and os.path.getsize(args.bin) != sections(args.elf)[".text"][2]:
        fail(f"{args.bin}: size differs from the .text section")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--readelf", default="readelf")
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("program")
    p.add_argument("--elf", required=True)
    p.add_argument("--bin")
    p.add_argument("--layout", required=True)
    p.add_argument("--constants", required=True)
    p.add_argument("--objects64", nargs="*", default=[])
    p.add_argument("--objects-efi", nargs="*", default=[], help="objects of the EFI stub (no GOT use)")
    b = sub.add_parser("blob")
    b.add_argument("--object", required=True)
    b.add_argument("--elf", required=True)
    b.add_argument("--bin")
    args = parser.parse_args()
    TOOLS["objdump"], TOOLS["readelf"] = args.objdump, args.readelf
    (check_program if args.what == "program" else check_blob)(args)
    for message in findings:
        print("check_pm: " + message, file=sys.stderr)
    if findings and getattr(args, "bin", None) and os.path.exists(args.bin):
        os.remove(args.bin)
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
