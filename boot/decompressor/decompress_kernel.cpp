/*
 * Runs the decompressor from the boot parameters to the address of the unpacked kernel. The entry
 * function records the block in the shared state `g`, cleans it and sets up the console before
 * printing, then sets the heap bounds that gunzip_member allocates from. Inflation comes before
 * segment placement, which works on the inflated image in the same output area. Option lookups
 * read the command line through `g.block`, so they work only once that is set.
 */
#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/hw.h"
#include "boot/decompressor/option_search.h"
#include "boot/decompressor/serial_console.h"
#include "boot/decompressor/string_routines.h"

namespace decomp {

state g;

namespace {

// Both ends are inclusive, hence the + 1 when a length is computed.
struct byte_range {
    uint16_t first, last;
};

// Fields a careless loader may have filled with image bytes.
constexpr byte_range stale_ranges[] = {
    {0x0c0, 0x1bf}, {0x1eb, 0x1f0}, {0x268, 0x28f}, {0xcd0, 0xcff}, {0xeec, 0xfff},
};

// Must run before the first option lookup, because the upper half of the command line address is
// in a stale range.
void sanitise(boot::boot_params* block) {
    if (!block->sentinel) return;
    auto* bytes = reinterpret_cast<uint8_t*>(block);
    for (const byte_range& r : stale_ranges) bootlib::memset(bytes + r.first, 0, r.last - r.first + 1u);
}

void setup_text_screen(const boot::screen_info& si) {
    bool mono = si.video_mode == 7;
    g.text_buffer = hw::text_memory(mono ? 0xb0000 : 0xb8000);
    g.crtc_index_port = mono ? 0x3b4 : 0x3d4;
    g.screen_lines = si.video_lines;
    g.screen_cols = si.video_cols;
}

}  // namespace

// Does not return, so callers need no error path after it.
void halt_with_message(const char* text) {
    console_write("\n\n");
    console_write(text);
    console_write("\n\n -- System halted");
    hw::halt_forever();
}

}  // namespace decomp

namespace bootlib {

// The command line lies where the block says, at a 64-bit address.
static uint64_t cmdline_address() {
    // The upper half is widened before the shift: high 0x1 and low 0x20000 give 0x100020000.
    const boot::boot_params* b = decomp::g.block;
    return uint64_t(b->cmdline_address_high) << 32 | b->hdr.cmdline_address;
}

int find_option_value(const char* name, char* buffer, int size) {
    return scan_option_value(cmdline_address(), name, buffer, size);
}

int find_option_flag(const char* name) { return scan_option_flag(cmdline_address(), name); }

}  // namespace bootlib

using namespace decomp;

extern "C" uint64_t decompress_kernel(boot::boot_params* block, uint8_t* heap, const uint8_t* packed,
                                      int64_t packed_length, uint8_t* output) {
    // The complement is an int after promotion, and the cast brings it back to the byte 0xfd.
    block->hdr.load_flags &= uint8_t(~boot::load_flag_randomised);
    g.block = block;
    sanitise(block);
    setup_text_screen(block->screen);
    bootlib::boot_console_setup();
    console_write("early console in decompress_kernel\n");

    g.heap_start = uintptr_t(heap);
    g.heap_end = g.heap_start + heap_size;

    // Tests the low 21 bits: 0x1000000 passes, 0x1100000 halts.
    if (uintptr_t(output) & (output_alignment - 1)) halt_with_message("Destination address inappropriately aligned");
    if (uintptr_t(heap) > highest_heap_address) halt_with_message("Destination address too large");

    console_write("\nDecompressing Vemor... ");
    uint64_t inflated = gunzip_member(packed, packed_length, output);
    place_elf_segments(output, inflated);
    console_write("done.\nBooting the kernel.\n");
    // The kernel is entered at the very start of the output area.
    return uintptr_t(output);
}
