#!/usr/bin/env python3
"""The minimal kernel's entry on its own, without the boot image: a bare
image whose 64-bit entry jumps to the kernel's segments placed at a chosen
offset, started by the test loader. At a 2 MiB-aligned address the kernel
installs its own tables and halts in kernel_main; at any other address it
halts at once, touching nothing."""
import os
import struct
import sys

import bootlib

SETTLE_SECONDS = 1.0
LOAD_ADDRESS = 0x1000000

# name: offset of the kernel from the load address
CASES = {
    "aligned": 0x200000,
    "misaligned": 0x201000,
}


def bare_image(elf_path, kernel_offset):
    """Boot sector and header enough for the loader, then a protected-mode
    part whose offset 0x200 jumps to the kernel's flattened segments."""
    with open(elf_path, "rb") as f:
        elf = f.read()
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phnum, = struct.unpack_from("<H", elf, 0x38)
    part = bytearray(kernel_offset)
    part[0] = 0xF4                                       # start32: hlt
    struct.pack_into("<Bi", part, 0x200, 0xE9, kernel_offset - (0x200 + 5))   # start64: jmp rel32
    for i in range(phnum):
        p_type, _, offset, _, paddr, filesz, _, _ = struct.unpack_from("<IIQQQQQQ", elf, phoff + 56 * i)
        if p_type != 1:
            continue
        dest = kernel_offset + paddr - bootlib.KERNEL_LINK_BASE
        if len(part) < dest + filesz:
            part.extend(bytes(dest + filesz - len(part)))
        part[dest:dest + filesz] = elf[offset:offset + filesz]
    part.extend(bytes(-len(part) % 16))
    head = bytearray(1024)
    head[0x1F1] = 1
    struct.pack_into("<I", head, 0x1F4, len(part) // 16)
    struct.pack_into("<H", head, 0x1FE, 0xAA55)
    head[0x202:0x206] = b"HdrS"
    struct.pack_into("<I", head, 0x230, 0x200000)
    return bytes(head + part)


def main():
    parser = bootlib.case_parser(CASES)
    parser.add_argument("--kernel-elf", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--work", required=True)
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    kernel_offset = CASES[a.case]
    image = os.path.join(a.work, "bare.img")
    with open(image, "wb") as f:
        f.write(bare_image(a.kernel_elf, kernel_offset))
    serial = os.path.join(a.work, "serial.txt")
    args = bootlib.loader_args(a.loader, image, "L=%#x entry=64" % LOAD_ADDRESS, "")
    with bootlib.MonitorSocket() as sock:
        hook = bootlib.read_registers_when(sock.path, serial, "loader: entering", SETTLE_SECONDS)
        run = bootlib.run_qemu(args + sock.qemu_args(), serial, timeout=30, monitor=hook)
    checks = bootlib.Checks("kernel entry " + a.case)
    checks.true("still running when stopped", run.status is None, "QEMU exited with %s" % run.status)
    run.check_not_timed_out(checks)
    regs = hook.registers
    checks.true("registers read", regs is not None)
    if regs is None:
        return checks.finish(run.serial)
    run_address = LOAD_ADDRESS + kernel_offset
    if run_address % 0x200000 == 0:
        bootlib.check_default_kernel_settled(checks, regs, a.kernel_elf, run_address)
    else:
        start, size = bootlib.elf_symbols(a.kernel_elf)["startup_64"]
        entry = start - bootlib.KERNEL_LINK_BASE + run_address
        checks.true("halted inside startup_64", entry <= regs["RIP"] < entry + size, hex(regs["RIP"]))
        checks.true("in HLT", regs.halted())
        checks.equal("still on the loader's 64-bit code selector", regs.selector("CS"), 0x20)
        given = bootlib.parse_lines(run.serial, "loader.")
        checks.equal("still on the loader's page tables", regs["CR3"], bootlib.number(given.get("page_tables", "-1")))
    return checks.finish(run.serial + "\n" + regs.text)


if __name__ == "__main__":
    sys.exit(main())
