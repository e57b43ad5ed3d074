#!/usr/bin/env python3
"""Boots the test image through QEMU's -kernel loading (SeaBIOS runs the
16-bit setup) or GRUB's 16-bit load command, with a `vga=` value on the
command line and a video adapter, drives the video menu with the monitor's
sendkey where the case asks for it, and checks what reaches the test kernel in screen_info and what the text
screen shows: the menu and mode list while the setup waits for a key, and
after the kernel's report the screen in the chosen geometry with the
decompressor's transcript ending where the cursor was handed on."""
import argparse
import os
import re
import subprocess
import sys
import time

import bootlib

VGA_ROWS = {0x0F00: 25, 0x0F01: 50, 0x0F02: 43, 0x0F03: 28, 0x0F05: 30, 0x0F06: 34, 0x0F07: 60}
VGA_FONT = {0x0F00: 16, 0x0F01: 8, 0x0F02: 8, 0x0F03: 14, 0x0F05: 16, 0x0F06: 14, 0x0F07: 8}

PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
ENTRY = "Enter a video mode or \"scan\" to scan for additional modes: "

# name: (adapter, vga= value or None, steps, expectations)
#   steps: (text to wait for on the serial line, keys to send) in order;
#          a key list entry "@list" saves the screen there for the checks.
#   expectations: video_request, video_lines, video_cols, font_height,
#                 display_kind and adapter-specific checks by name.
CASES = {}


def vga_case(mode):
    return ("std", "0x%04x" % mode, [],
            {"request": mode, "lines": VGA_ROWS[mode], "cols": 80, "font": VGA_FONT[mode], "display_kind": 1})


CASES["std_normal"] = ("std", "normal", [], {"request": 0xFFFF, "lines": 25, "cols": 80, "font": 16, "display_kind": 1})
CASES["std_ext"] = ("std", "ext", [], {"request": 0xFFFE, "lines": 50, "cols": 80, "font": 8, "display_kind": 1})
for _mode in sorted(VGA_ROWS):
    CASES["std_%04x" % _mode] = vga_case(_mode)
CASES["std_height_8f01"] = ("std", "0x8f01", [], {"request": 0x8F01, "lines": 50, "cols": 80, "font": 8})
CASES["std_vesa_text"] = ("std", "0x0203", [], {"request": 0x0203, "lines": 25, "cols": 80})
CASES["std_undefined"] = ("std", "0x0400", [("Undefined video mode number: 400", []), (PROMPT, ["spc"])],
                          {"request": 0x0F04, "lines": 25, "cols": 80})
# Ids of the extra ranges, unlisted: BIOS mode 1 (40x25, the geometry from
# the BIOS data area), and VBE mode 5, a graphics mode that the VESA card
# refuses, so the request is undefined.
CASES["std_bios_range"] = ("std", "0x0101", [], {"request": 0x0101, "lines": 25, "cols": 40, "mode": 1})
CASES["std_vesa_refused"] = ("std", "0x0205", [("Undefined video mode number: 205", []), (PROMPT, ["spc"])],
                             {"request": 0x0F04, "lines": 25, "cols": 80, "mode": 3})
# No key: the prompt gives up after 30 changes of the clock's seconds.
CASES["std_ask_timeout"] = ("std", "ask", [(PROMPT, [])], {"request": 0x0F04, "lines": 25, "cols": 80,
                                                          "waited": (29, 60)})
CASES["std_ask_space"] = ("std", "ask", [(PROMPT, ["spc"])], {"request": 0x0F04, "lines": 25, "cols": 80})
CASES["std_ask_select"] = ("std", "ask", [(PROMPT, ["ret"]), (ENTRY, ["@list", "1", "ret"])],
                           {"request": 0x0001, "lines": 50, "cols": 80, "font": 8, "list": True, "modes": 12})
# QEMU's VGA BIOS brings up no further text mode in 0x14-0x7F (measured):
# "scan" probes them and the list comes back unchanged; its keys still work.
CASES["std_ask_scan"] = ("std", "ask", [(PROMPT, ["ret"]), (ENTRY, ["s", "c", "a", "n", "ret"]),
                                        (ENTRY, ["@list", "a", "ret"])],
                         {"request": 0x000A, "lines": 25, "cols": 80, "list": True, "scan": True})
