#!/usr/bin/env python3
"""The build checks must refuse what would fault before the kernel runs:
float/vector instructions (in either mode), constructor tables, absolute
relocations in the cut-out processor check."""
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


if __name__ == "__main__":
    unittest.main()
