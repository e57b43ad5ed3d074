#!/usr/bin/env python3
"""A BIOS that boots the image file as a disk runs its boot sector, which
only shows the refusal text and waits for a key."""
import argparse
import os
import shutil
import sys
import time

import bootlib

TEXTS = ("Use a boot loader.", "Remove disk and press any key to reboot...")


def screen_text(dump):
    rows = []
    for row in range(25):
        cells = dump[row * 160:(row + 1) * 160]
        rows.append(bytes(cells[0::2]).decode("latin-1").rstrip())
    return rows


def main():
    parser = argparse.ArgumentParser()
    bootlib.common_options(parser)
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    disk = os.path.join(a.work, "disk.img")
    shutil.copy(a.image, disk)
    sock = os.path.join(a.work, "monitor.sock")
    dump = os.path.join(a.work, "screen.bin")
    if os.path.exists(sock):
        os.remove(sock)
    found = {"rows": []}

    def watch(proc):
        # Poll the text buffer until both lines are on the screen.
        if not hasattr(watch, "monitor"):
            watch.monitor = bootlib.Monitor(sock)
        time.sleep(0.5)
        watch.monitor.command('pmemsave 0xb8000 4000 "%s"' % dump)
        with open(dump, "rb") as f:
            found["rows"] = screen_text(f.read())
        return all(any(t in r for r in found["rows"]) for t in TEXTS)

    args = ["-m", "64M", "-drive", "file=%s,format=raw" % disk, "-boot", "c",
            "-monitor", "unix:%s,server,nowait" % sock]
    run = bootlib.run_qemu(args, os.path.join(a.work, "serial.txt"), timeout=20, monitor=watch)
    checks = bootlib.Checks("disk refusal")
    rows = found["rows"]
    for t in TEXTS:
        checks.true('"%s" on the screen' % t, any(t in r for r in rows))
    # The two lines follow each other with one empty line between them.
    idx = [next((i for i, r in enumerate(rows) if t in r), None) for t in TEXTS]
    if None not in idx:
        checks.equal("line distance", idx[1] - idx[0], 2)
    checks.true("still waiting for a key", run.status is None, "QEMU exited with %s" % run.status)
    checks.equal("nothing on serial", run.serial, "")
    return checks.finish("\n".join(rows))


if __name__ == "__main__":
    sys.exit(main())
