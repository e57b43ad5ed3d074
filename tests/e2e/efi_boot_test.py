#!/usr/bin/env python3
"""Boots the test image under UEFI firmware (OVMF), by each way a firmware or
EFI loader starts it, and checks what the test kernel reports: the block the
EFI stub built or completed, the memory map and E820 table, the frame buffer,
the command line, the RAM disk and every kernel segment.

  efi_boot_test.py --list
  efi_boot_test.py --case NAME --image ... --kernel-elf ... --pm-elf ... --work DIR
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

import bootlib
import efilib
from bootlib import number

OPTS = bootlib.SERIAL_OPTION
# What the stub prints only when something went wrong.
STUB_MESSAGE = re.compile(r"EFI stub: ERROR|\w+\(\) failed!|Failed to |Trying to load files")
MIB = 1 << 20


class Case:
    def __init__(self, name, start, width=64, memory="512M", **extra):
        self.name, self.start, self.width, self.memory = name, start, width, memory
        self.extra = extra


CASES = [
    # The image as an application of the firmware's shell, with load options.
    Case("shell", "shell"),
    Case("shell_nochunk", "shell", nochunk=True),
    Case("shell_signed", "shell", signed=True),
    # A RAM disk file that is not there: the stub says so, twice, and the
    # entry halts instead of returning to the shell.
    Case("shell_missing_initrd", "shell", missing=True),
    # The firmware's own loading of -kernel/-initrd/-append; an option ROM.
    Case("qemu_kernel", "qemu_kernel", memory="2G", rom=True),
    # GRUB's EFI hand-over load command, 64-bit and 32-bit firmware.
    Case("grub_handover64", "grub", loader="efi", platform="x86_64-efi", memory="6G"),
    Case("grub_handover32", "grub", width=32, loader="efi", platform="i386-efi"),
    # GRUB's plain load command on EFI leaves the firmware itself: start32.
    Case("grub_plain64", "grub", loader="plain", platform="x86_64-efi"),
    Case("grub_plain32", "grub", width=32, loader="plain", platform="i386-efi"),
    # The project's own EFI loader through efi_handover_entry64: the image
    # away from preferred_address (efi_main moves it), with the first fit's
    # area kept busy, and with the block above 4 GiB.
    Case("app_move", "app", scenario="move"),
    Case("app_busy", "app", scenario="busy"),
    Case("app_high_block", "app", scenario="high", memory="6G"),
    Case("app_image_above_4g", "app", scenario="above", memory="6G"),
    # A block whose image_memory_size is 0: the image's own still counts.
    Case("app_block_without_size", "app", scenario="nosize"),
    # The same loader through the PE entry, the image where efi_main need not
    # move it: the firmware's own loading never gives that.
    Case("app_pe_preferred", "app", scenario="pe"),
]

# What the test application does (tests/efi_app).
APP_IMAGE_ADDRESS = {"above": 0x180000000}
APP_LOW_IMAGE = 0x5000000
APP_HIGH_BLOCK = 0x140000000
APP_LOW_BLOCK = 0x9800000
APP_RECORD_TYPE = 0x7E57
APP_RECORD = bytes((k * 7 + 1) & 0xFF for k in range(64))
APP_BUSY = re.compile(r"efi_app: busy (0x[0-9a-f]+)")
EFI_LOADER_DATA = 2


def make_initrds(work):
    """Two RAM disk files in two directories: one of 3 MiB, one small."""
    vol = os.path.join(work, "volume")
    shutil.rmtree(vol, ignore_errors=True)
    for d in ("boot", "extra"):
        os.makedirs(os.path.join(vol, d))
    bootlib.make_initrd(os.path.join(vol, "boot", "first.img"), size=3 * MIB, seed=3)
    bootlib.make_initrd(os.path.join(vol, "extra", "second.img"), size=70 * 1024 + 5, seed=9)
    data = b""
    for part in (("boot", "first.img"), ("extra", "second.img")):
        with open(os.path.join(vol, *part), "rb") as f:
            data += f.read()
    return vol, data


def sign(work, image):
    """Signs the image with a throwaway key; sbverify must accept the result."""
    key, crt = os.path.join(work, "k.key"), os.path.join(work, "k.crt")
    signed = os.path.join(work, "signed.efi")
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", crt, "-days", "1", "-subj", "/CN=test"], check=True, capture_output=True)
    subprocess.run(["sbsign", "--key", key, "--cert", crt, "--output", signed, image], check=True,
                   capture_output=True)
    verify = subprocess.run(["sbverify", "--cert", crt, signed], capture_output=True, text=True)
    return signed, verify


def run_case(case, a, checks):
    work = a.work
    os.makedirs(work, exist_ok=True)
    firmware = efilib.firmware_args(case.width, work, case.memory)
    expect = {"roms": {}}
    cmdline_tail = "%s test.case=%s" % (OPTS, case.name)

    if case.start == "shell":
        vol, initrd = make_initrds(work)
        image = a.image
        if case.extra.get("signed"):
            image, verify = sign(work, a.image)
            checks.equal("sbverify status", verify.returncode, 0)
            checks.true("sbverify accepts the signature", "Signature verification OK" in verify.stdout,
                        verify.stdout + verify.stderr)
        shutil.copy(image, os.path.join(vol, "image.efi"))
        options = "%s initrd=/boot/first.img initrd=\\extra\\second.img" % cmdline_tail
        if case.extra.get("missing"):
            options += " initrd=//boot/missing.img"
        if case.extra.get("nochunk"):
            options += " efi=nochunk"
        # The shell hands the whole command line over as load options.
        command = "\\image.efi " + options
        efilib.write_startup_script(vol, command)
        args = firmware + efilib.fat_volume_args(vol)
        expect.update(cmdline=command, initrd=initrd, path="pe")
    elif case.start == "qemu_kernel":
        initrd_path = os.path.join(work, "initrd.bin")
        bootlib.make_initrd(initrd_path, size=200 * 1024 + 3, seed=5)
        with open(initrd_path, "rb") as f:
            initrd = f.read()
        args = firmware + ["-kernel", a.image, "-initrd", initrd_path, "-append", cmdline_tail]
        # The firmware adds the initrd= word for the file it serves itself.
        expect.update(cmdline=cmdline_tail + " initrd=initrd", initrd=initrd, path="pe")
        if case.extra.get("rom"):
            # A transitional virtio network device: 1af4:1000.
            rom = efilib.make_option_rom(os.path.join(work, "option.rom"), 0x1AF4, 0x1000)
            args += ["-device", "virtio-net-pci,disable-legacy=off,romfile=" + os.path.join(work, "option.rom")]
            expect["roms"][(0x1AF4, 0x1000)] = rom
    elif case.start == "app":
        vol = os.path.join(work, "volume")
        shutil.rmtree(vol, ignore_errors=True)
        os.makedirs(vol)
        shutil.copy(a.efi_app, os.path.join(vol, "app.efi"))
        shutil.copy(a.image, os.path.join(vol, "image.img"))
        efilib.write_startup_script(vol, "\\app.efi %s -- %s" % (case.extra["scenario"], cmdline_tail))
        args = firmware + efilib.fat_volume_args(vol)
        if case.extra["scenario"] == "pe":
            expect.update(cmdline=cmdline_tail, initrd=None, path="pe")
        else:
            expect.update(cmdline=cmdline_tail, initrd=None, path="handover",
                          block=APP_HIGH_BLOCK if case.extra["scenario"] == "high" else APP_LOW_BLOCK)
    else:
        initrd_path = os.path.join(work, "initrd.bin")
        bootlib.make_initrd(initrd_path, size=300 * 1024 + 1, seed=4)
        with open(initrd_path, "rb") as f:
            initrd = f.read()
        iso = efilib.make_grub_efi_iso(work, case.extra["platform"], a.image, case.extra["loader"], cmdline_tail,
                                       initrd_path)
        args = firmware + ["-cdrom", iso]
        expect.update(cmdline="BOOT_IMAGE=/boot/test.img " + cmdline_tail, initrd=initrd,
                      path="start32" if case.extra["loader"] == "plain" else "handover")

    timeout = 120 if case.width == 32 else 90
    if case.extra.get("missing"):
        return run_halting(case, a, checks, args, command)
    run = bootlib.run_qemu(args, os.path.join(work, "serial.txt"), timeout=timeout)
    checks.equal("QEMU exit status (the test kernel's debug exit)", run.status, bootlib.KERNEL_EXIT_STATUS)
    run.check_not_timed_out(checks)
    checks.true("decompressor transcript on serial", bootlib.TRANSCRIPT.search(run.serial))
    checks.true("no message of the EFI stub", not STUB_MESSAGE.search(run.serial), str(STUB_MESSAGE.findall(run.serial)))
    report = bootlib.parse_report(run.serial)
    checks.true("test kernel report", report is not None)
    if report is None:
        return run

    image = bootlib.Image(a.image)
    run_address = number(report["run_address"])
    load = number(report["entry32_address"])
    checks.true("runs 2 MiB-aligned at or above 16 MiB", run_address % 0x200000 == 0 and run_address >= 0x1000000,
                hex(run_address))
    checks.equal("output address for the image at %#x" % load, run_address, image.output_address(load))
    bootlib.check_handover(checks, report, image, run_address, expect.get("block"))
    checks.equal("cmdline", report.get("cmdline"), expect["cmdline"])
    initrd_size = number(report["initrd_size"]) | number(report["initrd_size_high"]) << 32
    if expect["initrd"] is None:
        checks.equal("no initrd", initrd_size, 0)
    else:
        checks.equal("initrd size", initrd_size, len(expect["initrd"]))
        checks.equal("initrd checksum", number(report.get("initrd_crc", "-1")), zlib.crc32(expect["initrd"]))
    checks.equal("sentinel", report["sentinel"], "0x0")
    if a.kernel_elf:
        bootlib.check_kernel_image(checks, report, a.kernel_elf)

    if expect["path"] == "start32":
        # GRUB left the firmware itself and entered the 32-bit entry.
        checks.equal("CS at the kernel's entry (after start32)", number(report["cs"]), bootlib.HEAD_CODE64_SELECTOR)
        bootlib.check_start32_state(checks, report, image, a.pm_elf, load, run_address)
        return run

    efilib.check_efi_handover(checks, report, case.width)
    records = efilib.check_setup_data(checks, report, expect["roms"])
    if expect["path"] == "pe":
        # The stub's own block: the image's second sector copied whole.
        checks.equal("block 0x268-0x28f as in the image file", number(report["range_268_28f"].split(",")[0]),
                     zlib.crc32(image.data[0x268:0x290]))
        checks.equal("video_request", number(report.get("video_request", "0")), 0xFFFF)
    if case.start == "app" and expect["path"] == "pe":
        # The loader's copy of the header names L as preferred_address.
        checks.equal("the image stayed where it was loaded: entry32_address", load, APP_LOW_IMAGE)
        checks.equal("preferred_address as the loader set it", number(report.get("preferred_address", "0")),
                     APP_LOW_IMAGE)
    elif case.start == "app":
        check_app(checks, report, case, run, records, image, load)
        return run
    checks.equal("loader_type", number(report["loader_type"]), 0x21)
    checks.equal("GDT limit (efi_main's table)", number(report["gdt_limit"]), efilib.EFI_GDT_LIMIT)
    if case.width == 64:
        # The stub ran on the firmware's descriptors and page tables.
        checks.equal("CS (the firmware's)", number(report["cs"]), efilib.FIRMWARE_CODE64_SELECTOR)
    else:
        checks.equal("CS (the head's, after start32)", number(report["cs"]), bootlib.HEAD_CODE64_SELECTOR)
        efilib.check_boot_page_tables(checks, report, image, a.pm_elf, run_address)
    if case.memory == "6G":
        above = [r for r in efilib.indexed(report, "e820") if r[2] == 1 and r[0] + r[1] > 1 << 32]
        checks.true("E820 reports RAM above 4 GiB", above != [])
    return run


# The leading slashes of the name are dropped, the others become backslashes.
MISSING_MESSAGES = re.compile(
    r"Failed to open file: boot\\missing\.img\r?\n"
    r"Trying to load files to higher address\r?\n"
    r"Failed to open file: boot\\missing\.img\r?\n")


def run_halting(case, a, checks, args, command):
    """The stub fails before it has a block: its messages, then the PE entry
    halts in its own loop; the shell never gets control back."""
    serial = os.path.join(a.work, "serial.txt")
    with bootlib.MonitorSocket() as sock:
        hook = bootlib.read_registers_when(sock.path, serial, "Trying to load files to higher address", 3.0)
        run = bootlib.run_qemu(args + sock.qemu_args(), serial, timeout=90, monitor=hook)
    checks.true("the stub's messages, in order", MISSING_MESSAGES.search(run.serial), run.serial[-400:])
    after = run.serial.split(command, 1)[-1]
    checks.true("no return to the shell", "FS0:\\>" not in after)
    checks.true("no kernel", "test-kernel report" not in run.serial)
    regs = hook.registers
    checks.true("registers read", regs is not None)
    if regs is not None:
        image = bootlib.Image(a.image)
        halt = bootlib.elf_symbols(a.pm_elf)["efi_halt"][0]
        # The firmware places the file on a page boundary, the protected-mode
        # part pm_start bytes into it.
        offset = (regs.ip() - image.pm_start - halt) % 0x1000
        checks.true("halted in efi_halt", regs.halted() and offset < 3, "IP %#x" % regs.ip())
    return run


def loader_data_covers(descriptors, start, end):
    """Whether EfiLoaderData descriptors cover [start, end) without a gap."""
    at = start
    for kind, base, pages in sorted(descriptors, key=lambda d: d[1]):
        if kind == EFI_LOADER_DATA and base <= at < base + pages * 4096:
            at = base + pages * 4096
    return at >= end


def check_app(checks, report, case, run, records, image, load):
    """The loader's own record leads the chain, the stub's follow; the image
    left the address the loader gave; the block was read where it lies."""
    checks.true("the loader's setup_data record is still first in the chain",
                records and records[0][1:] == [APP_RECORD_TYPE, len(APP_RECORD), zlib.crc32(APP_RECORD)],
                repr(records[:1]))
    checks.true("the stub's records follow it", len(records) >= 2 and records[1][1] == efilib.SETUP_DATA_PCI_ROM)
    checks.equal("loader_type as the loader set it", number(report["loader_type"]), 0xFF)
    given = APP_IMAGE_ADDRESS.get(case.extra["scenario"], APP_LOW_IMAGE)
    checks.true("efi_main moved the image from the loader's L", load != given & 0xFFFFFFFF, hex(load))
    checks.equal("preferred_address holds the former L", number(report.get("preferred_address", "0")), given)
    checks.true("moved image below 4 GiB", load >> 32 == 0)
    checks.equal("block_above_4g", number(report.get("block_above_4g", "0")), int(case.extra["scenario"] == "high"))
    # The head and the kernel use the image's own image_memory_size from the
    # output address, whatever the loader's block said.
    extent = struct.unpack_from("<I", image.data, 0x260)[0]
    output = image.output_address(load)
    checks.true("the move reserved the image's whole extent as loader data",
                loader_data_covers(efilib.indexed(report, "efi_desc"), output, output + extent),
                "%#x-%#x" % (output, output + extent))
    if case.extra["scenario"] == "busy":
        m = APP_BUSY.search(run.serial)
        checks.true("the loader kept 16 MiB busy", m is not None)
        if m:
            busy = int(m.group(1), 16)
            extent = struct.unpack_from("<I", image.data, 0x260)[0]
            checks.true("the first fit took no part of the busy area",
                        load >= busy + (16 << 20) or load + extent <= busy,
                        "image %#x-%#x, busy %#x" % (load, load + extent, busy))
            checks.true("and lies at or above preferred_address, aligned", load >= 0x1000000 and load % 0x200000 == 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--case")
    parser.add_argument("--image")
    parser.add_argument("--kernel-elf")
    parser.add_argument("--loader")
    parser.add_argument("--pm-elf")
    parser.add_argument("--work")
    parser.add_argument("--efi-app", help="the project's EFI test application")
    a = parser.parse_args()
    if a.list:
        print(";".join(c.name for c in CASES))
        return 0
    case = next(c for c in CASES if c.name == a.case)
    checks = bootlib.Checks("efi " + case.name)
    run = run_case(case, a, checks)
    return checks.finish(run.serial if run else "")


if __name__ == "__main__":
    sys.exit(main())
