"""Helpers shared by the end-to-end boots: running QEMU under a time bound,
reading the test kernel's report, and the values expected from the image
file and the kernel ELF."""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

QEMU = os.environ.get("QEMU", "qemu-system-x86_64")
COMMON_ARGS = ["-accel", "tcg", "-nic", "none", "-display", "none", "-no-reboot",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]

# The test kernel ends QEMU with debug-exit value 0x10, the loader on its own
# failures with 0x20.
KERNEL_EXIT_STATUS = (0x10 << 1) | 1
LOADER_FAILURE_STATUS = (0x20 << 1) | 1

KERNEL_LINK_BASE = 0x1000000
HEAP_SIZE = 0x8000
BOOT_STACK_SIZE = 0x4000
SERIAL_OPTION = "earlyprintk=serial,ttyS0,115200"

TRANSCRIPT = re.compile(
    r"early console in decompress_kernel\r?\n"
    r"\r?\nDecompressing Vemor\.\.\. "
    r"Parsing ELF\.\.\. "
    r"done\.\r?\nBooting the kernel\.\r?\n")

RANGES = ("range_0c0_1bf", "range_1eb_1f0", "range_268_28f", "range_cd0_cff", "range_eec_fff")
# Block areas that must reach the kernel unchanged (tests/kernel/block_areas.h).
KEPT_AREAS = ("kept_040_0bf", "kept_1c0_1e3", "kept_1e8_1ea", "kept_290_ccf", "kept_d00_eeb")

# Selectors the kernel is entered with: the head's 64-bit code after start32,
# the test loader's own 64-bit code after its jump to start64.
HEAD_CODE64_SELECTOR = 0x10
LOADER_CODE64_SELECTOR = 0x20


def halt_message(message):
    """The decompressor's failure form, on a serial line that may add CRs."""
    return re.compile(r"\r?\n\r?\n" + re.escape(message) + r"\r?\n\r?\n -- System halted")


class Run:
    def __init__(self, status, serial, timed_out):
        self.status = status        # QEMU's exit status; None when we stopped it
        self.serial = serial
        self.timed_out = timed_out  # stopped by the time bound, not by an end we wait for

    def check_not_timed_out(self, checks):
        checks.true("run ended before its time bound", not self.timed_out)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


