#!/usr/bin/env python3
"""On a processor without long mode the image halts silently: nothing from
the decompressor, no kernel, no reset."""
import argparse
import os
import sys

import bootlib

SETTLE_SECONDS = 3.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpu", required=True)
    bootlib.common_options(parser)
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    cmdline = bootlib.SERIAL_OPTION
    run = bootlib.run_qemu(
        bootlib.loader_args(a.loader, a.image, "L=0x100000 entry=32", cmdline, cpu=a.cpu),
        os.path.join(a.work, "serial.txt"), timeout=30,
        stop_after="loader: entering", settle=SETTLE_SECONDS)
    checks = bootlib.Checks("unfit cpu " + a.cpu)
    checks.true("the loader entered the image", "loader: entering" in run.serial)
    checks.true("still halted when stopped (no reset, no exit)", run.status is None,
                "QEMU exited with %s" % run.status)
    checks.true("no decompressor output", "early console" not in run.serial and "Decompressing" not in run.serial)
    checks.true("the kernel never ran", "test-kernel" not in run.serial)
    tail = run.serial.split("loader: entering", 1)[-1]
    checks.equal("serial output after the entry", tail.strip(), "")
    return checks.finish(run.serial)


if __name__ == "__main__":
    sys.exit(main())
