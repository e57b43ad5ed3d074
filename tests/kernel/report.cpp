// The test kernel's report: what it was handed, one "key=value" line each on
// COM1, then the end of the run through the debug-exit port.
#include "boot/boot_params.h"
#include "boot/image_layout.h"
#include "tests/kernel/bios_report.h"
#include "tests/kernel/block_areas.h"
#include "tests/kernel/crc32.h"
#include "tests/kernel/entry_state.h"
#include "tests/kernel/firmware_report.h"
#include "tests/kernel/port_io.h"

#pragma GCC visibility push(hidden)
// Turns the state recorded by entry.S and the boot-parameter block into text lines, then ends the
// run. report_main builds the shared checksum table first, because the block and image reports
// both read it, then prints registers, block and image in that order. The command line and the
// initrd are followed only when their addresses pass a check against 4 GiB. The symbols declared
// here serve only by their addresses: as bounds that report_image measures from the run address,
// and as the place of the copied block.
extern "C" const uint8_t __segment0_start[], __segment0_end[];
extern "C" const uint8_t __segment1_start[], __segment1_end[];
extern "C" const uint8_t __segment2_start[], __segment2_end[];
extern "C" const uint8_t __segment3_start[], __segment3_end[];
extern "C" const uint8_t __scratch_start[], __scratch_end[];
extern "C" const uint8_t __scratch_pattern_start[], __scratch_pattern_end[];
extern "C" const uint8_t __bss_start[], __bss_end[];
extern "C" const uint8_t entry_block_copy[];
#pragma GCC visibility pop

namespace {

using namespace testio;

// QEMU exits with (value << 1) | 1 = 33: distinct from a reset (0) or a crash.
constexpr uint8_t debug_exit_value = 0x10;
constexpr uint64_t cmdline_max = 4096;
constexpr uint64_t mapped_limit = 1ull << 32;

// Kept out of .bss because build() fills it before report_image scans that area: there, the table
// itself would make bss_zero report 0.
crc32_table crc __attribute__((section(".scratch")));

// Stops at the terminator or after max bytes, so unterminated text cannot run on. Control
// characters become '?', which keeps a newline in the text from starting a false report line.
void report_text(const char* key, const char* text, uint64_t max) {
    serial_puts(key);
    serial_putc('=');
    for (uint64_t i = 0; i < max && text[i]; ++i) {
        char c = text[i];
        serial_putc(c >= 0x20 && c < 0x7f ? c : '?');
    }
    serial_putc('\n');
}

// Both ends are inclusive, hence the + 1: 0x1eb to 0x1f0 is 6 bytes. The flag after the checksum
// tells cleared bytes from leftovers without knowing the checksum of that many zeros.
void report_range(const char* key, const uint8_t* block, unsigned first, unsigned last) {
    bool zero = true;
    for (unsigned i = first; i <= last; ++i) zero = zero && block[i] == 0;
    serial_puts(key);
    serial_putc('=');
    serial_hex(crc.of(block + first, last - first + 1));
    serial_puts(zero ? ",zero\n" : ",dirty\n");
}

// "segmentN=<offset from the run address>,<length>,<crc>"
void report_segment(const char* key, const uint8_t* start, const uint8_t* end, uint64_t run) {
    serial_puts(key);
    serial_putc('=');
    // Taking off the run address gives an offset that does not depend on where the image was
    // placed.
    serial_hex(uint64_t(start) - run);
    serial_putc(',');
    serial_hex(uint64_t(end - start));
    serial_putc(',');
    serial_hex(crc.of(start, uint64_t(end - start)));
    serial_putc('\n');
}

void report_registers(const entry_state& s) {
    report_hex("run_address", s.run_address);
    report_hex("rax", s.rax);
    report_hex("rbx", s.rbx);
    report_hex("rbp", s.rbp);
    report_hex("rsi", s.rsi);
    report_hex("rsp", s.rsp);
    report_hex("if", (s.rflags >> 9) & 1);
    report_hex("df", (s.rflags >> 10) & 1);
    report_hex("cs", s.cs);
    report_hex("ds", s.ds);
    report_hex("es", s.es);
    report_hex("ss", s.ss);
    report_hex("fs", s.fs);
    report_hex("gs", s.gs);
    report_hex("cr0", s.cr0);
    report_hex("cr3", s.cr3);
    report_hex("cr4", s.cr4);
    report_hex("efer", s.efer);
    report_hex("gdt_base", s.gdt_base);
    report_hex("gdt_limit", s.gdt_limit);
    report_hex("tr", s.tr);
    report_hex("ldtr", s.ldtr);
    report_hex("pml4_0", s.pml4[0]);
    report_hex("pml4_1", s.pml4[1]);
    // Each entry covers 1 GiB, so 0 to 3 span the low 4 GiB and entry 4 is the first beyond them.
    for (unsigned i = 0; i < 5; ++i) {
        serial_puts("pdpt_");
        serial_putc(char('0' + i));
        serial_putc('=');
        serial_hex(s.pdpt[i]);
        serial_putc('\n');
    }
    report_hex("pd_0", s.pd[0]);
    report_hex("pd_1", s.pd[1]);
    // Slot 2 of the array holds entry 2047, counted across the directories: 3 * 512 + 511, the
    // last of the fourth directory, covering the final 2 MiB below 4 GiB.
    report_hex("pd_2047", s.pd[2]);
}

void report_block(const boot::boot_params& p) {
    const boot::setup_header& h = p.hdr;
    report_hex("loader_type", h.loader_type);
    report_hex("load_flags", h.load_flags);
    report_hex("entry32_address", h.entry32_address);
    report_hex("cmdline_address", h.cmdline_address);
    report_hex("cmdline_address_high", p.cmdline_address_high);
    report_hex("initrd_address", h.initrd_address);
    report_hex("initrd_address_high", p.initrd_address_high);
    report_hex("initrd_size", h.initrd_size);
    report_hex("initrd_size_high", p.initrd_size_high);
    report_hex("sentinel", p.sentinel);
    report_hex("block_scratch", p.scratch);
    report_hex("e820_count", p.e820_count);
    report_hex("kernel_alignment_bytes", h.kernel_alignment_bytes);
    report_hex("cursor_col", p.screen.cursor_col);
    report_hex("cursor_row", p.screen.cursor_row);
    report_hex("video_mode", p.screen.video_mode);
    report_hex("video_cols", p.screen.video_cols);
    report_hex("video_lines", p.screen.video_lines);

    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&p);
    // These ranges fill the gaps around kept_areas: 0x0c0-0x1bf, for one, lies between the area
    // ending at 0x0bf and the one starting at 0x1c0. An edit to either list has to keep them in
    // step.
    report_range("range_0c0_1bf", raw, 0x0c0, 0x1bf);
    report_range("range_1eb_1f0", raw, 0x1eb, 0x1f0);
    report_range("range_268_28f", raw, 0x268, 0x28f);
    report_range("range_cd0_cff", raw, 0xcd0, 0xcff);
    report_range("range_eec_fff", raw, 0xeec, 0xfff);
    report_kept_areas("", crc, raw);

