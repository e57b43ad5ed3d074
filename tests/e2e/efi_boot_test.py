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
    # The firmware's own loading of -kernel/-initrd/-append; an option ROM.
    Case("qemu_kernel", "qemu_kernel", memory="2G", rom=True),
    # GRUB's EFI hand-over load command, 64-bit and 32-bit firmware.
    Case("grub_handover64", "grub", load="linuxefi", platform="x86_64-efi", memory="6G"),
    Case("grub_handover32", "grub", width=32, load="linuxefi", platform="i386-efi"),
    # GRUB's plain load command on EFI leaves the firmware itself: start32.
    Case("grub_plain64", "grub", load="linux", platform="x86_64-efi"),
]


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
    else:
        initrd_path = os.path.join(work, "initrd.bin")
        bootlib.make_initrd(initrd_path, size=300 * 1024 + 1, seed=4)
        with open(initrd_path, "rb") as f:
            initrd = f.read()
        iso = efilib.make_grub_efi_iso(work, case.extra["platform"], a.image, case.extra["load"], cmdline_tail,
                                       initrd_path)
        args = firmware + ["-cdrom", iso]
        expect.update(cmdline="BOOT_IMAGE=/boot/test.img " + cmdline_tail, initrd=initrd,
                      path="start32" if case.extra["load"] == "linux" else "handover")

    timeout = 120 if case.width == 32 else 90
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
    bootlib.check_handover(checks, report, image, run_address, None)
    checks.equal("cmdline", report.get("cmdline"), expect["cmdline"])
    checks.equal("initrd size", number(report["initrd_size"]) | number(report["initrd_size_high"]) << 32,
                 len(expect["initrd"]))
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
    efilib.check_setup_data(checks, report, expect["roms"])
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--case")
    parser.add_argument("--image")
    parser.add_argument("--kernel-elf")
    parser.add_argument("--loader")
    parser.add_argument("--pm-elf")
    parser.add_argument("--work")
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
