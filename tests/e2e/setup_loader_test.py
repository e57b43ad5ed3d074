#!/usr/bin/env python3
"""Starts the image through its 16-bit setup with the project's test loader
in its real-mode mode, for what QEMU and GRUB do not produce: a stack
segment other than the setup's (with and without a heap end), odd stack
pointers, the old command-line protocol, a loader's real_mode_hook, A20 left
closed, another setup segment, and a setup area loaded one sector short.
entry32_address points at the loader's probe, which reports the machine as
the setup's switch left it and goes on to start32."""
import os
import re
import sys

import bootlib
import setup_checks
from bootlib import number

LOAD_ADDRESS = 0x100000
WARNING = "WARNING: Ancient bootloader, some functionality may be limited!"

# name: (loader options, expected stack top T or a function of E, expectations)
CASES = {
    "ss_differs_heap_end": ("seg=0x1000 ss=0x2000 heap=0x9000", 0x9200, {}),
    "ss_differs_no_heap_end": ("seg=0x1000 ss=0x2000", lambda e: e + 0x200, {"warning": True}),
    # 0xff00 + 0x200 carries past 0xFFFF: the stack top is 0xFFFC, not 0x100.
    "ss_differs_heap_end_carries": ("seg=0x1000 ss=0x2000 heap=0xff00", 0xFFFC, {}),
    "own_stack_odd_sp": ("seg=0x1000 sp=0x9001 heap=0x8e00", 0x9000, {}),
    "own_stack_sp_zero": ("seg=0x1000 sp=0 heap=0xfe00", 0xFFFC, {}),
    # A stack top below E would lie over the setup's own code and data: the
    # stack goes above E instead, as for a loader without a heap end. {bss}
    # is inside the zero-initialised data, where what the loader pushes does
    # no harm before the setup clears it.
    "own_stack_below_image": ("seg=0x1000 sp={bss} heap=0xfe00", lambda e: e + 0x200, {}),
    "ss_differs_heap_end_below_image": ("seg=0x1000 ss=0x2000 heap=0x1000", lambda e: e + 0x200, {}),
    # So would a top less than the stack's 0x200 bytes above E: the stack
    # would run down into the zero-initialised data, whose last word is the
    # console's port. With SP = E the boot hung; with E + 0x40 the "debug"
    # notice missed the serial line.
    "own_stack_at_image_end": ("seg=0x1000 sp=E heap=0xfe00", lambda e: e + 0x200, {}),
    "own_stack_just_above_image": ("seg=0x1000 sp=E+0x40 heap=0xfe00", lambda e: e + 0x200, {"debug": True}),
    "ss_differs_heap_end_just_below_image": ("seg=0x1000 ss=0x2000 heap=E-0x1f0", lambda e: e + 0x200, {}),
    # The first top above that stack stays the loader's.
    "own_stack_above_fallback": ("seg=0x1000 sp=E+0x204 heap=0xfe00", lambda e: e + 0x204, {"debug": True}),
    "old_cmdline_in_segment": ("seg=0x1000 heap=0xfe00 oldcmd=0x0100", 0xFFF0, {"cmdline_at": 0x10100}),
    "old_cmdline_segment_9000": ("seg=0x1000 heap=0xfe00 oldcmd=0x9000", 0xFFF0, {"cmdline_at": 0x99000}),
    # An offset equal to setup_move_bytes (0x8000) is already segment 0x9000's.
    "old_cmdline_at_move_bytes": ("seg=0x1000 heap=0xfe00 oldcmd=0x8000", 0xFFF0, {"cmdline_at": 0x98000}),
    "real_mode_hook": ("seg=0x1000 heap=0xfe00 hook=1", 0xFFF0, {"hook": True}),
    "a20_closed": ("seg=0x1000 heap=0xfe00 a20=0", 0xFFF0, {}),
    "segment_9000": ("seg=0x9000 sp=0x9000 heap=0x8e00", 0x9000, {}),
    # The loader's SP, not the 0x9000 that its heap end would give.
    "own_stack_above_heap_end": ("seg=0x1000 sp=0xc000 heap=0x8e00", 0xC000, {}),
    "one_sector_short": ("seg=0x1000 heap=0xfe00 cut=1", None, {"halt": True}),
    # Only the first setup sector: what the message path runs lies there.
    "first_sector_only": ("seg=0x1000 heap=0xfe00 sectors=1", None, {"halt": True}),
}
# switch_gdt as the probe finds it: LTR has marked the task state busy (0x8b).
GDT_AFTER_LTR = bytes.fromhex("0000000000000000" "0000000000000000" "ffff0000009bcf00" "ffff00000093cf00"
                              "67000010008b0000")


