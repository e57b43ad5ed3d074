#!/usr/bin/env python3
"""The setup's build check: it passes the setup as built, and each layout,
code and stack rule refuses a setup that breaks it.

  check_setup_test.py --elf setup.elf --bin setup.bin --objects O... [--objdump P]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import check_setup  # noqa: E402

ARGS = None


def fresh():
    check_setup.findings.clear()


class BuiltSetup(unittest.TestCase):
    def test_passes(self):
        work = tempfile.mkdtemp()
        try:
            elf, data = (shutil.copy(p, work) for p in (ARGS.elf, ARGS.bin))
            cmd = [sys.executable, check_setup.__file__, "--objdump", ARGS.objdump, "--elf", elf, "--bin", data,
                   "--objects"] + ARGS.objects
            result = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("deepest stack use", result.stdout)
        finally:
            shutil.rmtree(work)


class LayoutRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        check_setup.OBJDUMP = ARGS.objdump
        cls.syms = check_setup.symbols(ARGS.elf)
        with open(ARGS.bin, "rb") as f:
            cls.data = f.read()

    def refused(self, syms, data, words):
        fresh()
        check_setup.check_layout(syms, data)
        self.assertTrue(any(words in m for m in check_setup.findings), check_setup.findings)

    def test_built_layout_passes(self):
        fresh()
        check_setup.check_layout(self.syms, self.data)
        self.assertEqual(check_setup.findings, [])

    def test_first_sector_routines(self):
        for name in check_setup.FIRST_SECTOR_SYMBOLS:
            with self.subTest(name):
                syms = dict(self.syms)
                syms[name] = (0x3F0, 0x20)
                self.refused(syms, self.data, name)

    def test_signature_last_and_data_end(self):
        syms = dict(self.syms)
        value, size = syms["setup_signature"]
        syms["setup_signature"] = (value - 4, size)
        self.refused(syms, self.data, "last initialised word")
        self.refused(self.syms, self.data[:-4] + b"\0\0\0\0", "does not end with the setup signature")
        self.refused(self.syms, self.data + b"\0" * 4, "setup.bin ends")

    def test_memory_end_is_e_plus_the_stack(self):
        syms = dict(self.syms)
        syms["_setup_memory_end"] = (syms["_setup_image_end"][0] + 0x100, 0)
        self.refused(syms, self.data, "memory end")

    def test_division_helpers(self):
        syms = dict(self.syms)
        syms["__udivdi3"] = (0x1000, 0x10)
        self.refused(syms, self.data, "64-bit division")


class CodeRules(unittest.TestCase):
    def findings_for(self, funcs, syms):
        fresh()
        check_setup.check_code(funcs, syms)
        return list(check_setup.findings)

    def test_first_sector_calls(self):
        syms = {n: (0x300, 4) for n in check_setup.FIRST_SECTOR_SYMBOLS}
        funcs = {"setup_puts": [("calll", "3c0 <setup_put_byte>")],
                 "setup_put_byte": [("calll", "300 <bios_regs_init>"), ("calll", "3a0 <bios_call>"),
                                    ("calll", "2b70 <_ZN7bootlib16serial_send_byteEh>")]}
        self.assertEqual(self.findings_for(funcs, syms), [])
        funcs["setup_put_byte"].append(("calll", "1234 <_ZN5setup13format_numberEPcjiiii>"))
        self.assertTrue(any("outside the first" in m for m in self.findings_for(funcs, syms)))

    def test_floating_point(self):
        funcs = {"f": [("fld", "%st(0)")], "g": [("movl", "%fs:(%eax),%eax")],
                 "_ZN5setup2hw9fpu_probeEPtS1_": [("fninit", ""), ("fnstsw", "(%eax)")]}
        found = self.findings_for(funcs, {})
        self.assertEqual(len(found), 1)
        self.assertIn("f: floating-point", found[0])


class StackRule(unittest.TestCase):
    def test_deepest_chain(self):
        fresh()
        frames = {"setup_main": 20, "a": 100, "b": 30, "file.cpp:c": 50}
        calls = {"setup_main": {"a", "b"}, "a": {"bios_call"}, "b": {"file.cpp:c"}, "file.cpp:c": {"bios_call"}}
        used, chain = check_setup.deepest(frames, calls)
        self.assertEqual(used, 20 + 100 + check_setup.ASM_FRAMES["bios_call"])
        self.assertEqual(chain, ["setup_main", "a", "bios_call"])
        self.assertEqual(check_setup.findings, [])

    def test_recursion_and_unknown_frames(self):
        fresh()
        check_setup.deepest({"setup_main": 8, "a": 8}, {"setup_main": {"a"}, "a": {"setup_main"}})
        self.assertTrue(any("recursion" in m for m in check_setup.findings))
        fresh()
        check_setup.deepest({"setup_main": 8}, {"setup_main": {"mystery"}})
        self.assertTrue(any("no stack size known for mystery" in m for m in check_setup.findings))


if __name__ == "__main__":
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("--objdump", default="objdump")
    p.add_argument("--elf", required=True)
    p.add_argument("--bin", required=True)
    p.add_argument("--objects", nargs="*", default=[])
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
