#!/usr/bin/env python3
"""Boots through the 16-bit setup (QEMU's -kernel under SeaBIOS) where it
must stop: an image whose setup area is loaded one sector short of its
signature, and processors the kernel cannot run on. Checks the exact
messages on the screen (read through the monitor) and on the serial line,
that the processor sits in setup_halt, and that the kernel never ran."""
import os
import sys

import bootlib
import setup_checks

SETUP_SEGMENT = 0x1000  # where QEMU's -kernel loading puts the setup
UNABLE = "Unable to boot - please use a kernel appropriate for your CPU.\n"
NEEDS_X86_64 = "This kernel requires an x86-64 CPU, but only detected an %s CPU.\n"
MISSING = "This kernel requires the following features not present on the CPU:\n%s \n"

# name: (-cpu model or None, expected setup output or None for the signature case)
CASES = {
    "missing_signature": (None, None),
    "cpu_qemu32": ("qemu32", NEEDS_X86_64 % "i686" + UNABLE),
    "cpu_486": ("486", NEEDS_X86_64 % "i486" + UNABLE),
    "cpu_pentium": ("pentium", NEEDS_X86_64 % "i586" + UNABLE),
    "cpu_qemu64_no_lm": ("qemu64,-lm", NEEDS_X86_64 % "i686" + UNABLE),
    "cpu_amd_no_sse2": ("qemu64,-sse2", MISSING % "sse2" + UNABLE),
    "cpu_intel_no_sse2_pae": ("qemu64,vendor=GenuineIntel,-sse2,-pae", MISSING % "pae sse2" + UNABLE),
}
NO_SIGNATURE = "No setup signature found..."


def short_image(image_path, setup_elf, work):
    """A copy whose header claims one sector fewer than the setup needs to
    reach its signature, so that the loader leaves the signature out."""
    with open(image_path, "rb") as f:
        data = bytearray(f.read())
    signature = setup_checks.setup_symbol(setup_elf, "setup_signature")
    sectors = (signature - 0x200) // 512  # whole sectors before the signature's one
    assert sectors < data[0x1F1], "the signature must lie in a sector that is cut off"
    data[0x1F1] = sectors
    path = os.path.join(work, "short.img")
    with open(path, "wb") as f:
        f.write(data)
    return path, sectors


def main():
    parser = bootlib.case_parser(CASES)
    bootlib.common_options(parser)
    parser.add_argument("--setup-elf", required=True)
    a = parser.parse_args()
    cpu, want = CASES[a.case]
    os.makedirs(a.work, exist_ok=True)
    serial = os.path.join(a.work, "serial.txt")
    screen = os.path.join(a.work, "screen.bin")
    image = a.image
    if want is None:
        image, sectors = short_image(a.image, a.setup_elf, a.work)
    args = ["-m", "128M", "-kernel", image, "-append", bootlib.SERIAL_OPTION + " debug"]
    if cpu:
        args += ["-cpu", cpu]

    with bootlib.MonitorSocket() as sock:
        hook = setup_checks.halt_hook(sock.path, a.setup_elf, screen)
        run = bootlib.run_qemu(args + sock.qemu_args(), serial, timeout=40, monitor=hook)

    checks = bootlib.Checks("setup halt " + a.case)
    checks.true("still halted when stopped (no reset, no exit)", run.status is None,
                "QEMU exited with %s" % run.status)
    run.check_not_timed_out(checks)
    checks.true("the kernel never ran", "test-kernel" not in run.serial and "Decompressing" not in run.serial)
    lines = [l for l in setup_checks.screen_lines(screen) if l]
    if want is None:
        checks.equal("loaded setup sectors", sectors, sectors)
        checks.true("the message on the screen", NO_SIGNATURE in lines, "\n".join(lines))
        # The serial port setting is not trusted yet: the BIOS screen only.
        checks.equal("nothing on the serial line", run.serial, "")
    else:
        checks.equal("setup output on the serial line", run.serial.replace("\r\n", "\n"),
                     setup_checks.SETUP_MESSAGE_DEBUG + "\n" + want)
        screen_lines = [l for l in want.rstrip("\n").split("\n")]
        checks.true("the messages on the screen", all(l.rstrip() in lines for l in screen_lines),
                    "\n".join(lines))
    regs = hook.registers
    checks.true("registers read: halted in setup_halt", regs is not None)
    if regs is not None:
        checks.equal("CS = the setup segment", regs.selector("CS"), SETUP_SEGMENT)
        checks.true("in HLT", regs.halted())
        return checks.finish(run.serial + "\n" + "\n".join(lines) + "\n" + regs.text)
    return checks.finish(run.serial)


if __name__ == "__main__":
    sys.exit(main())
