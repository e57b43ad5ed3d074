"""What the boots through the 16-bit setup check: the firmware's own memory
map (read by GRUB), the sizes the BIOS gives for it, and the block the setup
handed over, byte for byte outside the header copy and the screen."""
import os
import re
import struct
import time
import zlib

import bootlib
from bootlib import number

GRUB_TYPES = {"available RAM": 1, "reserved RAM": 2, "ACPI reclaimable RAM": 3,
              "ACPI non-volatile storage RAM": 4, "faulty RAM": 5, "persistent RAM": 7}
MMAP_LINE = re.compile(r"base_addr = (0x[0-9a-f]+), length = (0x[0-9a-f]+), ([^\r\n]+?)\s*$", re.M)

PIC_MASKS = ("0xfb", "0xff")
EXT_MEM_CAP_KIB = 0xFC00
BELOW_16M_KIB = 0x3C00
SETUP_MESSAGE_DEBUG = "early console in setup code"


def parse_grub_mmap(serial):
    entries = []
    for m in MMAP_LINE.finditer(serial):
        kind = m.group(3)
        entries.append((int(m.group(1), 16), int(m.group(2), 16), GRUB_TYPES.get(kind, kind)))
    return entries


def firmware_map(work, memory):
    """The BIOS's E820 map for a guest with `memory`, as GRUB lists it."""
    iso = bootlib.make_grub_iso(os.path.join(work, "mmap"), None, "", before=["lsmmap", "halt"])
    run = bootlib.run_qemu(["-m", memory, "-cdrom", iso, "-boot", "d"],
                           os.path.join(work, "mmap_serial.txt"), timeout=60)
    return parse_grub_mmap(run.serial)


def reported_e820(report):
    entries = []
    for i in range(number(report.get("e820_count", "0"))):
        base, length, kind = (number(v) for v in report.get("e820_%d" % i, "0,0,0").split(","))
        entries.append((base, length, kind))
    return entries


def expected_sizes(mmap):
    """(ext_mem_kib, alt_mem_kib) for a map: the BIOS counts the usable RAM
    that starts at 1 MiB, E801 in 64 KiB blocks above 16 MiB, 88h capped."""
    top = 0x100000
    for base, length, kind in mmap:
        if base == 0x100000 and kind == 1:
            top = base + length
    ext = min((top - 0x100000) >> 10, EXT_MEM_CAP_KIB)
    if top >= 0x1000000:
        alt = BELOW_16M_KIB + ((top - 0x1000000) >> 16) * 64
    else:
        alt = (top - 0x100000) >> 10
    return ext, alt


def setup_symbol(setup_elf, name):
    return bootlib.elf_symbols(setup_elf)[name][0]


def block_address(setup_elf, segment):
    return segment * 16 + setup_symbol(setup_elf, "_ZN5setup11boot_paramsE")


def expected_block(report):
    """The block as the setup should have written it outside the header copy
    and screen_info: what the BIOS answered, zero everywhere else."""
    block = bytearray(4096)
    speedstep = [number(v) for v in report["speedstep_info"].split(",")]
    struct.pack_into("<4I", block, 0x60, *speedstep)
    block[0xA0:0xB0] = bytes.fromhex(report["system_config_table"])
    struct.pack_into("<I", block, 0x1E0, number(report["alt_mem_kib"]))
    block[0x1E8] = number(report["e820_count"])
    block[0x1EB] = number(report["keyboard_status"])
    for i, (base, length, kind) in enumerate(reported_e820(report)):
        struct.pack_into("<QQI", block, 0x2D0 + 20 * i, base, length, kind)
    return block


def check_block_bytes(checks, report):
    """Every byte outside the header copy and screen_info that no setup step
    writes reads 0 (through the kernel's checksums of the block areas)."""
    block = expected_block(report)
    for key in bootlib.KEPT_AREAS + bootlib.RANGES:
        first, last = (int(x, 16) for x in key.split("_")[1:3])
        want = zlib.crc32(bytes(block[first:last + 1]))
        got = number(report.get(key, "-1").split(",")[0])
        checks.equal(key + " holds only what the setup wrote", got, want)


# Header fields a loader writes (offset, width), as the kernel reports them.
LOADER_FIELDS = {"loader_type": (0x210, 1), "load_flags": (0x211, 1), "entry32_address": (0x214, 4),
                 "initrd_address": (0x218, 4), "initrd_size": (0x21C, 4), "heap_end_offset": (0x224, 2),
                 "cmdline_address": (0x228, 4), "video_request": (0x1FA, 2)}


