#!/usr/bin/env python3
"""A damaged gzip member stops the decompressor with its message and a halt;
the kernel never runs. Damage the inflater rejects, a member cut short, and a
changed literal that inflates to a kernel of the right length (only the
trailer tells), under the project's loader and under real starters.

  damaged_image_test.py --list
  damaged_image_test.py --case NAME --image ... --loader ... --pm-elf ... --work DIR
"""
import os
import struct
import sys
import zlib

import bootlib
import efilib

SETTLE_SECONDS = 1.0
LOAD_ADDRESS = 0x100000

# name: (starter, damage). Every BIOS starter here puts the protected-mode
# part at 1 MiB; the EFI ones place it themselves.
CASES = {
    "flipped": ("loader", "rejected"),
    "truncated": ("loader", "truncated"),
    "literal_loader": ("loader", "literal"),
    "literal_kernel": ("kernel", "literal"),
    "literal_grub16": ("grub16", "literal"),
    "literal_ovmf": ("ovmf_kernel", "literal"),
    "literal_grub_handover64": ("grub_efi", "literal"),
}
MESSAGES = {"rejected": "uncompression error", "truncated": "read error", "literal": "uncompression error"}
BIOS_STARTERS = ("loader", "kernel", "grub16")


def flip_byte_inflater_rejects(image):
    """A copy of the image with one byte of the member flipped where zlib's
    inflater (the decompressor's) reports a data error."""
    data = bytearray(image.data)
    stream_start = image.member_start + 10
    for position in range(stream_start + 2, stream_start + 4096):
        data[position] ^= 0xFF
        stream = bytes(data[stream_start:image.member_start + image.packed_length])
        try:
            zlib.decompressobj(-15).decompress(stream)
        except zlib.error:
            return data, position
        data[position] ^= 0xFF
    raise RuntimeError("no byte found whose flip the inflater rejects")


# A reader of the DEFLATE stream (RFC 1951), only as far as it takes to find
# where a literal's code lies.
LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115,
               131, 163, 195, 227, 258]
