// The test loader's real-mode mode (entry=16): it loads the boot sector and
// the setup sectors into a real-mode segment, fills the header as a BIOS
// loader does, and starts the 16-bit setup with the stack, the heap end, the
// command-line protocol, hook and A20 state that the scenario asks for.
// entry32_address points at a probe that reports the machine as the setup's
// switch left it and then enters start32 at L.
#include "tests/loader/real_mode.h"

#include "boot/boot_params.h"
#include "tests/kernel/port_io.h"

extern "C" const uint8_t realmode_trampoline[], realmode_hook[], realmode_trampoline_end[];
extern "C" const uint8_t bioscall_driver[], bioscall_driver_end[], bioscall_driver_origin[];
extern "C" void realmode_probe();
extern "C" [[noreturn]] void realmode_enter();

struct probe_record {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp, eflags;
    uint16_t cs, ds, es, fs, gs, ss;
    uint16_t gdt_limit;
    uint32_t gdt_base;
    uint16_t pad_gdt;
    uint16_t idt_limit;
    uint32_t idt_base;
    uint16_t pad_idt;
    uint16_t tr, ldtr;
    uint32_t cr0;
} __attribute__((packed));
static_assert(sizeof(probe_record) == 72, "real_mode_entry.S stores by these offsets");
extern "C" probe_record probe_state;

namespace testloader {

namespace {

using namespace testio;

constexpr uint32_t trampoline_at = 0x8000;
constexpr uint32_t params_at = 0x7e00;
constexpr uint16_t hook_mark = 0x55aa;
// Where the command line goes when the scenario names no place: below
// 1 MiB, where the setup reaches it (as QEMU's -kernel puts it).
constexpr uint32_t default_cmdline_at = 0x20000;
// Two addresses that differ only in bit 20, clear of the image at L and of
// everything the head moves.
constexpr uint32_t a20_low = 0x600000, a20_high = 0x700000;
constexpr uint32_t stale_serial_word = 0x3f8;
// The BIOS's own data below 640 KiB, which no loader may overwrite.
constexpr uint32_t ebda_start = 0x9fc00;

struct params {
    uint16_t segment, stack_segment, stack_pointer, close_a20;
    uint16_t hook_marker;
    uint16_t entry_offset, entry_segment;
    uint16_t bios_call, regs_init, vector_byte;  // for the bios_call driver
} __attribute__((packed));

uint32_t continue_at;
// The setup segment's base and where the loader's fill of it ends.
uint32_t setup_base, fill_end;

uint8_t* at(uint32_t address) { return reinterpret_cast<uint8_t*>(address); }

void copy(uint32_t to, const void* from, uint32_t count) {
    const uint8_t* f = static_cast<const uint8_t*>(from);
    for (uint32_t i = 0; i < count; ++i) at(to)[i] = f[i];
}

bool a20_on() {
    volatile uint32_t* low = reinterpret_cast<volatile uint32_t*>(a20_low);
    volatile uint32_t* high = reinterpret_cast<volatile uint32_t*>(a20_high);
    uint32_t saved_low = *low, saved_high = *high;
    *low = 0x11111111;
    *high = 0x22222222;
    bool on = *low == 0x11111111;
    *high = saved_high;
    *low = saved_low;
    return on;
}

void serial_bytes_hex(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        serial_putc("0123456789abcdef"[p[i] >> 4]);
        serial_putc("0123456789abcdef"[p[i] & 15]);
    }
    serial_putc('\n');
}

}  // namespace

