"""Helpers of the boots under UEFI firmware: the firmware files, FAT volumes
and GRUB EFI ISOs, and the checks of what the EFI stub hands over (memory
map, E820 table, frame buffer, setup_data chain)."""
import os
import shutil
import struct
import subprocess
import zlib

import bootlib
from bootlib import number

OVMF64 = "/usr/share/ovmf/OVMF.fd"
OVMF32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"

EFI_FB_KIND = 0x70
ALT_MEM_KIB = 0x8000
EFI_DESCRIPTOR_MIN = 40
SETUP_DATA_PCI_ROM = 3
FIRMWARE_CODE64_SELECTOR = 0x38
EFI_GDT_LIMIT = 0x7FF

# UEFI memory type -> E820 type; above 14 none.
E820_OF_EFI = {0: 2, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2, 7: 1, 8: 5, 9: 3, 10: 4, 11: 2, 12: 2, 13: 2, 14: 7}


def firmware_args(width, work, memory="512M"):
    """QEMU arguments for 64-bit OVMF (one file) or 32-bit OVMF (code, a
    private copy of the variables, and the machine it needs)."""
    if width == 64:
        return ["-machine", "q35", "-bios", OVMF64, "-m", memory]
    vars_copy = os.path.join(work, "ovmf32_vars.fd")
    shutil.copy(OVMF32_VARS, vars_copy)
    return ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF32_CODE,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy, "-m", memory]


def fat_volume_args(directory):
    """A FAT volume made by QEMU from a directory; the shell runs its startup.nsh."""
    return ["-drive", "file=fat:rw:%s,format=raw,media=disk" % directory]


def write_startup_script(directory, command):
    with open(os.path.join(directory, "startup.nsh"), "w") as f:
        f.write("fs0:\r\n%s\r\n" % command)


