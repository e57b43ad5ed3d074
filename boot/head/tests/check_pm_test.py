#!/usr/bin/env python3
"""The build checks must refuse what would fault before the kernel runs:
float/vector instructions (in either mode), constructor tables, absolute
relocations in the program outside its GOT and in the cut-out processor
check, a dynamic link, entries off their offsets and a broken layout."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import check_pm  # noqa: E402


def assemble(directory, name, text, *flags):
    src = os.path.join(directory, name + ".S")
    obj = os.path.join(directory, name + ".o")
    with open(src, "w") as f:
        f.write(text)
    subprocess.run(["gcc", "-c", *flags, src, "-o", obj], check=True)
    return obj


class float_and_startup_checks(unittest.TestCase):
    CASES = [
        # (name, source, mode, flags, expected finding or None)
        ("clean64", ".text\n movq %rax, %rbx\n rep stosq\n", "x86-64", [], None),
        ("sse64", ".text\n nop\n movaps %xmm0, %xmm1\n", "x86-64", [], "movaps"),
        ("x87_64", ".text\n fninit\n", "x86-64", [], "fninit"),
        ("mxcsr", ".text\n ldmxcsr (%rax)\n", "x86-64", [], "ldmxcsr"),
        ("x87_in_marked_32bit", ".text\n.code32\ncode32_start_a:\n fldz\ncode32_end_a:\n.code64\n ret\n",
         "x86-64", [], "(i386)"),
        ("clean_marked_32bit", ".text\n.code32\ncode32_start_a:\n movl %cr4, %eax\n"
         " pushl $0x10\n lret\ncode32_end_a:\n.code64\n jmp *%rax\n", "x86-64", [], None),
        ("sse32", ".text\n movd %eax, %xmm0\n", "i386", ["-m32"], "xmm0"),
        # The firmware call may keep XMM0-XMM5 in memory, inside its marked range only.
        ("xmm_kept_in_marked_range", ".text\nxmm_save_start_a:\n movdqa %xmm0, (%rsp)\n movdqa %xmm5, 0x50(%rsp)\n"
         "xmm_save_end_a:\nxmm_restore_start_a:\n movdqa 0x50(%rsp), %xmm5\nxmm_restore_end_a:\n ret\n",
         "x86-64", [], None),
        ("xmm_kept_outside_range", ".text\n movdqa %xmm0, (%rsp)\n", "x86-64", [], "movdqa"),
        ("xmm6_in_marked_range", ".text\nxmm_save_start_a:\n movdqa %xmm6, (%rsp)\nxmm_save_end_a:\n",
         "x86-64", [], "xmm6"),
        ("xmm_arithmetic_in_marked_range", ".text\nxmm_save_start_a:\n pxor %xmm0, %xmm0\nxmm_save_end_a:\n",
         "x86-64", [], "pxor"),
        ("xmm_range_unclosed", ".text\nxmm_save_start_a:\n ret\n", "x86-64", [], "no matching xmm_save_end_a"),
        ("ctors", ".section .init_array,\"aw\"\n .quad 0\n", "x86-64", [], ".init_array"),
    ]

    def test_table(self):
        with tempfile.TemporaryDirectory() as d:
            for name, source, mode, flags, expected in self.CASES:
                with self.subTest(name):
                    check_pm.findings.clear()
                    obj = assemble(d, name, source, *flags)
                    check_pm.check_startup_sections(obj)
                    check_pm.check_no_float(obj, mode)
                    text = "\n".join(check_pm.findings)
                    if expected is None:
                        self.assertEqual(check_pm.findings, [])
                    else:
                        self.assertIn(expected, text)


class efi_stub_checks(unittest.TestCase):
    """The EFI stub runs before the GOT is adjusted; its records carry the
    call routines' offsets and the width flags."""

    def test_got_use_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            clean = assemble(d, "clean", ".text\n leaq foo(%rip), %rax\n call bar\n ret\n")
            self.assertEqual(findings_of(check_pm.check_no_got, clean), "")
            got = assemble(d, "got", ".text\n movq foo@GOTPCREL(%rip), %rax\n ret\n")
            self.assertIn("R_X86_64_REX_GOTPCRELX against 0000000000000000 foo - 4", findings_of(check_pm.check_no_got, got))

    SYMS = {"efi_call_table32": 0x10, "efi_call_table64": 0x10 + 97, "efi_call": 0x400, "efi_mixed_mode_call": 0x480}

    def image(self, routine32=0x480, routine64=0x400, wide32=0, wide64=1, handle64=0):
        data = bytearray(0x200)
        for at, routine, wide in ((0x10, routine32, wide32), (0x10 + 97, routine64, wide64)):
            data[at + 88:at + 96] = routine.to_bytes(8, "little")
            data[at + 96] = wide
        data[0x10 + 97:0x10 + 97 + 8] = handle64.to_bytes(8, "little")
        return bytes(data)

    CASES = [
        ("well_formed", {}, {}, None),
        ("routines_swapped", {"routine32": 0x400, "routine64": 0x480}, {},
         "efi_call_table32.call_routine holds 0x400, not the offset of efi_mixed_mode_call"),
        ("wide_flag_of_32bit_record", {"wide32": 1}, {}, "efi_call_table32.firmware_is_64bit is 1, must be 0"),
        ("narrow_64bit_record", {"wide64": 0}, {}, "efi_call_table64.firmware_is_64bit is 0, must be 1"),
        ("handle_in_image", {"handle64": 5}, {}, "efi_call_table64 holds non-zero words before call_routine"),
        ("records_apart", {}, {"efi_call_table64": 0x10 + 104}, "do not lie side by side"),
    ]

    def test_records(self):
        for name, image_changes, sym_changes, expected in self.CASES:
            with self.subTest(name):
                syms = {**self.SYMS, **sym_changes}
                image = self.image(**image_changes)
                if "efi_call_table64" in sym_changes:
                    image = self.image()[:0x10 + 97] + bytes(7) + self.image()[0x10 + 97:-7]
                text = findings_of(check_pm.check_efi_records, "pm.elf", syms, image)
                if expected is None:
                    self.assertEqual(text, "")
                else:
                    self.assertIn(expected, text)