def check_header_copy(checks, report, image_path, extra=None):
    """The block's header is the file's, with only the fields a loader
    writes changed (their values checked one by one elsewhere)."""
    with open(image_path, "rb") as f:
        want = bytearray(f.read()[0x1F1:0x268])
    fields = dict((k, (v, number(report[k]))) for k, v in LOADER_FIELDS.items())
    fields.update(extra or {})
    for (offset, width), value in fields.values():
        want[offset - 0x1F1:offset - 0x1F1 + width] = value.to_bytes(width, "little")
    got = bytes.fromhex(report.get("setup_header", ""))
    differ = ["%#x: %s, want %s" % (0x1F1 + i, got[i:i + 1].hex(), want[i:i + 1].hex())
              for i in range(len(want)) if got[i:i + 1] != want[i:i + 1]]
    checks.true("header copy, byte for byte", not differ, "; ".join(differ))


# What SeaBIOS 1.16.2 answers (measured): no shift or lock key on, E980h not
# supported (AH = 86h, the other registers as they were passed), and its
# configuration table (length word 8: model FCh, submodel 0, revision 1,
# feature bytes 74h 40h 0 0).
SEABIOS_KEYBOARD_STATUS = 0
SEABIOS_SPEEDSTEP = "0x8680,0x0,0x0,0x47534943"
SEABIOS_CONFIG_TABLE = "0800fc00017440000000000000000000"


def check_seabios_answers(checks, report):
    checks.equal("keyboard_status (INT 16h AH=02h)", number(report["keyboard_status"]), SEABIOS_KEYBOARD_STATUS)
    checks.equal("speedstep_info (INT 15h E980h)", report["speedstep_info"], SEABIOS_SPEEDSTEP)
    checks.equal("system_config_table (INT 15h C0h)", report["system_config_table"], SEABIOS_CONFIG_TABLE)


def check_setup_handover(checks, report, mmap, header):
    """The block from a boot through the setup: the header copy as the loader
    wrote it, the BIOS's answers, interrupts off and the PICs masked."""
    for key, want in header.items():
        checks.equal("header copy: " + key, number(report.get(key, "-1")), want)
    e820 = reported_e820(report)
    checks.true("firmware map read", len(mmap) > 0)
    checks.equal("E820 table = the firmware's map", e820, mmap)
    ext, alt = expected_sizes(mmap)
    checks.equal("ext_mem_kib (INT 15h 88h)", number(report["ext_mem_kib"]), ext)
    checks.equal("alt_mem_kib (INT 15h E801h)", number(report["alt_mem_kib"]), alt)
    table = bytes.fromhex(report["system_config_table"])
    length = min(struct.unpack_from("<H", table)[0], 16)
    checks.true("configuration table copied up to its length word", length > 0 and not any(table[length:]),
                report["system_config_table"])
    checks.equal("IF at the kernel", report["if"], "0x0")
    checks.equal("PIC masks (master, slave)", (report["pic_master_mask"], report["pic_slave_mask"]), PIC_MASKS)
    checks.equal("text screen recorded", (report["video_mode"], report["video_cols"], report["video_lines"]),
                 ("0x3", "0x50", "0x19"))
    check_seabios_answers(checks, report)
    check_block_bytes(checks, report)


def halt_hook(monitor_path, setup_elf, screen_path, poll=0.5, settle=1.0):
    """A run_qemu monitor hook: polls until the processor sits in the
    setup's setup_halt (a loaded machine may take a while), waits `settle`
    seconds more, saves the text screen to `screen_path` and keeps the
    registers in hook.registers."""
    start, size = bootlib.elf_symbols(setup_elf)["setup_halt"]
    began = time.monotonic()

    def hook(proc):
        if time.monotonic() - began < hook.next_look:
            return False
        hook.next_look += poll
        monitor = bootlib.Monitor(monitor_path)
        regs = bootlib.Registers(monitor.command("info registers"))
        # With interrupts on, the halt loop wakes for the timer: a look
        # may find the BIOS's handler running instead.
        in_halt = regs.halted() and start <= regs["EIP"] < start + max(size, 1)
        if hook.seen is None and in_halt:
            hook.seen = time.monotonic()
        done = in_halt and hook.seen is not None and time.monotonic() - hook.seen >= settle
        if done:
            monitor.command("pmemsave 0xb8000 4000 \"%s\"" % screen_path)
            hook.registers = regs
        monitor.close()
        return done
    hook.registers = None
    hook.seen = None
    hook.next_look = poll
    return hook


def screen_lines(path, columns=80, rows=25):
    """The text screen saved by halt_hook, row by row without trailing blanks."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    return [bytes(data[2 * r * columns:2 * (r + 1) * columns:2]).decode("latin-1").rstrip()
            for r in range(rows) if 2 * (r + 1) * columns <= len(data)]