def at_image_end(options, e):
    """Options with E, E+N and E-N written out as numbers."""
    def value(m):
        return "%#x" % (e + (int(m.group(2), 0) * (-1 if m.group(1) == "-" else 1) if m.group(1) else 0))
    return re.sub(r"\bE(?:([+-])(0x[0-9a-fA-F]+|\d+))?\b", value, options)


def option(scenario, key, default):
    for token in scenario.split():
        if token.startswith(key + "="):
            return number(token.split("=", 1)[1])
    return default


def check_probe(checks, probe, given, segment, stack_top, setup_elf):
    base = segment * 16
    checks.equal("EAX = entry32_address (the probe)", number(probe["eax"]), number(given["probe"]))
    for reg in ("ebx", "ecx", "edx", "ebp", "edi"):
        checks.equal(reg.upper() + " = 0", number(probe[reg]), 0)
    checks.equal("ESI = boot_params", number(probe["esi"]), setup_checks.block_address(setup_elf, segment))
    esp = number(probe["esp"]) - base
    checks.true("ESP on the setup's stack below T = %#x" % stack_top, stack_top - 0x200 < esp <= stack_top, hex(esp))
    # T is a multiple of 4 and every frame on the way keeps it so.
    checks.equal("ESP a multiple of 4", esp % 4, 0)
    checks.equal("stack top T (above it the loader's fill is untouched)", number(probe["stack_top"]), stack_top)
    checks.equal("ESP names the stack the switch ran on (its arguments at ESP+4, ESP+8)",
                 (number(probe["esp_arg_entry"]), number(probe["esp_arg_params"])),
                 (number(probe["eax"]), number(probe["esi"])))
    checks.equal("CS", number(probe["cs"]), 0x10)
    for seg in ("ds", "es", "fs", "gs", "ss"):
        checks.equal(seg.upper(), number(probe[seg]), 0x18)
    checks.equal("GDTR limit", number(probe["gdt_limit"]), 0x27)
    checks.equal("GDTR base = switch_gdt", number(probe["gdt_base"]),
                 base + setup_checks.setup_symbol(setup_elf, "_ZN5setup10switch_gdtE"))
    checks.equal("descriptor table", bytes.fromhex(probe["gdt"]), GDT_AFTER_LTR)
    checks.equal("IDTR", (number(probe["idt_limit"]), number(probe["idt_base"])), (0, 0))
    checks.equal("TR", number(probe["tr"]), 0x20)
    checks.equal("LDTR", number(probe["ldtr"]), 0)
    flags = number(probe["eflags"])
    checks.equal("IF, DF", (flags >> 9 & 1, flags >> 10 & 1), (0, 0))
    checks.equal("CR0.PE (paging off)", number(probe["cr0"]) & 0x80000001, 1)
    checks.equal("PIC masks", (probe["pic_master_mask"], probe["pic_slave_mask"]), setup_checks.PIC_MASKS)
    checks.equal("A20 on", probe["a20"], "0x1")


def run_halt(a, args, checks):
    screen = os.path.join(a.work, "screen.bin")
    serial = os.path.join(a.work, "serial.txt")
    with bootlib.MonitorSocket() as sock:
        hook = setup_checks.halt_hook(sock.path, a.setup_elf, screen)
        run = bootlib.run_qemu(args + sock.qemu_args(), serial, timeout=40, monitor=hook)
    checks.true("still halted when stopped", run.status is None, "QEMU exited with %s" % run.status)
    run.check_not_timed_out(checks)
    checks.true("halted in setup_halt", hook.registers is not None)
    lines = setup_checks.screen_lines(screen)
    checks.true("the message on the screen", "No setup signature found..." in lines, "\n".join(lines))
    tail = run.serial.split("loader: entering", 1)[-1]
    checks.equal("nothing on serial after the entry", tail.strip(), "")
    if hook.registers is not None:
        checks.equal("CS = the setup segment", hook.registers.selector("CS"), 0x1000)
    return checks.finish(run.serial + "\n" + "\n".join(lines))