real_mode_scenario parse_real_mode(const char* line) {
    real_mode_scenario r;
    for (const char* p = line; *p;) {
        while (*p == ' ') ++p;
        if (starts_with(p, "-- ")) break;
        if (starts_with(p, "seg=")) r.segment = uint16_t(parse_number(p + 4));
        else if (starts_with(p, "ss=")) r.stack_segment = uint16_t(parse_number(p + 3));
        else if (starts_with(p, "sp=")) r.stack_pointer = uint16_t(parse_number(p + 3));
        else if (starts_with(p, "heap=")) r.heap_end_offset = int32_t(parse_number(p + 5));
        else if (starts_with(p, "oldcmd=")) r.old_cmdline_offset = int32_t(parse_number(p + 7));
        else if (starts_with(p, "hook=")) r.hook = parse_number(p + 5) != 0;
        else if (starts_with(p, "a20=")) r.close_a20 = parse_number(p + 4) == 0;
        else if (starts_with(p, "cut=")) r.cut_sectors = int(parse_number(p + 4));
        else if (starts_with(p, "sectors=")) r.load_sectors = int(parse_number(p + 8));
        else if (starts_with(p, "bioscall=")) r.bios_call = uint16_t(parse_number(p + 9));
        else if (starts_with(p, "regsinit=")) r.regs_init = uint16_t(parse_number(p + 9));
        else if (starts_with(p, "intbyte=")) r.vector_byte = uint16_t(parse_number(p + 8));
        while (*p && *p != ' ') ++p;
    }
    return r;
}

void start_real_mode(const char* line, const scenario& s, const uint8_t* image, uint32_t initrd_address,
                     uint32_t initrd_size) {
    real_mode_scenario r = parse_real_mode(line);
    const boot::setup_header& file_header = *reinterpret_cast<const boot::setup_header*>(image + 0x1f1);
    uint32_t base = uint32_t(r.segment) * 16;
    uint32_t sectors = r.load_sectors > 0 ? uint32_t(r.load_sectors)
                                          : file_header.setup_sector_count - uint32_t(r.cut_sectors);
    copy(base, image, (sectors + 1) * 512);
    // What lies past a short load is not the setup's: no signature there,
    // and every word reads as COM1's base, so that a setup that trusted its
    // uncleared serial port setting would send to COM1.
    setup_base = base;
    fill_end = base + 0x10000 < ebda_start ? 0x10000 : ebda_start - base;
    for (uint32_t i = (sectors + 1) * 512; i + 4 <= fill_end; i += 4)
        *reinterpret_cast<uint32_t*>(at(base + i)) = stale_serial_word;

    boot::setup_header& h = *reinterpret_cast<boot::setup_header*>(at(base + 0x1f1));
    h.loader_type = 0xff;
    h.initrd_address = initrd_address;
    h.initrd_size = initrd_size;
    if (r.heap_end_offset >= 0) {
        h.heap_end_offset = uint16_t(r.heap_end_offset);
        h.load_flags |= boot::load_flag_heap_end_valid;
    } else {
        h.load_flags &= uint8_t(~boot::load_flag_heap_end_valid);
    }
    uint32_t length = 0;
    while (s.kernel_cmdline[length]) ++length;
    if (r.old_cmdline_offset >= 0) {
        // The old protocol: the magic and the line's offset in the boot
        // sector; the line in the setup segment below setup_move_bytes, or
        // in segment 0x9000.
        h.cmdline_address = 0;
        *reinterpret_cast<uint16_t*>(at(base + 0x20)) = 0xa33f;
        *reinterpret_cast<uint16_t*>(at(base + 0x22)) = uint16_t(r.old_cmdline_offset);
        uint32_t line_base = uint32_t(r.old_cmdline_offset) < h.setup_move_bytes ? base : 0x90000;
        copy(line_base + uint32_t(r.old_cmdline_offset), s.kernel_cmdline, length + 1);
        report_hex("loader.cmdline_at", line_base + uint32_t(r.old_cmdline_offset));
    } else {
        copy(default_cmdline_at, s.kernel_cmdline, length + 1);
        h.cmdline_address = default_cmdline_at;
    }
    continue_at = uint32_t(s.load_address);
    h.entry32_address = reinterpret_cast<uint32_t>(&realmode_probe);

    uint32_t trampoline_size = uint32_t(realmode_trampoline_end - realmode_trampoline);
    copy(trampoline_at, realmode_trampoline, trampoline_size);
    if (r.hook) h.real_mode_hook = trampoline_at + uint32_t(realmode_hook - realmode_trampoline);  // segment 0
    // CS:IP = segment + 0x20 : 0, as QEMU enters; or the driver's start.
    params p = {r.segment, r.stack_segment ? r.stack_segment : r.segment, r.stack_pointer,
                uint16_t(r.close_a20 ? 1 : 0), 0, 0, uint16_t(r.segment + 0x20),
                r.bios_call, r.regs_init, r.vector_byte};
    if (r.bios_call) {
        uint32_t origin = reinterpret_cast<uint32_t>(bioscall_driver_origin);
        copy(base + origin, bioscall_driver, uint32_t(bioscall_driver_end - bioscall_driver));
        p.entry_offset = uint16_t(origin);
        p.entry_segment = r.segment;
    }
    copy(params_at, &p, sizeof p);

    report_hex("loader.entry", 16);
    report_hex("loader.setup_segment", r.segment);
    report_hex("loader.setup_sectors", sectors);
    report_hex("loader.load_address", s.load_address);
    report_hex("loader.probe", h.entry32_address);
    report_hex("loader.real_mode_hook", h.real_mode_hook);
    report_hex("loader.initrd_address", initrd_address);
    report_hex("loader.initrd_size", initrd_size);
    serial_puts("loader: entering\n");
    realmode_enter();
}

}  // namespace testloader

