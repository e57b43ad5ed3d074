#!/usr/bin/env python3
"""Boots the image that carries the project's own minimal kernel through GRUB
and reads the processor state once it has settled."""
import argparse
import os
import sys

import bootlib

SETTLE_SECONDS = 1.5
GRUB_LOAD_ADDRESS = 0x1000000


def main():
    parser = argparse.ArgumentParser()
    bootlib.common_options(parser)
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    iso = bootlib.make_grub_iso(a.work, a.image, bootlib.SERIAL_OPTION)
    serial = os.path.join(a.work, "serial.txt")
    with bootlib.MonitorSocket() as sock:
        hook = bootlib.read_registers_when(sock.path, serial, "Booting the kernel.", SETTLE_SECONDS)
        run = bootlib.run_qemu(["-m", "512M", "-cdrom", iso, "-boot", "d"] + sock.qemu_args(),
                               serial, timeout=60, monitor=hook)
    checks = bootlib.Checks("default kernel through GRUB")
    checks.true("decompressor transcript on serial", bootlib.TRANSCRIPT.search(run.serial))
    checks.true("still running when stopped", run.status is None, "QEMU exited with %s" % run.status)
    run.check_not_timed_out(checks)
    regs = hook.registers
    checks.true("registers read", regs is not None)
    if regs is None:
        return checks.finish(run.serial)
    # GRUB puts a relocatable image at its preferred address; the image's
    # alignment rule gives the output address from there.
    run_address = bootlib.Image(a.image).output_address(GRUB_LOAD_ADDRESS)
    bootlib.check_default_kernel_settled(checks, regs, a.kernel_elf, run_address)
    return checks.finish(run.serial + "\n" + regs.text)


if __name__ == "__main__":
    sys.exit(main())
