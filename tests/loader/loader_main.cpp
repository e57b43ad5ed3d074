// A small multiboot program that starts the boot image the way a 32-bit or
// 64-bit loader would, with the placement and block contents that the
// scenario on its command line asks for. Module 0 is the image file, module 1
// (optional) the initial RAM disk.
#include "boot/boot_params.h"
#include "boot/image_layout.h"
#include "tests/kernel/block_areas.h"
#include "tests/kernel/crc32.h"
#include "tests/kernel/port_io.h"
#include "tests/loader/real_mode.h"
#include "tests/loader/scenario.h"

extern "C" uint64_t loader_gdt[7];
extern "C" void loader_interrupt();

// What enter_start64 does once in 64-bit mode (multiboot_entry.S reads it by
// these offsets): copy the image (where 32-bit code cannot reach), load an
// IDT and enable interrupts, then jump.
struct start64_request {
    uint64_t entry;        // 0
    uint64_t copy_to;      // 8
    uint32_t copy_from;    // 16
    uint32_t copy_length;  // 20: 0 when the image is in place already
    uint32_t idt_pointer;  // 24: address of an IDT pseudo-descriptor, or 0
    uint32_t unused;
};
static_assert(sizeof(start64_request) == 32, "enter_start64 reads it by offsets");

extern "C" void enter_start32(uint32_t entry, uint32_t block, uint32_t hostile_segments);
extern "C" void enter_start64(const start64_request* request, uint32_t block, uint32_t top_table);