def run_qemu(args, serial_path, timeout, stop_after=None, settle=0.0, monitor=None):
    """Runs QEMU until it exits, `timeout` seconds pass, or `settle` seconds
    after the serial output first contains `stop_after`. `monitor`, when
    given, is called with the running process before it is stopped."""
    if os.path.exists(serial_path):
        os.remove(serial_path)
    cmd = [QEMU] + COMMON_ARGS + ["-serial", "file:" + serial_path] + args
    if "-monitor" not in args:
        cmd += ["-monitor", "none"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    start = time.monotonic()
    deadline = start + timeout
    seen_at = None
    timed_out = False
    try:
        while proc.poll() is None:
            now = time.monotonic()
            if stop_after is not None and seen_at is None and stop_after in read_text(serial_path):
                seen_at = now
            if seen_at is not None and now - seen_at >= settle:
                break
            if now >= deadline:
                timed_out = True
                break
            if monitor is not None and monitor(proc):
                break
            time.sleep(0.05)
    finally:
        status = proc.poll()
        if status is None:
            proc.kill()
            proc.wait()
    output = proc.stdout.read().decode("latin-1", "replace")
    if output.strip():
        print("qemu said:", output.strip())
    return Run(status, read_text(serial_path), timed_out)


def parse_report(serial, begin="test-kernel report begin", end="test-kernel report end"):
    """The kernel's key=value lines as a dict, or None when it never finished."""
    m = re.search(re.escape(begin) + r"\r?\n(.*?)" + re.escape(end), serial, re.S)
    if not m:
        return None
    return parse_lines(m.group(1))


def parse_lines(text, prefix=""):
    values = {}
    for line in text.splitlines():
        line = line.rstrip("\r")
        if "=" not in line or not line.startswith(prefix):
            continue
        key, value = line[len(prefix):].split("=", 1)
        values[key] = value
    return values


def number(text):
    return int(text, 0)


class Image:
    """The facts of a boot image file that the checks need."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        self.setup_sector_count = d[0x1F1]
        self.kernel_size_paras, = struct.unpack_from("<I", d, 0x1F4)
        self.load_flags = d[0x211]
        self.kernel_alignment, = struct.unpack_from("<I", d, 0x230)
        self.packed_offset, self.packed_length = struct.unpack_from("<II", d, 0x248)
        self.pm_start = (self.setup_sector_count + 1) * 512
        self.pm_length = self.kernel_size_paras * 16
        self.member_start = self.pm_start + self.packed_offset
        member = d[self.member_start:self.member_start + self.packed_length]
        self.inflated_size, = struct.unpack_from("<I", member, len(member) - 4)

    def target_gap(self):
        gap = self.inflated_size - self.packed_length + self.inflated_size // 4096 + 0x10000
        return (max(gap, 0) + 0xFFF) & ~0xFFF

    def output_address(self, load, alignment=None):
        a = alignment or self.kernel_alignment
        return max((load + a - 1) & ~(a - 1), KERNEL_LINK_BASE)

    def boot_stack_top(self, target):
        return target + self.pm_length + HEAP_SIZE + BOOT_STACK_SIZE


def load_segments(elf):
    """(file offset, physical address, file size, memory size) of each
    PT_LOAD of an ELF64 image."""
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phnum, = struct.unpack_from("<H", elf, 0x38)
    segments = []
    for i in range(phnum):
        p_type, _, offset, _, paddr, filesz, memsz, _ = struct.unpack_from("<IIQQQQQQ", elf, phoff + 56 * i)
        if p_type == 1:
            segments.append((offset, paddr, filesz, memsz))
    return segments


def kernel_segments(elf_path):
    """(destination offset, file size, CRC-32 of the file bytes, memory size)
    of each PT_LOAD of the kernel ELF."""
    with open(elf_path, "rb") as f:
        elf = f.read()
    return [(paddr - KERNEL_LINK_BASE, filesz, zlib.crc32(elf[offset:offset + filesz]), memsz)
            for offset, paddr, filesz, memsz in load_segments(elf)]


def kernel_file_bytes(elf_path, dest, length):
    """The ELF file's bytes that a PT_LOAD places at destination offset
    `dest` (from the output address)."""
    with open(elf_path, "rb") as f:
        elf = f.read()
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phnum, = struct.unpack_from("<H", elf, 0x38)
    for i in range(phnum):
        p_type, _, offset, _, paddr, filesz, _, _ = struct.unpack_from("<IIQQQQQQ", elf, phoff + 56 * i)
        start = paddr - KERNEL_LINK_BASE
        if p_type == 1 and start <= dest and dest + length <= start + filesz:
            return elf[offset + dest - start:offset + dest - start + length]
    return b""


def make_initrd(path, size=300 * 1024, seed=7):
    """A deterministic initial RAM disk; returns its CRC-32."""
    state = seed
    out = bytearray(size)
    for i in range(0, size, 4):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i:i + 4] = struct.pack("<I", state)[:size - i]
    with open(path, "wb") as f:
        f.write(out)
    return zlib.crc32(out)


GRUB_LOADERS = ("plain", "16", "efi")


def grub_load_commands(platform, loader):
    """GRUB's (load, initrd) commands of one kind, read from its own command
    list: "plain" (the 32-bit entry), "16" (the 16-bit setup) or "efi" (the
    EFI hand-over). Each initrd command, named "initrd" and the kind's
    suffix, comes from the module of the same name as its load command."""
    initrd = "initrd" + ("" if loader == "plain" else loader)
    commands = {}
    with open("/usr/lib/grub/%s/command.lst" % platform) as f:
        for line in f:
            name, _, module = line.strip().partition(": ")
            commands[name.lstrip("*")] = module
    load = commands.get(initrd)
    if load is None or commands.get(load) != load:
        raise RuntimeError("GRUB for %s has no %s load command" % (platform, loader))
    return load, initrd


def make_grub_iso(work, image_path, cmdline, initrd_path=None, name="test.img", loader="plain", before=()):
    """A BIOS GRUB ISO whose single entry loads the image with the load
    command of `loader` (see grub_load_commands; "16" runs the setup), on a
    serial terminal; `before` are GRUB commands run first in the entry."""
    root = os.path.join(work, "iso_root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "boot", "grub"))
    if image_path:
        shutil.copy(image_path, os.path.join(root, "boot", name))
    load, initrd = grub_load_commands("i386-pc", loader)
    lines = ["serial --unit=0 --speed=115200", "terminal_input serial", "terminal_output serial",
             "set timeout=0", "menuentry test {"] + ["  " + c for c in before]
    if image_path:
        lines.append("  %s /boot/%s %s" % (load, name, cmdline))
    if initrd_path:
        shutil.copy(initrd_path, os.path.join(root, "boot", "initrd.bin"))
        lines.append("  %s /boot/initrd.bin" % initrd)
    lines.append("}")
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
        f.write("\n".join(lines) + "\n")
    iso = os.path.join(work, "grub.iso")
    subprocess.run(["grub-mkrescue", "-d", "/usr/lib/grub/i386-pc", "-o", iso, root],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return iso


class MonitorSocket:
    """A path for QEMU's monitor socket in a short private directory: paths
    under a deep build tree can pass the 108-byte limit of unix sockets."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="e2e", dir="/tmp")
        self.path = os.path.join(self.dir, "m.sock")
        return self

    def qemu_args(self):
        return ["-monitor", "unix:%s,server,nowait" % self.path]

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


class Monitor:
    """QEMU's human monitor on a unix socket."""

    def __init__(self, path, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self._read_prompt()

    def _read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode("latin-1")

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return self._read_prompt()

    def close(self):
        self.sock.close()


class Checks:
    """Collects failed expectations so a run reports all of them at once."""

    def __init__(self, name):
        self.name = name
        self.failures = []

    def equal(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %s, want %s" % (what, fmt(got), fmt(want)))

    def true(self, what, condition, detail=""):
        if not condition:
            self.failures.append(what + (": " + detail if detail else ""))

    def finish(self, serial=""):
        if self.failures:
            print("FAIL %s" % self.name)
            for f in self.failures:
                print("  " + f)
            if serial:
                print("---- serial output ----")
                print(serial[-6000:])
            return 1
        print("ok %s" % self.name)
        return 0


def fmt(value):
    return hex(value) if isinstance(value, int) and not isinstance(value, bool) else repr(value)


def check_kernel_image(checks, report, elf_path):
    """The kernel's segments arrived whole at their places and its .bss was
    cleared. Its scratch segment (written before its checksums are taken)
    is left out."""
    segments = kernel_segments(elf_path)
    by_dest = {s[0]: s for s in segments if s[1] > 0}
    scratch_dest, scratch_size = (number(v) for v in report.get("scratch", "-1,0").split(","))
    checks.true("scratch segment is one of the file segments", by_dest.get(scratch_dest, (0, -1))[1] == scratch_size)
    reported = {scratch_dest}
    for key in sorted(k for k in report if k.startswith("segment")):
        dest, size, crc = (number(v) for v in report[key].split(","))
        reported.add(dest)
        want = by_dest.get(dest)
        checks.true(key + " at a segment's destination", want is not None, hex(dest))
        if want is None:
            continue
        checks.equal(key + " size", size, want[1])
        checks.equal(key + " checksum", crc, want[2])
    checks.equal("file segments reported", sorted(reported), sorted(by_dest))
    # The pattern that opens the scratch segment shows where that segment went.
    dest, size, crc = (number(v) for v in report.get("scratch_pattern", "-1,0,0").split(","))
    checks.equal("scratch pattern at the start of the scratch segment", dest, scratch_dest)
    checks.true("scratch pattern not empty", size > 0)
    checks.equal("scratch pattern checksum (as in the ELF file)", crc,
                 zlib.crc32(kernel_file_bytes(elf_path, dest, size)))
    last = segments[-1]
    bss_off, bss_size = (number(v) for v in report.get("bss", "0,0").split(","))
    checks.equal("bss starts where the last segment's file data ends", bss_off, last[0] + last[1])
    checks.equal("bss ends with the last segment's memory", bss_off + bss_size, last[0] + last[3])
    checks.equal("bss reads as zero after the kernel cleared it", report.get("bss_zero"), "0x1")


def check_handover(checks, report, image, output, block):
    """Registers at the jump to the kernel, as the head hands over."""
    target = output + image.target_gap()
    checks.equal("run address (output address)", number(report["run_address"]), output)
    checks.equal("RAX = entry", number(report["rax"]), output)
    checks.equal("RBP = output address", number(report["rbp"]), output)
    checks.equal("RBX = target address", number(report["rbx"]), target)
    checks.equal("RSP = moved image's boot stack top", number(report["rsp"]), image.boot_stack_top(target))
    if block is not None:
        checks.equal("RSI = boot_params", number(report["rsi"]), block)
    checks.equal("IF", report["if"], "0x0")
    checks.equal("DF", report["df"], "0x0")
    for seg in ("ds", "es", "ss", "fs", "gs"):
        checks.equal(seg.upper() + " null", report[seg], "0x0")


def check_entry_path(checks, report, given, entry_bits):
    """The loader entered where the scenario says, and the kernel arrived
    on that path's code selector."""
    checks.equal("loader's entry", number(given.get("entry", "0")), entry_bits)
    want = HEAD_CODE64_SELECTOR if entry_bits == 32 else LOADER_CODE64_SELECTOR
    checks.equal("CS at the kernel's entry", number(report["cs"]), want)


def check_kept_areas(checks, report, given):
    for key in KEPT_AREAS:
        checks.true("loader reported " + key, key in given)
        checks.equal(key + " reached the kernel unchanged", report.get(key), given.get(key, "missing"))


# What start32 leaves: exactly PG and PE in CR0 (QEMU keeps ET set itself).
CR0_AFTER_START32 = (0x80000001, 0x80000011)
CR4_PAE = 1 << 5
EFER_LME_LMA = (1 << 8) | (1 << 10)
HEAD_GDT_LIMIT = 0x2F
HEAD_TSS_SELECTOR = 0x20
PTE_ACCESSED_DIRTY = 0x60
START32_CALL_WITHIN = 0x40


def check_start32_state(checks, report, image, pm_elf, load, output):
    """The machine state that only start32 sets up: control registers, the
    descriptor tables, and its page tables at the moved image."""
    symbols = elf_symbols(pm_elf)
    target = output + image.target_gap()
    cr0 = number(report["cr0"])
    checks.equal("CR0 has PG and PE", cr0 & 0x80000001, 0x80000001)
    checks.true("CR0 holds nothing else", cr0 in CR0_AFTER_START32, hex(cr0))
    checks.true("CR4 has PAE", number(report["cr4"]) & CR4_PAE, report["cr4"])
    checks.equal("EFER has LME and LMA", number(report["efer"]) & EFER_LME_LMA, EFER_LME_LMA)
    cr3 = target + symbols["boot_page_tables"][0]
    checks.equal("CR3 = boot_page_tables of the moved image", number(report["cr3"]), cr3)

    def entry(key):
        # The processor itself sets the accessed and dirty bits on its walks.
        return number(report[key]) & ~PTE_ACCESSED_DIRTY

    checks.equal("PML4[0]", entry("pml4_0"), cr3 + 0x1000 | 0x007)
    checks.equal("PML4[1]", entry("pml4_1"), 0)
    for i in range(4):
        checks.equal("PDPT[%d]" % i, entry("pdpt_%d" % i), cr3 + 0x2000 + i * 0x1000 | 0x007)
    checks.equal("PDPT[4]", entry("pdpt_4"), 0)
    for n in (0, 1, 2047):
        checks.equal("PD[%d]" % n, entry("pd_%d" % n), n * 0x200000 | 0x183)
    checks.equal("GDT limit", number(report["gdt_limit"]), HEAD_GDT_LIMIT)
    checks.equal("GDT base = head_gdt at L", number(report["gdt_base"]), load + symbols["head_gdt"][0])
    checks.equal("TR", number(report["tr"]), HEAD_TSS_SELECTOR)
    checks.equal("LDTR", number(report["ldtr"]), 0)
    # Its one-word stack in the block: the return address of its call.
    scratch = number(report["block_scratch"])
    checks.true("scratch holds a return address into start32", load < scratch < load + START32_CALL_WITHIN,
                hex(scratch))


def loader_args(loader, image, scenario, kernel_cmdline, initrd=None, memory="3G", cpu=None):
    """QEMU arguments that start the project's test loader with the image as
    its first module (and the RAM disk as its second)."""
    modules = image + ("," + initrd if initrd else "")
    args = ["-m", memory, "-kernel", loader, "-initrd", modules,
            "-append", "%s -- %s" % (scenario, kernel_cmdline)]
    if cpu:
        args += ["-cpu", cpu]
    return args


def case_parser(cases, option="--case"):
    """An argument parser for a runner of named cases. With --list it prints
    the case names (for CMake) and ends the process."""
    if "--list" in sys.argv:
        print(";".join(cases))
        sys.exit(0)
    parser = argparse.ArgumentParser()
    parser.add_argument(option, required=True, choices=list(cases))
    return parser


def common_options(parser):
    parser.add_argument("--image", required=True, help="the test kernel's boot image")
    parser.add_argument("--kernel-elf", help="the test kernel's ELF file")
    parser.add_argument("--loader", help="the project's multiboot test loader")
    parser.add_argument("--work", required=True, help="scratch directory for this test")
    parser.add_argument("--pm-elf", help="the protected-mode program of the image (its symbols)")


class Registers:
    """The monitor's `info registers` text, parsed."""

    def __init__(self, text):
        self.text = text

    def __getitem__(self, name):
        return int(re.search(r"\b" + re.escape(name) + r"=\s*([0-9a-f]+)", self.text).group(1), 16)

    def selector(self, name):
        return int(re.search(r"\b" + name + r"\s*=([0-9a-f]{4})", self.text).group(1), 16)

    def gdt_base(self):
        return int(re.search(r"GDT=\s*([0-9a-f]+)", self.text).group(1), 16)

    def halted(self):
        return "HLT=1" in self.text

    def ip(self):
        """RIP, or EIP when the processor is not in 64-bit mode."""
        m = re.search(r"\b[RE]IP=([0-9a-f]+)", self.text)
        return int(m.group(1), 16)


def elf_symbols(elf):
    """name -> (address, size) from nm."""
    out = subprocess.run(["nm", "-S", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            table[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
        elif len(parts) == 3:
            table[parts[2]] = (int(parts[0], 16), 0)
    return table


def symbol_containing(table, fragment):
    names = [n for n in table if fragment in n]
    if len(names) != 1:
        raise KeyError("symbol %s: %s" % (fragment, names))
    return table[names[0]]


def read_registers_when(sock, serial_path, marker, settle):
    """A run_qemu monitor hook: once `marker` is on serial, waits `settle`
    seconds and stores `info registers` in hook.registers."""
    def hook(proc):
        if marker not in read_text(serial_path):
            return False
        time.sleep(settle)
        monitor = Monitor(sock)
        hook.registers = Registers(monitor.command("info registers"))
        monitor.close()
        return True
    hook.registers = None
    return hook


def check_halted_in(checks, regs, where, start, length):
    """The processor sits in HLT inside [start, start + length)."""
    checks.true("registers read", regs is not None)
    if regs is None:
        return
    checks.true("in HLT", regs.halted())
    ip = regs.ip()
    checks.true("halted inside " + where, start <= ip < start + length,
                "IP %#x, %s at %#x-%#x" % (ip, where, start, start + length))


def check_default_kernel_settled(checks, regs, elf, run_address):
    """The minimal kernel sits in its final halt loop under its own page
    tables, descriptor table and stack."""
    table = elf_symbols(elf)
    offset = run_address - KERNEL_LINK_BASE
    main_start, main_size = table["kernel_main"]
    rip = regs["RIP"]
    checks.true("halted inside kernel_main", main_start + offset <= rip < main_start + offset + main_size,
                "RIP %#x, kernel_main at %#x" % (rip, main_start + offset))
    checks.true("in HLT", regs.halted())
    checks.equal("interrupts off", regs["RFL"] >> 9 & 1, 0)
    checks.equal("CR3 = its own top-level table", regs["CR3"] & ~0xFFF,
                 symbol_containing(table, "_GLOBAL__N_16tablesE")[0] + offset)
    checks.equal("GDT base = its own table", regs.gdt_base(), table["early_gdt"][0] + offset)
    checks.equal("CS = its 64-bit code selector", regs.selector("CS"), 0x08)
    checks.equal("SS = its data selector", regs.selector("SS"), 0x10)
    stack_top = table["early_stack_top"][0] + offset
    checks.true("RSP on its own stack", stack_top - 0x4000 <= regs["RSP"] <= stack_top, hex(regs["RSP"]))
