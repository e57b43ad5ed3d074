#!/usr/bin/env python3
"""Build checks of the linked 16-bit setup.

  check_setup.py --elf setup.elf --bin setup.bin --objects O... [--objdump P]

- Layout: the entry at 0x268; everything the missing-signature path runs
  (the entry, setup_puts, setup_putchar, bios_call, bios_regs_init,
  setup_halt and the message) inside the first setup sector; the signature
  as the last initialised word; the zero-initialised data from the end of
  the data up to E.
- Code: no 64-bit division helpers, no floating point or vector
  instructions outside the processor check's FPU probe.
- Stack: the deepest call chain from the entry (frame sizes and calls from
  -fcallgraph-info=su, assembly routines from the table below) plus a margin
  for BIOS interrupt handlers fits the 512 bytes the entry keeps below any
  stack top (just what a loader without a heap end gets).

Every finding is printed; the exit status is 1 when there was any, and the
outputs are removed so that no image is composed from a faulty setup.
"""
import argparse
import os
import re
import subprocess
import sys

ENTRY = 0x268
FIRST_SECTOR_END = 0x400
SIGNATURE = 0x5A5AAA55
STACK_BYTES = 0x200
# An interrupt frame and a BIOS handler's own use: the handlers run on the
# setup's stack, nested once (a timer tick during a video call).
BIOS_MARGIN = 160

FIRST_SECTOR_SYMBOLS = ("setup_entry", "setup_puts", "setup_put_byte", "bios_call", "bios_regs_init",
                        "setup_halt", "no_signature_message")
# setup_putchar sends to the serial port only once a port is set; the entry
# clears the port before the signature check.
FIRST_SECTOR_CALL_EXCEPTIONS = {"_ZN7bootlib16serial_send_byteEh"}

# Stack bytes of the assembly routines, their return address included.
ASM_FRAMES = {
    "bios_call": 4 + 4 + 2 + 2 + 32 + 44 + 6,  # ret, EFLAGS, FS, GS, PUSHAL, record, INT frame
    "bios_regs_init": 4 + 32 + 2,
    "real_mode_hook_call": 4 + 32,
    "pm_jump32": 4,
    "setup_halt": 0,
}
ROOT = "setup_main"
ENTRY_FRAME = 4  # the entry's call of setup_main

DIVISION_HELPERS = re.compile(r"^__(u?div|u?mod|udivmod)di3$")
FLOAT_MNEMONIC = re.compile(r"^(f(?!s$)\w+|wait|emms|ldmxcsr|stmxcsr|movdq\w*|movap\w|movup\w|pxor|xorp\w)\b")
DATA_IN_CODE = {"no_signature_message", "bios_call_vector", "pm_jump_offset"}
FPU_PROBE_OK = {"fninit", "fnstsw", "fnstcw"}

findings = []
OBJDUMP = "objdump"


def fail(message):
    findings.append(message)


def run(*args):
    return subprocess.run([OBJDUMP, *args], check=True, capture_output=True, text=True).stdout


def symbols(elf):
    """name -> (value, size) from the symbol table."""
    table = {}
    for line in run("-t", "-w", elf).splitlines():
        m = re.match(r"^([0-9a-f]+)\s.{7}\s(\S+)\s+([0-9a-f]+)\s+(\S+)$", line)
        if m:
            table[m.group(4)] = (int(m.group(1), 16), int(m.group(3), 16))
    return table


def functions(elf):
    """name -> list of (mnemonic, operands) from a 16-bit disassembly."""
    result = {}
    current = None
    for line in run("-d", "-w", "-m", "i386", "-M", "i8086", "--no-show-raw-insn", elf).splitlines():
        m = re.match(r"^[0-9a-f]+ <(\S+)>:$", line)
        if m:
            current = result.setdefault(m.group(1), [])
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if m and current is not None:
            current.append((m.group(2), m.group(3)))
    return result


def check_layout(syms, data):
    def at(name):
        if name not in syms:
            fail("symbol %s missing" % name)
            return None
        return syms[name][0]

    for name in ("setup_entry", "setup_start"):
        if at(name) not in (None, ENTRY):
            fail("%s is at %#x, not at %#x" % (name, at(name), ENTRY))
    for name in FIRST_SECTOR_SYMBOLS:
        start = at(name)
        if start is None:
            continue
        end = start + max(syms[name][1], 1)
        if not (ENTRY <= start and end <= FIRST_SECTOR_END):
            fail("%s (%#x-%#x) lies outside the first setup sector" % (name, start, end))
    first_end = at("_setup_first_end")
    if first_end is not None and first_end > FIRST_SECTOR_END:
        fail("the first-sector code ends at %#x, past %#x" % (first_end, FIRST_SECTOR_END))

    data_end, signature = at("_setup_data_end"), at("setup_signature")
    if data_end is not None and signature is not None:
        if signature + 4 != data_end:
            fail("setup_signature (%#x) is not the last initialised word (data end %#x)" % (signature, data_end))
        if ENTRY + len(data) != data_end:
            fail("setup.bin ends at %#x, not at the data end %#x" % (ENTRY + len(data), data_end))
        elif int.from_bytes(data[-4:], "little") != SIGNATURE:
            fail("setup.bin does not end with the setup signature")
    bss, image_end, memory_end = at("_setup_bss_start"), at("_setup_image_end"), at("_setup_memory_end")
    if None not in (bss, image_end, memory_end, data_end):
        if not data_end <= bss <= image_end:
            fail("the zero-initialised data (%#x) do not lie between the data end and E (%#x)" % (bss, image_end))
        if memory_end != image_end + STACK_BYTES or memory_end > 0x10000:
            fail("the memory end %#x is not E + %#x inside the segment" % (memory_end, STACK_BYTES))
    for name in syms:
        if DIVISION_HELPERS.match(name):
            fail("64-bit division helper %s is linked in" % name)