CASES["cirrus_normal"] = ("cirrus", "normal", [], {"request": 0xFFFF, "lines": 25, "cols": 80, "display_kind": 1})
CASES["cirrus_ext"] = ("cirrus", "ext", [], {"request": 0xFFFE, "lines": 50, "cols": 80})
# GRUB's 16-bit load command passes "vga=ask" as 0xFFFD itself.
CASES["grub16_ask_select"] = ("std", "ask", [(PROMPT, ["ret"]), (ENTRY, ["@list", "2", "ret"])],
                              {"request": 0x0002, "lines": 43, "cols": 80, "font": 8, "list": True, "grub": True})
CASES["cirrus_ask"] = ("cirrus", "ask", [(PROMPT, ["ret"]), (ENTRY, ["@list", "6", "ret"])],
                        {"request": 0x0006, "lines": 60, "cols": 80, "font": 8, "list": True, "modes": 12})
CASES["none_normal"] = ("none", "normal", [], {"request": 0xFFFF, "lines": 25, "cols": 80, "display_kind": 0,
                                               "ega_info": 0x0010, "no_screen": True})
CASES["none_ask"] = ("none", "ask", [(PROMPT, ["ret"]), (ENTRY, ["0", "ret"])],
                     {"request": 0x0000, "lines": 25, "cols": 80, "display_kind": 0, "no_screen": True,
                      "one_mode": True})

LIST_LINE = re.compile(r"^([0-9a-z ]) ([0-9A-F]{3})\s+(\d+)x(\d+)\s+(\S+)", re.M)


def qemu_command(args, serial):
    common = [a for a in bootlib.COMMON_ARGS]
    # Without the debug-exit device the kernel halts after its report, so
    # that the screen can still be read.
    i = common.index("-device")
    del common[i:i + 2]
    return [bootlib.QEMU] + common + ["-serial", "file:" + serial] + args


def save_screen(monitor, path, size=0x8000):
    if os.path.exists(path):
        os.remove(path)
    monitor.command("pmemsave 0xb8000 %d \"%s\"" % (size, path))
    deadline = time.monotonic() + 5
    while (not os.path.exists(path) or os.path.getsize(path) < size) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(path, "rb") as f:
        return f.read()


def screen_rows(data, cols, rows):
    return [bytes(data[2 * r * cols:2 * (r + 1) * cols:2]).decode("latin-1").rstrip()
            for r in range(rows) if 2 * (r + 1) * cols <= len(data)]


