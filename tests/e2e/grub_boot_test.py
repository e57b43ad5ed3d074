#!/usr/bin/env python3
"""Boots the test image from a GRUB ISO under SeaBIOS with GRUB's 32-bit load
command and a RAM disk, and checks what the test kernel reports."""
import argparse
import os
import sys

import bootlib
from bootlib import number


def main():
    parser = argparse.ArgumentParser()
    bootlib.common_options(parser)
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    image = bootlib.Image(a.image)
    initrd = os.path.join(a.work, "initrd.bin")
    initrd_crc = bootlib.make_initrd(initrd, size=200 * 1024 + 13)
    cmdline = "%s test.path=grub-bios quiet=no" % bootlib.SERIAL_OPTION
    iso = bootlib.make_grub_iso(a.work, a.image, cmdline, initrd)

    run = bootlib.run_qemu(["-m", "512M", "-cdrom", iso, "-boot", "d"],
                           os.path.join(a.work, "serial.txt"), timeout=120)
    checks = bootlib.Checks("grub bios")
    checks.equal("QEMU exit status (the test kernel's debug exit)", run.status, bootlib.KERNEL_EXIT_STATUS)
    run.check_not_timed_out(checks)
    checks.true("decompressor transcript on serial", bootlib.TRANSCRIPT.search(run.serial))
    report = bootlib.parse_report(run.serial)
    checks.true("test kernel report", report is not None)
    if report is None:
        return checks.finish(run.serial)

    run_address = number(report["run_address"])
    checks.true("runs 2 MiB-aligned at or above 16 MiB", run_address % 0x200000 == 0 and run_address >= 0x1000000,
                hex(run_address))
    # GRUB records where it put the protected-mode part; the output address
    # follows from it.
    load = number(report["entry32_address"])
    checks.equal("output address for GRUB's load address %#x" % load, run_address, image.output_address(load))
    bootlib.check_handover(checks, report, image, run_address, None)
    checks.equal("CS at the kernel's entry (after start32)", number(report["cs"]), bootlib.HEAD_CODE64_SELECTOR)
    bootlib.check_start32_state(checks, report, image, a.pm_elf, load, run_address)
    checks.equal("sentinel", report["sentinel"], "0x0")
    # GRUB puts the image's path in front of what the entry gives.
    checks.equal("cmdline", report.get("cmdline"), "BOOT_IMAGE=/boot/test.img " + cmdline)
    checks.equal("initrd size", number(report["initrd_size"]), os.path.getsize(initrd))
    checks.equal("initrd checksum", number(report.get("initrd_crc", "-1")), initrd_crc)
    checks.equal("load_flags randomised bit", number(report["load_flags"]) & 0x02, 0)
    for r in bootlib.RANGES:
        checks.equal(r + " zero", report[r].split(",")[1], "zero")
    if a.kernel_elf:
        bootlib.check_kernel_image(checks, report, a.kernel_elf)
    return checks.finish(run.serial)


if __name__ == "__main__":
    sys.exit(main())