LENGTH_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DISTANCE_EXTRA = [0, 0, 0, 0] + [k // 2 for k in range(2, 28)]
CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


class Bits:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def read(self, n):
        v = 0
        for k in range(n):
            v |= (self.data[self.pos >> 3] >> (self.pos & 7) & 1) << k
            self.pos += 1
        return v


def canonical(lengths):
    """{(length, code): symbol} of a canonical Huffman code."""
    table, code = {}, 0
    for n in range(1, 16):
        for symbol, length in enumerate(lengths):
            if length == n:
                table[(n, code)] = symbol
                code += 1
        code <<= 1
    return table


def decode(bits, table):
    """The next symbol, its code (length, bits) and the stream position of its last bit."""
    code = n = 0
    while True:
        code = code << 1 | bits.read(1)
        n += 1
        if (n, code) in table:
            return table[(n, code)], n, code, bits.pos - 1


def dynamic_tables(bits):
    hlit, hdist, hclen = bits.read(5) + 257, bits.read(5) + 1, bits.read(4) + 4
    code_lengths = [0] * 19
    for k in range(hclen):
        code_lengths[CODE_LENGTH_ORDER[k]] = bits.read(3)
    table = canonical(code_lengths)
    lengths = []
    while len(lengths) < hlit + hdist:
        symbol = decode(bits, table)[0]
        if symbol < 16:
            lengths.append(symbol)
        elif symbol == 16:
            lengths += [lengths[-1]] * (3 + bits.read(2))
        elif symbol == 17:
            lengths += [0] * (3 + bits.read(3))
        else:
            lengths += [0] * (11 + bits.read(7))
    return canonical(lengths[:hlit]), canonical(lengths[hlit:])


def find_literal(stream, wanted):
    """(stream bit, output offset) of the first Huffman-coded literal at an
    output offset that `wanted` accepts whose code, its last bit flipped, is
    the code of another literal: flipping that bit changes the byte and
    nothing else about the stream."""
    bits, out = Bits(stream), 0
    while True:
        final, kind = bits.read(1), bits.read(2)
        if kind == 0:
            bits.pos = (bits.pos + 7) & ~7
            length = bits.read(16)
            bits.pos += 16 + 8 * length
            out += length
        else:
            if kind == 1:
                literals, distances = canonical([8] * 144 + [9] * 112 + [7] * 24 + [8] * 8), canonical([5] * 30)
            else:
                literals, distances = dynamic_tables(bits)
            while True:
                symbol, n, code, last = decode(bits, literals)
                if symbol < 256:
                    if wanted(out) and literals.get((n, code ^ 1), 256) < 256:
                        return last, out
                    out += 1
                elif symbol == 256:
                    break
                else:
                    out += LENGTH_BASE[symbol - 257] + bits.read(LENGTH_EXTRA[symbol - 257])
                    bits.read(DISTANCE_EXTRA[decode(bits, distances)[0]])
        if final:
            raise RuntimeError("no literal to change found")


def change_one_literal(image):
    """A copy of the image with one literal of its member changed, in the
    kernel's read-only data (checksummed, never run): the stream still
    decodes, ends where it ended and inflates to as many bytes, so only the
    trailer's CRC-32 tells. Returns the image, the file offset changed and
    the kernel offset whose byte differs."""
    start, end = image.member_start + 10, image.member_start + image.packed_length
    stream = image.data[start:end]
    inflater = zlib.decompressobj(-15)
    kernel = inflater.decompress(stream)
    rodata_offset, _, rodata_size, _ = bootlib.load_segments(kernel)[1]
    bit, offset = find_literal(stream, lambda at: rodata_offset <= at < rodata_offset + rodata_size)
    data = bytearray(image.data)
    data[start + (bit >> 3)] ^= 1 << (bit & 7)
    damaged = zlib.decompressobj(-15)
    changed = damaged.decompress(bytes(data[start:end]))
    if not (damaged.eof and damaged.unused_data == inflater.unused_data and len(changed) == len(kernel)
            and changed[offset] != kernel[offset] and changed[:offset] == kernel[:offset]):
        raise RuntimeError("the changed literal does not inflate as it should")
    return data, start + (bit >> 3), offset


def starter_args(starter, work, image_path, a):
    cmdline = bootlib.SERIAL_OPTION
    if starter == "loader":
        return bootlib.loader_args(a.loader, image_path, "L=%#x entry=32" % LOAD_ADDRESS, cmdline)
    if starter == "kernel":
        return ["-m", "256M", "-kernel", image_path, "-append", cmdline]
    if starter == "grub16":
        return ["-m", "256M", "-cdrom", bootlib.make_grub_iso(work, image_path, cmdline, loader="16"), "-boot", "d"]
    firmware = efilib.firmware_args(64, work)
    if starter == "ovmf_kernel":
        return firmware + ["-kernel", image_path, "-append", cmdline]
    return firmware + ["-cdrom", efilib.make_grub_efi_iso(work, "x86_64-efi", image_path, "efi", cmdline)]


def main():
    parser = bootlib.case_parser(CASES)
    parser.add_argument("--truncated-image", help="image whose member was cut short")
    parser.add_argument("--truncated-pm-elf", help="that image's protected-mode program")
    bootlib.common_options(parser)
    a = parser.parse_args()
    starter, damage = CASES[a.case]
    os.makedirs(a.work, exist_ok=True)
    if damage == "truncated":
        image_path = a.truncated_image
        a.pm_elf = a.truncated_pm_elf
    else:
        if damage == "rejected":
            damaged, position = flip_byte_inflater_rejects(bootlib.Image(a.image))
        else:
            damaged, position, offset = change_one_literal(bootlib.Image(a.image))
            print("kernel byte changed at offset %#x" % offset)
        image_path = os.path.join(a.work, "damaged.img")
        with open(image_path, "wb") as f:
            f.write(damaged)
        print("flipped file offset %#x" % position)
    message = MESSAGES[damage]

    image = bootlib.Image(image_path)
    serial = os.path.join(a.work, "serial.txt")
    with bootlib.MonitorSocket() as sock:
        hook = bootlib.read_registers_when(sock.path, serial, "System halted", SETTLE_SECONDS)
        run = bootlib.run_qemu(starter_args(starter, a.work, image_path, a) + sock.qemu_args(), serial,
                               timeout=90, monitor=hook)
    checks = bootlib.Checks("damaged image " + a.case)
    checks.true("decompression started", "Decompressing Vemor... " in run.serial)
    checks.true('"%s" reported in the halt form' % message, bootlib.halt_message(message).search(run.serial))
    checks.true("still halted when stopped (no reset, no exit)", run.status is None,
                "QEMU exited with %s" % run.status)
    run.check_not_timed_out(checks)
    if starter in BIOS_STARTERS:
        # The decompressor halts in the moved copy of the image.
        # The gap the head was built with: a cut member's own trailer is gone.
        target = image.output_address(LOAD_ADDRESS) + bootlib.elf_symbols(a.pm_elf)["head_target_gap"][0]
        bootlib.check_halted_in(checks, hook.registers, "the moved image at T", target, image.pm_length)
    else:
        checks.true("registers read", hook.registers is not None)
        checks.true("in HLT", hook.registers is not None and hook.registers.halted())
    checks.true("the kernel never ran", "test-kernel" not in run.serial and "Booting the kernel" not in run.serial)
    if hook.registers is not None:
        return checks.finish(run.serial + "\n" + hook.registers.text)
    return checks.finish(run.serial)


if __name__ == "__main__":
    sys.exit(main())
