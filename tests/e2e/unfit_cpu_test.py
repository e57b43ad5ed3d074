#!/usr/bin/env python3
"""On a processor without long mode the image halts silently: nothing from
the decompressor, no kernel, no reset."""
import argparse
import os
import sys

import bootlib

SETTLE_SECONDS = 2.0
LOAD_ADDRESS = 0x100000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpu", required=True)
    bootlib.common_options(parser)
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    cmdline = bootlib.SERIAL_OPTION
    serial = os.path.join(a.work, "serial.txt")
    image = bootlib.Image(a.image)
    with bootlib.MonitorSocket() as sock:
        hook = bootlib.read_registers_when(sock.path, serial, "loader: entering", SETTLE_SECONDS)
        run = bootlib.run_qemu(
            bootlib.loader_args(a.loader, a.image, "L=%#x entry=32" % LOAD_ADDRESS, cmdline, cpu=a.cpu)
            + sock.qemu_args(), serial, timeout=30, monitor=hook)
    checks = bootlib.Checks("unfit cpu " + a.cpu)
    checks.true("the loader entered the image", "loader: entering" in run.serial)
    checks.true("still halted when stopped (no reset, no exit)", run.status is None,
                "QEMU exited with %s" % run.status)
    run.check_not_timed_out(checks)
    # start32 halts in its own halt loop, in the image where the loader put it.
    bootlib.check_halted_in(checks, hook.registers, "the image at L", LOAD_ADDRESS, image.pm_length)
    if hook.registers is not None:
        halt = LOAD_ADDRESS + bootlib.elf_symbols(a.pm_elf)["halt32"][0]
        ip = hook.registers.ip()
        checks.true("halted in start32's halt after the processor check", halt <= ip <= halt + 1,
                    "IP %#x, halt32 at %#x" % (ip, halt))
    checks.true("no decompressor output", "early console" not in run.serial and "Decompressing" not in run.serial)
    checks.true("the kernel never ran", "test-kernel" not in run.serial)
    tail = run.serial.split("loader: entering", 1)[-1]
    checks.equal("serial output after the entry", tail.strip(), "")
    if hook.registers is not None:
        return checks.finish(run.serial + "\n" + hook.registers.text)
    return checks.finish(run.serial)


if __name__ == "__main__":
    sys.exit(main())