class blob_checks(unittest.TestCase):
    LD = ["ld", "-m", "elf_i386", "-static", "-nostdlib", "-e", "check_cpu_requirements", "-Ttext=0"]

    def run_blob(self, d, source):
        check_pm.findings.clear()
        obj = assemble(d, "blob", source, "-m32")
        elf = os.path.join(d, "blob.elf")
        subprocess.run(self.LD + ["-o", elf, obj], check=True)

        class args:
            pass
        args.object, args.elf, args.bin = obj, elf, None
        check_pm.check_blob(args)
        return "\n".join(check_pm.findings)

    def test_position_independent_code_passes(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(self.run_blob(d, ".text\n.globl check_cpu_requirements\n"
                                              "check_cpu_requirements:\n call 1f\n1: ret\n"), "")

    def test_data_reference_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            text = self.run_blob(d, ".text\n.globl check_cpu_requirements\ncheck_cpu_requirements:\n"
                                    " movl table, %eax\n ret\n.data\ntable: .long 1\n")
            self.assertIn("R_386_32", text)
            self.assertIn("code only", text)


def findings_of(check, *args):
    check_pm.findings.clear()
    check(*args)
    return "\n".join(check_pm.findings)


def link(directory, name, source, *ld_flags):
    obj = assemble(directory, name, source)
    elf = os.path.join(directory, name + ".elf")
    subprocess.run(["ld", *ld_flags, "--emit-relocs", "-Ttext=0", "-e", "0", "-o", elf, obj], check=True)
    return elf


class relocation_checks(unittest.TestCase):
    STATIC = ["-static", "-nostdlib"]
    # got_start/got_end bracket the words that the move adjusts.
    CASES = [
        # (name, source, GOT taken from the labels, expected findings)
        ("pc_relative", ".text\n leaq foo(%rip), %rax\n ret\n.data\nfoo: .long 0\n", False, []),
        # The static link rewrites the GOT load into an immediate (32S); the
        # word in .data is a plain address; the leaq between them is fine.
        ("got_load_and_data_address", ".text\n movq foo@GOTPCREL(%rip), %rax\n leaq foo(%rip), %rax\n"
                                      " ret\n.data\nfoo: .quad foo\n", False, ["R_X86_64_32S", "R_X86_64_64"]),
        ("address_in_got", ".text\n ret\n.data\n.globl got_start, got_end\ngot_start: .quad foo\n"
                           "got_end:\nfoo: .long 0\n", True, []),
        ("address_behind_got", ".text\n ret\n.data\n.globl got_start, got_end\ngot_start: .quad 0\n"
                               "got_end: .quad foo\nfoo: .long 0\n", True, ["R_X86_64_64"]),
        # Not loaded, so nothing runs with it.
        ("address_in_unloaded_section", ".text\n ret\n.section .notes_kept,\"\"\nfoo: .quad foo\n", False, []),
    ]

    def test_table(self):
        with tempfile.TemporaryDirectory() as d:
            for name, source, with_got, expected in self.CASES:
                with self.subTest(name):
                    elf = link(d, name, source, *self.STATIC)
                    got = (0, 0)
                    if with_got:
                        syms = check_pm.symbols(elf)
                        got = (syms["got_start"][0], syms["got_end"][0])
                    text = findings_of(check_pm.check_relocations, elf, *got)
                    self.assertEqual(len(check_pm.findings), len(expected), text)
                    for kind in expected:
                        self.assertIn("absolute relocation " + kind, text)

    def test_dynamic_link_is_refused(self):
        source = ".text\n ret\n.data\nfoo: .quad foo\n"
        with tempfile.TemporaryDirectory() as d:
            static = link(d, "static", source, *self.STATIC)
            self.assertEqual(findings_of(check_pm.check_static, static, check_pm.sections(static)), "")
            pie = link(d, "pie", source, "-pie", "--no-dynamic-linker", "-nostdlib")
            text = findings_of(check_pm.check_static, pie, check_pm.sections(pie))
            for name in (".dynamic", ".rela.dyn", ".dynsym"):
                self.assertIn(f"section {name}: the program must be linked static", text)


class layout_checks(unittest.TestCase):
    """Over a well-formed program's symbols and sections, each case breaks one
    rule; the checks must name that rule and the well-formed one must pass."""
    LAYOUT = {"ENTRY_START32": 0x0, "ENTRY_EFI_HANDOVER32": 0x190, "ENTRY_START64": 0x200,
              "ENTRY_EFI_IMAGE": 0x210, "ENTRY_EFI_HANDOVER64": 0x390,
              "DECOMPRESSOR_HEAP_SIZE": 0x8000, "BOOT_STACK_SIZE": 0x4000, "BOOT_PAGE_TABLES_SIZE": 0x6000}
    CONSTANTS = {"KERNEL_PACKED_LENGTH": 0x1000}
    SYMBOLS = {
        "start32": 0x0, "efi_handover_entry32": 0x190, "start64": 0x200, "efi_image_entry": 0x210,
        "efi_handover_entry64": 0x390, "packed_kernel": 0x3b4, "packed_kernel_end": 0x13b4,
        "relocated_tail": 0x13c0, "decompress_kernel": 0x1500, "head_gdt": 0x1800,
        "_got_start": 0x1830, "_got_end": 0x1868, "image_crc_slot": 0x1ffc, "_file_end": 0x2000,
        "_bss_start": 0x2000, "boot_heap": 0x2000, "boot_stack_top": 0xe000, "_bss_end": 0xe108,
        "boot_page_tables": 0xf000, "_image_end": 0x15000,
    }
    SECTIONS = {
        ".head": ("PROGBITS", 0x0, 0x3b4, "AX"), ".text": ("PROGBITS", 0x13c0, 0x400, "AX"),
        ".got": ("PROGBITS", 0x1830, 0x38, "WA"), ".data": ("PROGBITS", 0x1868, 0x788, "WA"),
        ".image_crc": ("PROGBITS", 0x1ffc, 0x4, "WA"),
        ".bss": ("NOBITS", 0x2000, 0xc000, "WA"), ".bss.decompressor": ("NOBITS", 0xe000, 0x108, "WA"),
        ".page_tables": ("NOBITS", 0xf000, 0x6000, "WA"), ".debug_info": ("PROGBITS", 0x0, 0x90000, ""),
    }
    CASES = [
        # (name, symbol changes (None removes), section changes, layout changes, expected finding)
        ("well_formed", {}, {}, {}, None),
        ("start32_moved", {"start32": 0x10}, {}, {}, "start32 at 0x10, must be at 0x0"),
        ("efi_handover_entry32_moved", {"efi_handover_entry32": 0x180}, {}, {},
         "efi_handover_entry32 at 0x180, must be at 0x190"),
        ("start64_moved", {"start64": 0x208}, {}, {}, "start64 at 0x208, must be at 0x200"),
        ("efi_image_entry_moved", {"efi_image_entry": 0x220}, {}, {}, "efi_image_entry at 0x220, must be at 0x210"),
        ("efi_handover_entry64_moved", {"efi_handover_entry64": 0x3a0}, {}, {},
         "efi_handover_entry64 at 0x3a0, must be at 0x390"),
        ("entry_missing", {"start64": None}, {}, {}, "symbol start64 missing"),
        ("packed_length_differs", {"packed_kernel_end": 0x13b0, "relocated_tail": 0x13c0}, {}, {},
         "packed kernel is 0xffc bytes"),
        ("tail_before_packed_end", {"relocated_tail": 0x13b0}, {}, {},
         "relocated_tail at 0x13b0 lies before the end of the packed kernel"),
        ("decompressor_before_packed_end", {"decompress_kernel": 0x1000}, {}, {},
         "decompress_kernel at 0x1000 lies before the end of the packed kernel"),
        ("file_end_unaligned", {"_file_end": 0x1ff0, "image_crc_slot": 0x1fec, "_bss_start": 0x1ff0,
                                "boot_heap": 0x1ff0, "boot_stack_top": 0xdff0},
         {".data": ("PROGBITS", 0x1868, 0x780, "WA"), ".image_crc": ("PROGBITS", 0x1fec, 0x4, "WA")}, {},
         "_file_end 0x1ff0 is not a multiple of 32"),
        ("fill_before_crc", {}, {".data": ("PROGBITS", 0x1868, 0x768, "WA")}, {},
         "0x2c bytes of fill between the data (end 0x1fd0) and the CRC slot"),
        ("fill_inside_crc_section", {}, {".data": ("PROGBITS", 0x1868, 0x768, "WA"),
                                         ".image_crc": ("PROGBITS", 0x1fd0, 0x30, "WA")}, {},
         "0x2c bytes of fill between the data (end 0x1fd0) and the CRC slot"),
        ("crc_not_last", {"image_crc_slot": 0x1ff8}, {}, {}, "the CRC slot is not the last 4 bytes"),
        ("gap_before_bss", {"_bss_start": 0x2010, "boot_heap": 0x2010, "boot_stack_top": 0xe010}, {}, {},
         "_bss_start 0x2010 differs from _file_end 0x2000"),
        ("heap_not_first", {"boot_heap": 0x2010, "boot_stack_top": 0xe010}, {}, {},
         "the heap does not open the zero-initialised area"),
        ("stack_short", {"boot_stack_top": 0xd000}, {}, {}, "boot_stack_top is not heap + heap size + stack size"),
        ("stack_top_unaligned", {"boot_stack_top": 0xe008}, {}, {"BOOT_STACK_SIZE": 0x4008},
         "boot_stack_top is not 16-aligned"),
        ("bss_end_unaligned", {"_bss_end": 0xe104}, {}, {}, "_bss_end 0xe104 not 8-aligned or inside the stack"),
        ("bss_end_inside_stack", {"_bss_end": 0xd000}, {}, {}, "_bss_end 0xd000 not 8-aligned or inside the stack"),
        ("tables_one_page_late", {"boot_page_tables": 0x10000, "_image_end": 0x16000}, {}, {},
         "boot_page_tables 0x10000 not on the 4 KiB boundary"),
        ("tables_short", {"_image_end": 0x14000}, {}, {}, "_image_end is not the end of the page tables"),
        ("got_beyond_file", {"_got_end": 0x2008}, {}, {}, "the GOT is not a whole number of words inside the file"),
        ("got_partial_word", {"_got_end": 0x1864}, {}, {}, "the GOT is not a whole number of words inside the file"),
        ("got_unaligned", {"_got_start": 0x1834}, {}, {}, "the GOT is not a whole number of words inside the file"),
        ("gdt_unaligned", {"head_gdt": 0x1804}, {}, {}, "head_gdt misplaced"),
        ("gdt_beyond_file", {"head_gdt": 0x2000}, {}, {}, "head_gdt misplaced"),
        ("zero_section_inside_file", {}, {".bss.early": ("NOBITS", 0x1f00, 0x10, "WA")}, {},
         "zero-initialised section .bss.early at 0x1f00 lies inside the file"),
        ("data_beyond_file", {}, {".data.late": ("PROGBITS", 0x2000, 0x8, "WA")}, {},
         "section .data.late ends at 0x2008, beyond _file_end"),
        ("zero_section_beyond_image", {}, {".bss.huge": ("NOBITS", 0x15000, 0x10, "WA")}, {},
         "section .bss.huge ends beyond _image_end"),
    ]

    def test_table(self):
        for name, sym_changes, sec_changes, layout_changes, expected in self.CASES:
            with self.subTest(name):
                syms = {**self.SYMBOLS, **sym_changes}
                syms = {k: v for k, v in syms.items() if v is not None}
                secs = {**self.SECTIONS, **sec_changes}
                layout = {**self.LAYOUT, **layout_changes}
                check_pm.findings.clear()
                check_pm.check_entries("pm.elf", syms, layout)
                check_pm.check_layout("pm.elf", syms, secs, layout, self.CONSTANTS)
                if expected is None:
                    self.assertEqual(check_pm.findings, [])
                else:
                    self.assertIn("pm.elf: " + expected, "\n".join(check_pm.findings))


class program_check(unittest.TestCase):
    """check_pm.py program end to end, over a small program linked with the
    real linker script: every rule family must reach the exit status."""
    ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
    SOURCE = """
.section .head.entries, "ax"
.globl start32, efi_handover_entry32, start64, efi_image_entry, efi_handover_entry64
start32: ret
.org 0x190
efi_handover_entry32: ret
.org START64
start64: ret
.org 0x210
efi_image_entry: ret
.org 0x390
efi_handover_entry64: ret
.section .packed_kernel, "a"
.globl packed_kernel, packed_kernel_end
packed_kernel: .fill PACKED
packed_kernel_end:
.section .text.relocated_tail, "ax"
.globl relocated_tail, decompress_kernel, efi_call, efi_mixed_mode_call
relocated_tail: CODE
decompress_kernel: ret
efi_call: ret
efi_mixed_mode_call: ret
.balign 8
.data
.balign 16
.globl head_gdt
head_gdt: .quad DATA, 0
.section .head.bss, "aw", @nobits
.globl boot_heap, boot_stack_top
boot_heap: .skip 0x8000 + 0x4000
boot_stack_top:
.section .head.page_tables, "aw", @nobits
.globl boot_page_tables
boot_page_tables: .skip 0x6000
"""
    LAYOUT = ("ENTRY_START32 0x0", "ENTRY_EFI_HANDOVER32 0x190", "ENTRY_START64 0x200", "ENTRY_EFI_IMAGE 0x210",
              "ENTRY_EFI_HANDOVER64 0x390", "DECOMPRESSOR_HEAP_SIZE 0x8000", "BOOT_STACK_SIZE 0x4000",
              "BOOT_PAGE_TABLES_SIZE 0x6000")
    WELL_FORMED = {"START64": "0x200", "PACKED": "0x40", "CODE": "leaq head_gdt(%rip), %rax", "DATA": "0"}
    CASES = [
        # (name, changes to WELL_FORMED, expected finding or None)
        ("well_formed", {}, None),
        ("absolute_address_in_data", {"DATA": "relocated_tail"}, "absolute relocation R_X86_64_64"),
        ("entry_off_its_offset", {"START64": "0x208"}, "start64 at 0x208, must be at 0x200"),
        ("packed_length_differs", {"PACKED": "0x30"}, "packed kernel is 0x30 bytes"),
        ("sse_in_an_object", {"CODE": "movaps %xmm0, %xmm1"}, "movaps"),
    ]

    def test_table(self):
        with tempfile.TemporaryDirectory() as d:
            layout = os.path.join(d, "asm_offsets.h")
            with open(layout, "w") as f:
                f.writelines(f"#define {line}\n" for line in self.LAYOUT)
            constants = os.path.join(d, "kernel_constants.h")
            with open(constants, "w") as f:
                f.write("#define KERNEL_PACKED_LENGTH 0x40\n")
            for name, changes, expected in self.CASES:
                with self.subTest(name):
                    source = self.SOURCE
                    for key, value in {**self.WELL_FORMED, **changes}.items():
                        source = source.replace(key, value)
                    obj = assemble(d, name, source)
                    elf, binary = os.path.join(d, name + ".elf"), os.path.join(d, name + ".bin")
                    subprocess.run(["ld", "-m", "elf_x86_64", "-static", "-nostdlib", "--no-dynamic-linker",
                                    "--build-id=none", "-z", "noexecstack", "--no-warn-rwx-segments", "--emit-relocs",
                                    "-T", os.path.join(self.ROOT, "boot", "pm.ld"), "-o", elf, obj], check=True)
                    subprocess.run(["objcopy", "-O", "binary", elf, binary], check=True)
                    run = subprocess.run([sys.executable, os.path.join(self.ROOT, "tools", "check_pm.py"),
                                          "program", "--elf", elf, "--bin", binary, "--layout", layout,
                                          "--constants", constants, "--objects64", obj],
                                         capture_output=True, text=True)
                    if expected is None:
                        self.assertEqual((run.returncode, run.stderr), (0, ""))
                    else:
                        self.assertEqual(run.returncode, 1)
                        self.assertIn(expected, run.stderr)
                        self.assertFalse(os.path.exists(binary), "a refused program must leave no pm.bin")


if __name__ == "__main__":
    unittest.main()