def make_grub_efi_iso(work, platform, image_path, loader, cmdline, initrd_path=None):
    """A GRUB ISO for the given EFI platform (x86_64-efi, i386-efi) whose one
    entry loads the image with the load command of `loader` ("plain" or
    "efi", see bootlib.grub_load_commands).
    GRUB stays on the firmware console, which already writes to COM1."""
    root = os.path.join(work, "iso_root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "boot", "grub"))
    shutil.copy(image_path, os.path.join(root, "boot", "test.img"))
    load, initrd_command = bootlib.grub_load_commands(platform, loader)
    lines = ["set timeout=0", "menuentry test {", "  %s /boot/test.img %s" % (load, cmdline)]
    if initrd_path:
        shutil.copy(initrd_path, os.path.join(root, "boot", "initrd.bin"))
        lines.append("  %s /boot/initrd.bin" % initrd_command)
    lines.append("}")
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
        f.write("\n".join(lines) + "\n")
    iso = os.path.join(work, "grub-%s.iso" % platform)
    subprocess.run(["grub-mkrescue", "-d", "/usr/lib/grub/" + platform, "-o", iso, root],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return iso


def make_option_rom(path, vendor, device, size=8192, seed=11):
    """A PCI option ROM image (x86 code type, so the firmware keeps it but
    runs nothing) of `size` bytes, a power of two; returns its bytes."""
    body = bytearray(size)
    state = seed
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        body[i] = state >> 24
    body[0:2] = b"\x55\xaa"
    body[2] = size // 512
    struct.pack_into("<H", body, 0x18, 0x1C)
    # Signature, vendor, device, device list, length, revision, class code,
    # image length, revision level, code type (x86), last-image indicator.
    pcir = struct.pack("<4sHHHHB3sHHBBH", b"PCIR", vendor, device, 0, 0x18, 0, b"\x00\x00\x02",
                       size // 512, 1, 0, 0x80, 0)
    body[0x1C:0x1C + len(pcir)] = pcir
    with open(path, "wb") as f:
        f.write(body)
    return bytes(body)


def indexed(report, key):
    """Values of key_0, key_1, ... as lists of numbers, in index order."""
    out = []
    while "%s_%d" % (key, len(out)) in report:
        out.append([number(v) for v in report["%s_%d" % (key, len(out))].split(",")])
    return out


def e820_from_efi_map(descriptors):
    """The E820 ranges the stub must make: descriptors in map order, types
    converted, a range merged into the one written last when it has the
    same type and begins where that one ends."""
    ranges = []
    for kind, start, pages in descriptors:
        if kind not in E820_OF_EFI:
            continue
        t = E820_OF_EFI[kind]
        if ranges and ranges[-1][2] == t and ranges[-1][0] + ranges[-1][1] == start:
            ranges[-1][1] += pages * 4096
        else:
            ranges.append([start, pages * 4096, t])
    return ranges


def check_efi_handover(checks, report, width):
    """efi_handoff, the memory map, the E820 table made from it, alt_mem_kib
    and the GOP frame buffer, on any path through the EFI stub."""
    checks.equal("efi_signature", report.get("efi_signature"), "EL64" if width == 64 else "EL32")
    desc_size = number(report.get("efi_desc_size", "0"))
    map_size = number(report.get("efi_map_size", "0"))
    checks.true("descriptor size at least 40 and 8-aligned", desc_size >= EFI_DESCRIPTOR_MIN and desc_size % 8 == 0,
                hex(desc_size))
    checks.equal("descriptor version", number(report.get("efi_desc_version", "0")), 1)
    checks.true("memory map address", number(report.get("efi_map", "0")) != 0)
    checks.true("system table address", number(report.get("efi_systab", "0")) != 0)
    if width == 32:
        checks.true("32-bit firmware: system table and map below 4 GiB",
                    number(report["efi_systab"]) >> 32 == 0 and number(report["efi_map"]) >> 32 == 0)
    descriptors = indexed(report, "efi_desc")
    if desc_size:
        checks.equal("descriptors reported = map size / descriptor size", len(descriptors), map_size // desc_size)
    checks.true("map has descriptors", len(descriptors) > 0)
    want = e820_from_efi_map(descriptors)
    got = indexed(report, "e820")
    checks.equal("e820_count", number(report.get("e820_count", "0")), min(len(want), 128))
    checks.equal("E820 table from the EFI map", got, want[:128])
    checks.equal("alt_mem_kib", number(report.get("alt_mem_kib", "0")), ALT_MEM_KIB)

    fb = [number(v) for v in report.get("fb", "0,0,0,0,0,0,0,0,0").split(",")]
    kind, width_px, height, depth, base, size, line, pages, caps = fb
    checks.equal("display_kind (EFI frame buffer)", kind, EFI_FB_KIND)
    checks.true("frame buffer resolution", width_px > 0 and height > 0, "%dx%d" % (width_px, height))
    checks.equal("fb_depth", depth, 32)
    checks.equal("fb_line_length = 4 bytes per pixel", line, width_px * 4)
    checks.equal("fb_size = line length * height", size, line * height)
    checks.equal("fb_pages", pages, 1)
    checks.equal("fb_capabilities", caps, 1)
    # The firmware's pixel format on QEMU's display: blue, green, red, reserved.
    checks.equal("fb colour fields", report.get("fb_colours"), "0x8,0x10,0x8,0x8,0x8,0x0,0x8,0x18")
    vga_bar = number(report.get("vga_bar0", "0"))
    checks.true("the display device's BAR0 as the kernel reads it", vga_bar != 0)
    checks.equal("fb_base = the display's frame buffer BAR", base, vga_bar)


def check_setup_data(checks, report, roms):
    """The setup_data chain: `roms` maps (vendor, device) to the ROM bytes
    that must arrive whole in a pci_rom_image record."""
    records = indexed(report, "setup_data")
    found = {}
    for i, rec in enumerate(records):
        rom = report.get("pci_rom_%d" % i)
        if rec[1] == SETUP_DATA_PCI_ROM and rom:
            vendor, device, length, crc = (number(v) for v in rom.split(","))
            found[(vendor, device)] = (length, crc, rec[2])
    for (vendor, device), data in roms.items():
        got = found.get((vendor, device))
        checks.true("pci_rom_image record of %04x:%04x" % (vendor, device), got is not None, repr(found))
        if got:
            checks.equal("ROM length of %04x:%04x" % (vendor, device), got[0], len(data))
            checks.equal("ROM bytes of %04x:%04x" % (vendor, device), got[1], zlib.crc32(data))
            checks.equal("record length = ROM + 48", got[2], len(data) + 48)
    return records


def check_boot_page_tables(checks, report, image, pm_elf, output):
    """After 32-bit firmware: the kernel runs on the head's identity map,
    built where the image that was run keeps its page tables (at its T), not
    on the tables start32 made while the firmware still owned that memory."""
    tables = output + image.target_gap() + bootlib.elf_symbols(pm_elf)["boot_page_tables"][0]
    checks.equal("CR3 = boot_page_tables of the moved image", number(report["cr3"]), tables)

    def entry(key):
        return number(report[key]) & ~bootlib.PTE_ACCESSED_DIRTY

    checks.equal("PML4[0]", entry("pml4_0"), tables + 0x1000 | 0x007)
    for i in range(4):
        checks.equal("PDPT[%d]" % i, entry("pdpt_%d" % i), tables + 0x2000 + i * 0x1000 | 0x007)
    for n in (0, 1, 2047):
        checks.equal("PD[%d]" % n, entry("pd_%d" % n), n * 0x200000 | 0x183)
