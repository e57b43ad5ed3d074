#!/usr/bin/env python3
"""Boots the test image through the project's own test loader, one scenario
per run: where it is loaded, which entry it is entered at, and how the loader
built the boot parameters. Checks what the test kernel reports."""
import os
import sys

import bootlib
from bootlib import number

# name: (loader options, alignment the block carries or None for the header's)
SCENARIOS = {
    "default_address": ("L=0x100000 entry=32", None),
    "unaligned_address": ("L=0x1234000 entry=32", None),
    "aligned_above_link_base": ("L=0x2000000 entry=32", None),
    "above_2gib": ("L=0x80000000 entry=32", None),
    "above_2gib_unaligned": ("L=0x80001000 entry=32", None),
    "start64": ("L=0x1234000 entry=64", None),
    "start64_above_2gib": ("L=0x80000000 entry=64", None),
    # The head's arithmetic on 64-bit addresses (guest memory above 4 GiB).
    "start64_above_4gib": ("L=0x100000000 entry=64", None),
    # Entered with IF = 1, a 1 kHz timer and an IDT that fails on any vector.
    "start64_interrupts_on": ("L=0x1234000 entry=64 irq=1", None),
    # Run with the incompressible kernel's image: the move overlaps itself.
    "overlapping_move": ("L=0x1000000 entry=32", None),
    "keep_segments": ("L=0x100000 entry=32 keepsegs=1", None),
    "careless_block": ("L=0x1234000 entry=32 sentinel=1", None),
    "reserved_bytes_passed_on": ("L=0x1234000 entry=64 junk=1", None),
    "alignment_16mib": ("L=0x1234000 entry=32 align=0x1000000", 0x1000000),
}


# Processors other than QEMU's default for a scenario: the processor check's
# vendor register paths on a processor that passes it.
CPUS = {
    "intel_family6_model15": "qemu64,vendor=GenuineIntel,family=6,model=15",
}
SCENARIOS["intel_family6_model15"] = ("L=0x100000 entry=32", None)


def option(scenario, key, default):
    for token in scenario.split():
        if token.startswith(key + "="):
            return number(token.split("=", 1)[1])
    return default


def main():
    parser = bootlib.case_parser(SCENARIOS, "--scenario")
    bootlib.common_options(parser)
    a = parser.parse_args()
    scenario, alignment = SCENARIOS[a.scenario]
    os.makedirs(a.work, exist_ok=True)
    image = bootlib.Image(a.image)
    initrd = os.path.join(a.work, "initrd.bin")
    initrd_crc = bootlib.make_initrd(initrd)
    cmdline = "%s test.scenario=%s root=/dev/none" % (bootlib.SERIAL_OPTION, a.scenario)

    load = option(scenario, "L", 0x100000)
    memory = "6G" if load >= 1 << 32 else "3G"
    output = image.output_address(load, alignment)
    if a.scenario == "overlapping_move":
        # Only a copy whose destination overlaps its source tells a top-down
        # move from a bottom-up one.
        distance = output + image.target_gap() - load
        if distance >= image.pm_length:
            print("FAIL: the move does not overlap (distance %#x, part %#x): wrong image" % (distance, image.pm_length))
            return 1
    run = bootlib.run_qemu(bootlib.loader_args(a.loader, a.image, scenario, cmdline, initrd, memory=memory,
                                                   cpu=CPUS.get(a.scenario)),
                           os.path.join(a.work, "serial.txt"), timeout=90)
    checks = bootlib.Checks("loader " + a.scenario)
    checks.equal("QEMU exit status (the test kernel's debug exit)", run.status, bootlib.KERNEL_EXIT_STATUS)
    checks.true("no interrupt after the entry", "interrupt taken" not in run.serial)
    run.check_not_timed_out(checks)
    checks.true("decompressor transcript on serial", bootlib.TRANSCRIPT.search(run.serial))
    report = bootlib.parse_report(run.serial)
    given = bootlib.parse_lines(run.serial, "loader.")
    checks.true("test kernel report", report is not None)
    checks.true("loader reported its block", "block" in given)
    if report is None or "block" not in given:
        return checks.finish(run.serial)

    entry = option(scenario, "entry", 32)
    keep = option(scenario, "keepsegs", 0)
    careless = option(scenario, "sentinel", 0)
    junk = option(scenario, "junk", 0)
    bootlib.check_handover(checks, report, image, output, number(given["block"]))
    bootlib.check_entry_path(checks, report, given, entry)
    if entry == 32:
        bootlib.check_start32_state(checks, report, image, a.pm_elf, load, output)
    else:
        checks.equal("CR3 = the loader's tables", number(report["cr3"]), number(given.get("page_tables", "-1")))

    checks.equal("loader_type", report["loader_type"], "0xff")
    want_flags = (image.load_flags | (0x40 if keep else 0)) & ~0x02
    checks.equal("load_flags (randomised bit cleared)", number(report["load_flags"]), want_flags)
    checks.equal("kernel_alignment_bytes", number(report["kernel_alignment_bytes"]),
                 alignment or image.kernel_alignment)
    checks.equal("sentinel", report["sentinel"], "0x0")
    checks.equal("cmdline", report.get("cmdline"), cmdline)
    checks.equal("initrd address", number(report["initrd_address"]), number(given["initrd_address"]))
    checks.equal("initrd size", number(report["initrd_size"]), os.path.getsize(initrd))
    checks.equal("initrd checksum", number(report.get("initrd_crc", "-1")), initrd_crc)
    checks.equal("screen mode", (report["video_mode"], report["video_cols"], report["video_lines"]),
                 ("0x3", "0x50", "0x19"))
    # Four lines of transcript from the top left corner of the screen.
    checks.equal("cursor after the transcript", (report["cursor_row"], report["cursor_col"]), ("0x4", "0x0"))

    for r in bootlib.RANGES:
        before_crc, before = given[r].split(",")
        after_crc, after = report[r].split(",")
        if careless:
            checks.equal(r + " as the careless loader left it", before, "dirty")
            checks.equal(r + " cleared", after, "zero")
        elif junk:
            checks.equal(r + " as the loader left it", before, "dirty")
            checks.equal(r + " passed on unchanged", after_crc, before_crc)
        else:
            checks.equal(r + " zero", after, "zero")

    bootlib.check_kept_areas(checks, report, given)

    if a.kernel_elf:
        bootlib.check_kernel_image(checks, report, a.kernel_elf)
    return checks.finish(run.serial)


if __name__ == "__main__":
    sys.exit(main())
