#!/usr/bin/env python3
"""Boots the test image through its 16-bit setup, started by SeaBIOS's
`-kernel` loading or by GRUB's 16-bit load command, and checks what the test
kernel reports: the header copy, the BIOS's memory map and sizes, the command
line, the initrd, the kernel's segments, the state start32 left, and that
nothing else of the block was written."""
import os
import sys

import bootlib
import setup_checks
from bootlib import number

# name: (starter, guest memory, "debug" on the command line)
CASES = {
    "kernel_64m": ("kernel", "64M", True),
    "kernel_1g": ("kernel", "1G", False),
    "kernel_3_5g": ("kernel", "3584M", True),
    "grub16_64m": ("grub16", "64M", False),
    "grub16_1g": ("grub16", "1G", True),
    "grub16_3_5g": ("grub16", "3584M", True),
}

# Where each starter puts the setup and what it writes into the header
# (measured: QEMU 7.2 with SeaBIOS 1.16.2, GRUB 2.06 for i386-pc).
STARTERS = {
    "kernel": {"segment": 0x1000, "loader_type": 0xB0, "heap_end_offset": 0xFE00, "cmdline_address": 0x20000},
    "grub16": {"segment": 0x9000, "loader_type": 0x72, "heap_end_offset": 0x8E00, "cmdline_address": 0x99000},
}


def main():
    parser = bootlib.case_parser(CASES)
    bootlib.common_options(parser)
    parser.add_argument("--setup-elf", required=True)
    a = parser.parse_args()
    starter, memory, debug = CASES[a.case]
    os.makedirs(a.work, exist_ok=True)
    image = bootlib.Image(a.image)
    initrd = os.path.join(a.work, "initrd.bin")
    initrd_crc = bootlib.make_initrd(initrd, size=150 * 1024 + 7)
    cmdline = "%s test.case=%s%s" % (bootlib.SERIAL_OPTION, a.case, " debug" if debug else "")
    serial = os.path.join(a.work, "serial.txt")

    if starter == "kernel":
        mmap = setup_checks.firmware_map(a.work, memory)
        args = ["-m", memory, "-kernel", a.image, "-initrd", initrd, "-append", cmdline]
        want_cmdline = cmdline
    else:
        # GRUB lists the firmware's map itself, in the same run.
        iso = bootlib.make_grub_iso(a.work, a.image, cmdline, initrd, loader="16", before=["lsmmap"])
        args = ["-m", memory, "-cdrom", iso, "-boot", "d"]
        want_cmdline = "BOOT_IMAGE=/boot/test.img " + cmdline
    run = bootlib.run_qemu(args, serial, timeout=120)
    if starter == "grub16":
        mmap = setup_checks.parse_grub_mmap(run.serial)

    checks = bootlib.Checks("setup %s" % a.case)
    checks.equal("QEMU exit status (the test kernel's debug exit)", run.status, bootlib.KERNEL_EXIT_STATUS)
    run.check_not_timed_out(checks)
    checks.true("decompressor transcript on serial", bootlib.TRANSCRIPT.search(run.serial))
    notice = setup_checks.SETUP_MESSAGE_DEBUG + "\r\n"
    if debug:
        checks.true("\"debug\": the setup's notice, CR LF, before the decompressor's",
                    notice in run.serial and run.serial.index(notice) < run.serial.find("early console in decomp"))
    else:
        checks.true("no setup notice without \"debug\"", setup_checks.SETUP_MESSAGE_DEBUG not in run.serial)
    report = bootlib.parse_report(run.serial)
    checks.true("test kernel report", report is not None)
    if report is None:
        return checks.finish(run.serial)

    where = STARTERS[starter]
    header = {k: v for k, v in where.items() if k != "segment"}
    header["load_flags"] = image.load_flags | 0x80
    header["initrd_size"] = os.path.getsize(initrd)
    setup_checks.check_setup_handover(checks, report, mmap, header)
    setup_checks.check_header_copy(checks, report, a.image)
    checks.equal("cmdline", report.get("cmdline"), want_cmdline)
    checks.equal("initrd checksum", number(report.get("initrd_crc", "-1")), initrd_crc)
    checks.equal("sentinel", report["sentinel"], "0x0")

    load = number(report["entry32_address"])
    output = image.output_address(load)
    bootlib.check_handover(checks, report, image, output,
                           setup_checks.block_address(a.setup_elf, where["segment"]))
    checks.equal("CS at the kernel's entry (after start32)", number(report["cs"]), bootlib.HEAD_CODE64_SELECTOR)
    bootlib.check_start32_state(checks, report, image, a.pm_elf, load, output)
    if a.kernel_elf:
        bootlib.check_kernel_image(checks, report, a.kernel_elf)
    return checks.finish(run.serial)


if __name__ == "__main__":
    sys.exit(main())