// Called by the probe on the loader's stack; returns where to go on.
extern "C" uint32_t realmode_probe_report() {
    using namespace testio;
    const probe_record& r = probe_state;
    serial_puts("probe: reached\n");
    report_hex("probe.eax", r.eax);
    report_hex("probe.ebx", r.ebx);
    report_hex("probe.ecx", r.ecx);
    report_hex("probe.edx", r.edx);
    report_hex("probe.esi", r.esi);
    report_hex("probe.edi", r.edi);
    report_hex("probe.ebp", r.ebp);
    report_hex("probe.esp", r.esp);
    report_hex("probe.eflags", r.eflags);
    report_hex("probe.cs", r.cs);
    report_hex("probe.ds", r.ds);
    report_hex("probe.es", r.es);
    report_hex("probe.fs", r.fs);
    report_hex("probe.gs", r.gs);
    report_hex("probe.ss", r.ss);
    report_hex("probe.gdt_limit", r.gdt_limit);
    report_hex("probe.gdt_base", r.gdt_base);
    report_hex("probe.idt_limit", r.idt_limit);
    report_hex("probe.idt_base", r.idt_base);
    report_hex("probe.tr", r.tr);
    report_hex("probe.ldtr", r.ldtr);
    report_hex("probe.cr0", r.cr0);
    // What ESP points at: the switch's own arguments, entry and block.
    report_hex("probe.esp_arg_entry", *reinterpret_cast<const uint32_t*>(r.esp + 4));
    report_hex("probe.esp_arg_params", *reinterpret_cast<const uint32_t*>(r.esp + 8));
    // The stack top the setup chose: its stack's highest word lies right
    // below it, and above it the segment still holds the loader's fill.
    uint32_t top = testloader::fill_end;
    while (top >= 4 && *reinterpret_cast<const uint32_t*>(testloader::setup_base + top - 4) ==
                           testloader::stale_serial_word)
        top -= 4;
    report_hex("probe.stack_top", top);
    serial_puts("probe.gdt=");
    testloader::serial_bytes_hex(reinterpret_cast<const uint8_t*>(r.gdt_base), r.gdt_limit + 1u);
    report_hex("probe.pic_master_mask", inb(0x21));
    report_hex("probe.pic_slave_mask", inb(0xa1));
    report_hex("probe.a20", testloader::a20_on());
    const auto* p = reinterpret_cast<const testloader::params*>(testloader::params_at);
    report_hex("probe.hook_ran", p->hook_marker == testloader::hook_mark);
    return testloader::continue_at;
}