    // Only the low 4 GiB are mapped: a stale high half (a sanitation that
    // missed it) must show in the report, not end the run.
    uint64_t cmdline = uint64_t(p.cmdline_address_high) << 32 | h.cmdline_address;
    // Every branch prints a cmdline line, with an empty value for address 0.
    if (cmdline >> 32)
        serial_puts("cmdline=<above 4 GiB>\n");
    else if (cmdline)
        report_text("cmdline", reinterpret_cast<const char*>(cmdline), cmdline_max);
    else
        serial_puts("cmdline=\n");

    uint64_t initrd = uint64_t(p.initrd_address_high) << 32 | h.initrd_address;
    uint64_t initrd_size = uint64_t(p.initrd_size_high) << 32 | h.initrd_size;
    // The last comparison catches a wrapped sum: 0xfffffffffffff000 plus 0x2000 gives 0x1000,
    // which passes the limit but lies below the start. If any test fails, the initrd_crc line is
    // left out.
    if (initrd && initrd_size && initrd + initrd_size <= mapped_limit && initrd < initrd + initrd_size)
        report_hex("initrd_crc", crc.of(reinterpret_cast<const uint8_t*>(initrd), initrd_size));
    report_firmware_handover(p, crc);
    report_bios_handover(p);
}

void report_image(const entry_state& s) {
    uint64_t run = s.run_address;
    report_segment("segment0", __segment0_start, __segment0_end, run);
    report_segment("segment1", __segment1_start, __segment1_end, run);
    report_segment("segment2", __segment2_start, __segment2_end, run);
    report_segment("segment3", __segment3_start, __segment3_end, run);
    report_segment("scratch_pattern", __scratch_pattern_start, __scratch_pattern_end, run);
    // Only place and length are given for this area, with no checksum, as the checksum table is
    // itself put in .scratch.
    serial_puts("scratch=");
    serial_hex(uint64_t(__scratch_start) - run);
    serial_putc(',');
    serial_hex(uint64_t(__scratch_end - __scratch_start));
    serial_putc('\n');
    serial_puts("bss=");
    serial_hex(uint64_t(__bss_start) - run);
    serial_putc(',');
    serial_hex(uint64_t(__bss_end - __bss_start));
    serial_putc('\n');
    report_hex("bss_dirty_at_entry", s.bss_dirty);
    // A second look at .bss, taken now, whereas bss_dirty was recorded at entry. The two can
    // differ if anything wrote there in between.
    bool zero = true;
    for (const uint8_t* b = __bss_start; b < __bss_end; ++b) zero = zero && *b == 0;
    report_hex("bss_zero", zero);
}

}  // namespace

extern "C" [[noreturn]] void report_main(const entry_state* state) {
    // Must come before the first checksum: of() does not notice an unbuilt table and would just
    // return wrong values.
    crc.build();
    serial_puts("\ntest-kernel report begin\n");
    report_registers(*state);
    // entry.S copied a block that lies above the 4 GiB our tables map.
    bool high_block = state->rsi >> 32;
    report_hex("block_above_4g", high_block);
    // A block at 0x140000000 gives 1 when shifted right by 32, so the copy is read; one at
    // 0x9800000 gives 0 and is read in place through rsi.
    report_block(*reinterpret_cast<const boot::boot_params*>(high_block ? uint64_t(entry_block_copy) : state->rsi));
    report_image(*state);
    serial_puts("test-kernel report end\n");
    // Has to follow the last line of the report, since QEMU's debug-exit device ends the run on
    // this write. Where no such device answers, execution goes on to the halt.
    outb(debug_exit_port, debug_exit_value);
    halt_forever();
}