def check_code(funcs, syms):
    first = {n for n in FIRST_SECTOR_SYMBOLS if n in syms}
    addresses = {syms[n][0]: n for n in syms}
    for name in ("setup_puts", "setup_put_byte"):
        for mnemonic, operands in funcs.get(name, []):
            if not mnemonic.startswith("call"):
                continue
            m = re.search(r"<(\S+?)>", operands)
            target = m.group(1) if m else operands
            if target not in first and target not in FIRST_SECTOR_CALL_EXCEPTIONS:
                fail("%s calls %s outside the first setup sector" % (name, target))
    del addresses
    for name, body in funcs.items():
        if name in DATA_IN_CODE:
            continue
        for mnemonic, operands in body:
            bad = FLOAT_MNEMONIC.match(mnemonic) or re.search(r"%[xy]mm\d|%mm\d|%st", operands)
            if bad and not (name == "_ZN5setup2hw9fpu_probeEPtS1_" and mnemonic in FPU_PROBE_OK):
                fail("%s: floating-point or vector instruction %s %s" % (name, mnemonic, operands))


def callgraph(objects):
    """name -> frame bytes, name -> set of callees, from the .ci files."""
    frames, calls = {}, {}
    for obj in objects:
        base = obj[:-2] if obj.endswith(".o") else obj
        ci = base + ".ci"
        if not os.path.exists(ci):
            continue
        with open(ci) as f:
            text = f.read()
        for m in re.finditer(r'node: \{ title: "([^"]+)" label: "((?:[^"\\]|\\.)*)"', text):
            size = re.search(r"\\n(\d+) bytes \((static|dynamic,bounded)\)", m.group(2))
            if size:
                frames[m.group(1)] = int(size.group(1))
            elif re.search(r"bytes \(dynamic\)", m.group(2)):
                fail("%s has an unbounded stack frame" % m.group(1))
        for m in re.finditer(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"', text):
            calls.setdefault(m.group(1), set()).add(m.group(2))
    return frames, calls


def deepest(frames, calls):
    """Stack bytes of the deepest chain from ROOT, and the chain."""
    memo = {}

    def resolve(name):
        if name in frames or name in ASM_FRAMES:
            return name
        short = name.split(":")[-1]
        return short

    def depth(name, stack):
        name = resolve(name)
        if name in memo:
            return memo[name]
        if name in stack:
            fail("recursion through %s: the stack depth is not bounded" % name)
            return (0, [name])
        if name in ASM_FRAMES:
            own = ASM_FRAMES[name]
        elif name in frames:
            own = frames[name]
        else:
            fail("no stack size known for %s" % name)
            own = 0
        best = (0, [])
        for callee in sorted(calls.get(name, ())):
            sub = depth(callee, stack | {name})
            if sub[0] > best[0]:
                best = sub
        memo[name] = (own + best[0], [name] + best[1])
        return memo[name]

    return depth(ROOT, frozenset())


def main():
    global OBJDUMP
    p = argparse.ArgumentParser()
    p.add_argument("--objdump", default="objdump")
    p.add_argument("--elf", required=True)
    p.add_argument("--bin", required=True)
    p.add_argument("--objects", nargs="*", default=[])
    a = p.parse_args()
    OBJDUMP = a.objdump
    with open(a.bin, "rb") as f:
        data = f.read()
    syms = symbols(a.elf)
    check_layout(syms, data)
    check_code(functions(a.elf), syms)
    frames, calls = callgraph(a.objects)
    used, chain = deepest(frames, calls)
    used += ENTRY_FRAME
    if used + BIOS_MARGIN > STACK_BYTES:
        fail("deepest stack use %d bytes (%s) plus %d for BIOS handlers exceeds %d"
             % (used, " > ".join(chain), BIOS_MARGIN, STACK_BYTES))
    for message in findings:
        print("check_setup: " + message, file=sys.stderr)
    if findings:
        for path in (a.elf, a.bin):
            if os.path.exists(path):
                os.remove(path)
        return 1
    print("check_setup: deepest stack use %d bytes + %d for BIOS handlers of %d" % (used, BIOS_MARGIN, STACK_BYTES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