def main():
    parser = bootlib.case_parser(CASES)
    bootlib.common_options(parser)
    parser.add_argument("--setup-elf", required=True)
    a = parser.parse_args()
    options, stack_top, want = CASES[a.case]
    bss_start = setup_checks.setup_symbol(a.setup_elf, "_setup_bss_start")
    e = setup_checks.setup_symbol(a.setup_elf, "_setup_image_end")
    options = at_image_end(options.format(bss="%#x" % ((bss_start + e) // 2 & ~0xF)), e)
    os.makedirs(a.work, exist_ok=True)
    image = bootlib.Image(a.image)
    initrd = os.path.join(a.work, "initrd.bin")
    initrd_crc = bootlib.make_initrd(initrd, size=100 * 1024 + 3)
    cmdline = "%s test.case=%s%s" % (bootlib.SERIAL_OPTION, a.case, " debug" if want.get("debug") else "")
    scenario = "L=%#x entry=16 %s" % (LOAD_ADDRESS, options)
    args = bootlib.loader_args(a.loader, a.image, scenario, cmdline, initrd)
    checks = bootlib.Checks("setup loader " + a.case)
    if want.get("halt"):
        return run_halt(a, args, checks)

    run = bootlib.run_qemu(args, os.path.join(a.work, "serial.txt"), timeout=90)
    checks.equal("QEMU exit status (the test kernel's debug exit)", run.status, bootlib.KERNEL_EXIT_STATUS)
    run.check_not_timed_out(checks)
    given = bootlib.parse_lines(run.serial, "loader.")
    probe = bootlib.parse_lines(run.serial, "probe.")
    report = bootlib.parse_report(run.serial)
    checks.true("control reached the moved entry32_address", "probe: reached" in run.serial)
    checks.true("test kernel report", report is not None)
    if report is None or "gdt" not in probe:
        return checks.finish(run.serial)

    segment = option(options, "seg", 0x1000)
    top = stack_top(e) if callable(stack_top) else stack_top
    check_probe(checks, probe, given, segment, top, a.setup_elf)
    checks.equal("the loader's hook ran", probe["hook_ran"], "0x1" if want.get("hook") else "0x0")
    checks.equal("warning for a loader without a heap end", WARNING in run.serial, bool(want.get("warning")))
    checks.equal("the setup's \"debug\" notice on serial", setup_checks.SETUP_MESSAGE_DEBUG in run.serial,
                 bool(want.get("debug")))

    heap = option(options, "heap", None)
    header = {"loader_type": 0xFF, "heap_end_offset": heap if heap is not None else e,
              "load_flags": image.load_flags | (0x80 if heap is not None else 0),
              "entry32_address": number(given["probe"]), "initrd_size": os.path.getsize(initrd),
              "cmdline_address": want.get("cmdline_at", 0x20000)}
    for key, value in header.items():
        checks.equal("header copy: " + key, number(report.get(key, "-1")), value)
    setup_checks.check_header_copy(checks, report, a.image,
                                   {"real_mode_hook": ((0x208, 4), number(given.get("real_mode_hook", "0")))})
    setup_checks.check_seabios_answers(checks, report)
    checks.equal("cmdline", report.get("cmdline"), cmdline)
    checks.equal("initrd checksum", number(report.get("initrd_crc", "-1")), initrd_crc)
    checks.true("E820 table filled", number(report["e820_count"]) > 0)
    checks.equal("PIC masks at the kernel", (report["pic_master_mask"], report["pic_slave_mask"]),
                 setup_checks.PIC_MASKS)
    setup_checks.check_block_bytes(checks, report)
    output = image.output_address(LOAD_ADDRESS)
    bootlib.check_handover(checks, report, image, output, setup_checks.block_address(a.setup_elf, segment))
    bootlib.check_start32_state(checks, report, image, a.pm_elf, LOAD_ADDRESS, output)
    if a.kernel_elf:
        bootlib.check_kernel_image(checks, report, a.kernel_elf)
    return checks.finish(run.serial)


if __name__ == "__main__":
    sys.exit(main())