namespace {

using namespace testio;
using testloader::scenario;

struct multiboot_info {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
};
struct multiboot_module {
    uint32_t start, end, string, reserved;
};
constexpr uint32_t multiboot_loader_magic = 0x2badb002;
constexpr uint32_t multiboot_has_cmdline = 1u << 2;
constexpr uint32_t multiboot_has_mods = 1u << 3;

// A failing loader ends QEMU with status 65, unlike anything the kernel does.
constexpr uint8_t loader_failure_exit = 0x20;
constexpr uint8_t loader_type_unknown = 0xff;
// The boot sector and the setup header: 0x000-0x267 of the file.
constexpr uint32_t careless_copy_bytes = 0x268;

constexpr uint64_t flat_data_descriptor = 0x00cf92000000ffffull;
constexpr uint64_t flat_code_descriptor = 0x00cf9a000000ffffull;

// The block, and right above it a copy of it that start32 sees through the
// segments it is entered with when it must replace them (their base is
// 4 KiB): a start32 that kept them would work on the copy.
struct alignas(4096) block_and_shadow {
    boot::boot_params block;
    boot::boot_params shadow;
} blocks;
boot::boot_params& block = blocks.block;
// An identity map of 0-8 GiB: PML4, PDPT and eight page directories.
constexpr int mapped_gib = 8;
alignas(4096) uint64_t page_tables[2 + mapped_gib][512];
// Every vector reports and fails: nothing may interrupt the image once it
// has been entered with interrupts on.
struct __attribute__((packed)) idt_gate {
    uint16_t offset_low, selector;
    uint8_t ist, type;
    uint16_t offset_mid;
    uint32_t offset_high, reserved;
};
alignas(16) idt_gate idt[256];
struct __attribute__((packed)) {
    uint16_t limit;
    uint64_t base;
} idt_pointer;
constexpr uint16_t loader_code64_selector = 0x20;
char kernel_cmdline[4096];
crc32_table crc;

[[noreturn]] void fail(const char* why) {
    serial_puts("loader: error: ");
    serial_puts(why);
    serial_putc('\n');
    outb(debug_exit_port, loader_failure_exit);
    halt_forever();
}

void copy_bytes(void* to, const void* from, uint32_t count) {
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
}

uint8_t* raw_block() { return reinterpret_cast<uint8_t*>(&block); }

// Non-zero bytes that differ from offset to offset.
void fill_junk(unsigned first, unsigned last) {
    for (unsigned i = first; i <= last; ++i) raw_block()[i] = uint8_t((0xa5 ^ (i * 13)) | 1);
}

// Junk in every byte of the ranges that the sanitation clears, except the
// sentinel, and from `first` on in the first range (a proper loader leaves
// the address and size fields at its start zero).
void junk_cleared_ranges(unsigned first) {
    fill_junk(first, 0x1bf);
    fill_junk(0x1eb, 0x1ee);
    fill_junk(0x1f0, 0x1f0);
    fill_junk(0x268, 0x28f);
    fill_junk(0xcd0, 0xcff);
    fill_junk(0xeec, 0xfff);
}

void report_range(const char* key, unsigned first, unsigned last) {
    bool zero = true;
    for (unsigned i = first; i <= last; ++i) zero = zero && raw_block()[i] == 0;
    serial_puts("loader.");
    serial_puts(key);
    serial_putc('=');
    serial_hex(crc.of(raw_block() + first, last - first + 1));
    serial_puts(zero ? ",zero\n" : ",dirty\n");
}

void report_ranges() {
    report_range("range_0c0_1bf", 0x0c0, 0x1bf);
    report_range("range_1eb_1f0", 0x1eb, 0x1f0);
    report_range("range_268_28f", 0x268, 0x28f);
    report_range("range_cd0_cff", 0xcd0, 0xcff);
    report_range("range_eec_fff", 0xeec, 0xfff);
    report_kept_areas("loader.", crc, raw_block());
}

const uint8_t* check_image(const multiboot_module& m) {
    const uint8_t* image = reinterpret_cast<const uint8_t*>(m.start);
    if (m.end - m.start < careless_copy_bytes) fail("image too short");
    const boot::setup_header& h = *reinterpret_cast<const boot::setup_header*>(image + 0x1f1);
    uint32_t magic;
    copy_bytes(&magic, h.header_magic, 4);
    if (magic != boot::header_magic_value || h.boot_signature != boot::boot_signature_value)
        fail("no setup header");
    uint32_t part = (uint32_t(h.setup_sector_count) + 1) * 512;
    if (part + h.kernel_size_paras * 16 > m.end - m.start) fail("image shorter than its header says");
    return image;
}

void build_block(const scenario& s, const uint8_t* image) {
    if (s.careless_copy) {
        // What a careless loader does: no zero fill (stale bytes stay), the
        // image's first sector and header copied in whole (sentinel 0xFF).
        // The image's own bytes there are partly zero already, which would
        // hide a sanitation that clears too little: junk over them.
        fill_junk(0, sizeof(block) - 1);
        copy_bytes(&block, image, careless_copy_bytes);
        junk_cleared_ranges(0x0c0);
    } else {
        copy_bytes(&block.hdr, image + 0x1f1, sizeof(block.hdr));
        // Reserved bytes a loader may pass on.
        if (s.junk_reserved) junk_cleared_ranges(0x0cc);
    }
    block.screen.video_mode = 3;
    block.screen.video_cols = 80;
    block.screen.video_lines = 25;
    block.screen.cursor_col = 0;
    block.screen.cursor_row = 0;

    boot::setup_header& h = block.hdr;
    h.loader_type = loader_type_unknown;
    h.entry32_address = uint32_t(s.load_address);
    if (s.keep_segments) h.load_flags |= boot::load_flag_keep_segments;
    if (s.alignment) h.kernel_alignment_bytes = s.alignment;

    uint32_t length = 0;
    while (s.kernel_cmdline[length] && length + 1 < sizeof(kernel_cmdline)) {
        kernel_cmdline[length] = s.kernel_cmdline[length];
        ++length;
    }
    kernel_cmdline[length] = 0;
    h.cmdline_address = reinterpret_cast<uint32_t>(kernel_cmdline);
}

// Junk where the kernel's area lies beyond the loaded image: memory that
// start32 must clear itself (its page tables) must not start out zero.
void junk_kernel_area(uint64_t load_address64, uint32_t loaded_bytes) {
    uint32_t load_address = uint32_t(load_address64);
    const boot::setup_header& h = block.hdr;
    uint32_t output = boot::output_address<uint32_t>(load_address, h.kernel_alignment_bytes);
    uint32_t from = load_address + loaded_bytes > output ? load_address + loaded_bytes : output;
    uint32_t count = (output + h.image_memory_size - from) / 4;
    uint32_t junk = 0xa5c3e187u;
    void* to = reinterpret_cast<void*>(from);
    asm volatile("rep stosl" : "+D"(to), "+c"(count) : "a"(junk) : "memory");
}

uint32_t build_identity_map() {
    page_tables[0][0] = reinterpret_cast<uint32_t>(page_tables[1]) | 0x003;
    for (int d = 0; d < mapped_gib; ++d) {
        page_tables[1][d] = reinterpret_cast<uint32_t>(page_tables[2 + d]) | 0x003;
        for (int i = 0; i < 512; ++i)
            page_tables[2 + d][i] = (uint64_t(d) << 30 | uint64_t(i) << 21) | 0x083;
    }
    return reinterpret_cast<uint32_t>(page_tables[0]);
}

// The timer at about 1 kHz on IRQ 0, unmasked, and an IDT whose every gate
// reports: an image that runs with interrupts on is interrupted at once.
uint32_t arm_interrupts() {
    uint32_t handler = reinterpret_cast<uint32_t>(&loader_interrupt);
    for (idt_gate& g : idt) {
        g.offset_low = uint16_t(handler);
        g.selector = loader_code64_selector;
        g.ist = 0;
        g.type = 0x8e;  // present, 64-bit interrupt gate
        g.offset_mid = uint16_t(handler >> 16);
        g.offset_high = 0;
        g.reserved = 0;
    }
    idt_pointer.limit = sizeof(idt) - 1;
    idt_pointer.base = reinterpret_cast<uint32_t>(idt);
    constexpr uint16_t divisor = 1193;
    outb(0x43, 0x34);
    outb(0x40, uint8_t(divisor));
    outb(0x40, uint8_t(divisor >> 8));
    outb(0x21, inb(0x21) & 0xfe);
    return reinterpret_cast<uint32_t>(&idt_pointer);
}

}  // namespace