def run(case, image, work):
    adapter, vga, steps, want = CASES[case]
    serial = os.path.join(work, "serial.txt")
    if os.path.exists(serial):
        os.remove(serial)
    cmdline = "%s test.case=video_%s" % (bootlib.SERIAL_OPTION, case)
    if vga:
        cmdline += " vga=" + vga
    saved = {}
    with bootlib.MonitorSocket() as sock:
        if want.get("grub"):
            iso = bootlib.make_grub_iso(work, image, cmdline, loader="16")
            args = ["-m", "128M", "-vga", adapter, "-cdrom", iso, "-boot", "d"] + sock.qemu_args()
        else:
            args = ["-m", "128M", "-vga", adapter, "-kernel", image, "-append", cmdline] + sock.qemu_args()
        proc = subprocess.Popen(qemu_command(args, serial), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 90
        timed_out = False
        try:
            monitor = bootlib.Monitor(sock.path)
            seen = 0
            prompt_at = None
            for text, keys in steps:
                while True:
                    log = bootlib.read_text(serial)
                    at = log.find(text, seen)
                    if at >= 0:
                        seen = at + len(text)
                        if text == PROMPT and prompt_at is None:
                            prompt_at = time.monotonic()
                        break
                    if time.monotonic() > deadline or proc.poll() is not None:
                        raise TimeoutError("waiting for %r" % text)
                    time.sleep(0.05)
                time.sleep(0.3)  # the setup reaches its key wait
                length = len(bootlib.read_text(serial))
                for key in keys:
                    if key == "@list":
                        saved["list_screen"] = save_screen(monitor, os.path.join(work, "list.bin"))
                        saved["list_serial"] = bootlib.read_text(serial)
                        continue
                    monitor.command("sendkey " + key)
                    time.sleep(0.15)
                if text == PROMPT:
                    # A key that came before the prompt's flush is lost:
                    # send again while the setup has printed nothing more.
                    for _ in range(3):
                        limit = time.monotonic() + 3
                        while len(bootlib.read_text(serial)) == length and time.monotonic() < limit:
                            time.sleep(0.05)
                        if len(bootlib.read_text(serial)) != length:
                            break
                        for key in keys:
                            monitor.command("sendkey " + key)
            while "Decompressing" not in bootlib.read_text(serial)[seen:]:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise TimeoutError("waiting for the decompressor")
                time.sleep(0.05)
            if prompt_at is not None:
                saved["waited"] = time.monotonic() - prompt_at
            while "test-kernel report end" not in bootlib.read_text(serial):
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise TimeoutError("waiting for the kernel's report")
                time.sleep(0.05)
            time.sleep(0.2)
            saved["final_screen"] = save_screen(monitor, os.path.join(work, "screen.bin"))
            monitor.close()
        except (TimeoutError, OSError) as e:
            timed_out = str(e)
        finally:
            proc.kill()
            proc.wait()
    return bootlib.read_text(serial), saved, timed_out


def check(case, serial, saved, timed_out):
    adapter, vga, steps, want = CASES[case]
    checks = bootlib.Checks("video " + case)
    checks.true("run reached its end", not timed_out, str(timed_out))
    report = bootlib.parse_report(serial)
    if report is None:
        checks.true("the test kernel reported", False)
        return checks.finish(serial)
    got = lambda k: bootlib.number(report[k])
    for key, field in (("request", "video_request"), ("lines", "video_lines"), ("cols", "video_cols"),
                       ("font", "font_height"), ("display_kind", "display_kind"), ("ega_info", "ega_info"),
                       ("mode", "video_mode")):
        if key in want and want[key] is not None:
            checks.equal(field, got(field), want[key])
    if "list_screen" in saved:
        rows = screen_rows(saved["list_screen"], 80, 25)
        text = "\n".join(rows)
        checks.true("the list on the screen", "Mode: Resolution:  Type:" in text, text)
        checks.true("VGA modes listed", "1 F01   80x50      VGA" in text, text)
        if adapter != "none":
            checks.true("VESA text modes listed", "a 203   80x25      VESA" in text, text)
        checks.true("the entry prompt on the screen", ENTRY.rstrip() in text, text)
    if want.get("scan"):
        lists = saved["list_serial"].split("Mode: Resolution:  Type: ")[1:]
        checks.equal("lists shown", len(lists), 2)
        if len(lists) == 2:
            checks.equal("the list after scan", LIST_LINE.findall(lists[1]), LIST_LINE.findall(lists[0]))
    if "waited" in want:
        low, high = want["waited"]
        checks.true("the prompt waited about 30 s", low <= saved.get("waited", 0) <= high,
                    "%.1f s" % saved.get("waited", 0))
    if "modes" in want and "list_serial" in saved:
        listed = LIST_LINE.findall(saved["list_serial"])
        checks.equal("modes listed", len(listed), want["modes"])
    if want.get("one_mode"):
        listed = LIST_LINE.findall(serial)
        checks.equal("modes listed without a VGA", [(k, i) for k, i, c, r, n in listed], [("0", "F00")])
        checks.true("named CGA/MDA/HGC", "CGA/MDA/HGC" in serial)
    if "final_screen" in saved and not want.get("no_screen"):
        cols, lines = got("video_cols"), got("video_lines")
        rows = screen_rows(saved["final_screen"], cols, min(lines, 0x8000 // (2 * cols)))
        row, col = got("cursor_row"), got("cursor_col")
        checks.true("cursor inside the screen", row < lines and col < cols, "%d,%d" % (col, row))
        checks.equal("cursor column after the transcript", col, 0)
        checks.true("transcript ends above the cursor",
                    row >= 1 and rows[row - 1].startswith("Booting the kernel."), "\n".join(rows))
        if vga not in ("ask",) and want.get("request") not in (0x0F04,):
            checks.true("the screen was put back", any(r.startswith("SeaBIOS") for r in rows[:3]),
                        "\n".join(rows[:5]))
    return checks.finish(serial)


def main():
    parser = argparse.ArgumentParser()
    if "--list" in sys.argv:
        print(";".join(CASES))
        return 0
    parser.add_argument("--case", required=True)
    bootlib.common_options(parser)
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    serial, saved, timed_out = run(a.case, a.image, a.work)
    return check(a.case, serial, saved, timed_out)


if __name__ == "__main__":
    sys.exit(main())
