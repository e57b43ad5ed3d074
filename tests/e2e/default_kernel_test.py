#!/usr/bin/env python3
"""Boots the image that carries the project's own minimal kernel through GRUB
and reads the processor state once it has settled."""
import argparse
import os
import sys

import bootlib

SETTLE_SECONDS = 1.5


def main():
    parser = argparse.ArgumentParser()
    bootlib.common_options(parser)
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    iso = bootlib.make_grub_iso(a.work, a.image, bootlib.SERIAL_OPTION)
    sock = os.path.join(a.work, "monitor.sock")
    serial = os.path.join(a.work, "serial.txt")
    if os.path.exists(sock):
        os.remove(sock)
    hook = bootlib.read_registers_when(sock, serial, "Booting the kernel.", SETTLE_SECONDS)
    run = bootlib.run_qemu(["-m", "512M", "-cdrom", iso, "-boot", "d",
                            "-monitor", "unix:%s,server,nowait" % sock], serial, timeout=60, monitor=hook)
    checks = bootlib.Checks("default kernel through GRUB")
    checks.true("decompressor transcript on serial", bootlib.TRANSCRIPT.search(run.serial))
    checks.true("still running when stopped", run.status is None, "QEMU exited with %s" % run.status)
    regs = hook.registers
    checks.true("registers read", regs is not None)
    if regs is None:
        return checks.finish(run.serial)
    # The kernel is far smaller than 2 MiB: its run address is RIP rounded down.
    bootlib.check_default_kernel_settled(checks, regs, a.kernel_elf, regs["RIP"] & ~0x1FFFFF)
    return checks.finish(run.serial + "\n" + regs.text)


if __name__ == "__main__":
    sys.exit(main())