extern "C" [[noreturn]] void loader_main(uint32_t magic, const multiboot_info* info) {
    crc.build();
    serial_puts("\nloader: started\n");
    if (magic != multiboot_loader_magic) fail("not started by a multiboot loader");
    if (!(info->flags & multiboot_has_mods) || info->mods_count < 1) fail("no image module");
    const char* line = (info->flags & multiboot_has_cmdline) ? reinterpret_cast<const char*>(info->cmdline) : "";
    scenario s = testloader::parse_scenario(line);

    const multiboot_module* mods = reinterpret_cast<const multiboot_module*>(info->mods_addr);
    const uint8_t* image = check_image(mods[0]);
    if (s.entry_bits == 16) {
        const boot::setup_header& fh = *reinterpret_cast<const boot::setup_header*>(image + 0x1f1);
        copy_bytes(reinterpret_cast<void*>(uint32_t(s.load_address)), image + (fh.setup_sector_count + 1) * 512,
                   fh.kernel_size_paras * 16);
        bool rd = info->mods_count >= 2;
        testloader::start_real_mode(line, s, image, rd ? mods[1].start : 0, rd ? mods[1].end - mods[1].start : 0);
    }
    build_block(s, image);
    if (info->mods_count >= 2) {
        block.hdr.initrd_address = mods[1].start;
        block.hdr.initrd_size = mods[1].end - mods[1].start;
    }

    const boot::setup_header& h = *reinterpret_cast<const boot::setup_header*>(image + 0x1f1);
    uint32_t part = (uint32_t(h.setup_sector_count) + 1) * 512;
    const bool high = s.load_address >> 32 != 0;
    if (high && s.entry_bits != 64) fail("an image above 4 GiB needs entry=64");
    if (!high) copy_bytes(reinterpret_cast<void*>(uint32_t(s.load_address)), image + part, h.kernel_size_paras * 16);
    if (s.entry_bits == 32) junk_kernel_area(s.load_address, h.kernel_size_paras * 16);

    // Keeping segments: loading 0x18 as data would fault. Otherwise start32
    // must replace the unusable segments it is entered with.
    loader_gdt[3] = s.keep_segments ? flat_code_descriptor : flat_data_descriptor;

    uint32_t top_table = s.entry_bits == 64 ? build_identity_map() : 0;
    report_hex("loader.load_address", s.load_address);
    report_hex("loader.entry", s.entry_bits);
    report_hex("loader.block", reinterpret_cast<uint32_t>(&block));
    if (top_table) report_hex("loader.page_tables", top_table);
    report_hex("loader.initrd_address", block.hdr.initrd_address);
    report_hex("loader.initrd_size", block.hdr.initrd_size);
    report_ranges();
    serial_puts("loader: entering\n");

    // The shadow differs from the block in the keep-segments bit: a start32
    // that reads the flags through the hostile DS keeps hostile segments.
    copy_bytes(&blocks.shadow, &block, sizeof(block));
    blocks.shadow.hdr.load_flags ^= boot::load_flag_keep_segments;
    uint32_t block_address = reinterpret_cast<uint32_t>(&block);
    if (s.entry_bits == 64) {
        start64_request r = {};
        r.entry = s.load_address + boot::entry_start64;
        if (high) {
            r.copy_to = s.load_address;
            r.copy_from = reinterpret_cast<uint32_t>(image + part);
            r.copy_length = h.kernel_size_paras * 16;
        }
        if (s.interrupts) r.idt_pointer = arm_interrupts();
        enter_start64(&r, block_address, top_table);
    } else {
        enter_start32(s.load_address + boot::entry_start32, block_address, !s.keep_segments);
    }
    halt_forever();
}
