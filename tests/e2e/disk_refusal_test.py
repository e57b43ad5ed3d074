#!/usr/bin/env python3
"""A BIOS that boots the image file as a disk runs its boot sector, which
shows the refusal text and waits for a key; the key boots the disk again
(INT 19h), so the text comes back."""
import argparse
import os
import shutil
import sys
import time

import bootlib

TEXTS = ("Use a boot loader.", "Remove disk and press any key to reboot...")
WAIT_SECONDS = 1.0


def screen_text(dump):
    rows = []
    for row in range(25):
        cells = dump[row * 160:(row + 1) * 160]
        rows.append(bytes(cells[0::2]).decode("latin-1").rstrip())
    return rows


def times_shown(rows):
    """How often the whole refusal stands on the screen."""
    return min(sum(r.count(t) for r in rows) for t in TEXTS)


class Watch:
    """A run_qemu monitor hook: waits for the text, checks that the boot
    sector then waits without changing the screen, presses a key and waits
    for the text to be shown once more."""

    def __init__(self, sock, dump):
        self.sock, self.dump = sock, dump
        self.monitor = None
        self.first = None          # the screen once the text stood there
        self.waiting = None        # the screen WAIT_SECONDS later
        self.alive_while_waiting = False
        self.after_key = []

    def screen(self):
        self.monitor.command('pmemsave 0xb8000 4000 "%s"' % self.dump)
        with open(self.dump, "rb") as f:
            return screen_text(f.read())

    def __call__(self, proc):
        if self.monitor is None:
            self.monitor = bootlib.Monitor(self.sock)
        time.sleep(0.2)
        if self.first is None:
            rows = self.screen()
            if times_shown(rows) >= 1:
                self.first = rows
            return False
        if self.waiting is None:
            time.sleep(WAIT_SECONDS)
            self.alive_while_waiting = proc.poll() is None
            self.waiting = self.screen()
            if self.waiting != self.first:
                return True
            self.monitor.command("sendkey ret")
            return False
        self.after_key = self.screen()
        return times_shown(self.after_key) > times_shown(self.first)

    def close(self):
        if self.monitor is not None:
            self.monitor.close()


def main():
    parser = argparse.ArgumentParser()
    bootlib.common_options(parser)
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    disk = os.path.join(a.work, "disk.img")
    shutil.copy(a.image, disk)
    dump = os.path.join(a.work, "screen.bin")
    with bootlib.MonitorSocket() as sock:
        watch = Watch(sock.path, dump)
        args = ["-m", "64M", "-drive", "file=%s,format=raw" % disk, "-boot", "c"] + sock.qemu_args()
        try:
            run = bootlib.run_qemu(args, os.path.join(a.work, "serial.txt"), timeout=20, monitor=watch)
        finally:
            watch.close()
    checks = bootlib.Checks("disk refusal")
    run.check_not_timed_out(checks)
    rows = watch.first or []
    for t in TEXTS:
        checks.true('"%s" on the screen' % t, any(t in r for r in rows))
    # The two lines follow each other with one empty line between them.
    idx = [next((i for i, r in enumerate(rows) if t in r), None) for t in TEXTS]
    if None not in idx:
        checks.equal("line distance", idx[1] - idx[0], 2)
    checks.true("still running %.0f s after the text" % WAIT_SECONDS, watch.alive_while_waiting)
    checks.true("screen unchanged while waiting for a key", watch.waiting == watch.first)
    checks.equal("refusals shown after the key (booted again)", times_shown(watch.after_key),
                 times_shown(rows) + 1)
    checks.true("still waiting for a key", run.status is None, "QEMU exited with %s" % run.status)
    checks.equal("nothing on serial", run.serial, "")
    return checks.finish("\n".join(rows + ["---- after the key ----"] + watch.after_key))


if __name__ == "__main__":
    sys.exit(main())
