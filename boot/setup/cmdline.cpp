/*
 * Locates the kernel command line for the setup and searches it through far reads. The
 * old-protocol routine fills in the header's address when the loader left it zero, so it has to
 * run before the searches. Both searches then wrap that address in a segment view and pass it to
 * the shared scanners.
 */
#include "boot/setup/cmdline.h"

#include "boot/decompressor/option_search.h"
#include "boot/setup/setup_hw.h"
#include "boot/setup/setup_state.h"

namespace setup {

namespace {

// The line through its segment: address / 16, and the rest as the first offset.
struct far_line {
    uint16_t segment;
    uint16_t first;
    uint32_t limit;
    uint32_t size() const { return limit; }
    uint8_t operator[](uint32_t i) const { return hw::far_read8(segment, uint16_t(first + i)); }
};

// The upper bound also keeps address >> 4 within a 16-bit segment.
bool reachable(uint32_t address) { return address != 0 && address < cmdline_reach; }

far_line line_at(uint32_t address) {
    // For example, 0x9a03f becomes segment 0x9a03 with first offset 0xf.
    return far_line{uint16_t(address >> 4), uint16_t(address & 15), bootlib::cmdline_window(address)};
}

}  // namespace

void apply_old_cmdline_protocol() {
    boot::setup_header& h = boot_params.hdr;
    if (h.cmdline_address != 0) return;
    uint16_t seg = hw::setup_segment();
    if (hw::far_read16(seg, 0x20) != old_cmdline_magic) return;
    uint16_t offset = hw::far_read16(seg, 0x22);
    // An offset inside the moved setup counts from the current segment, a larger one from 0x9000.
    // With 0x8000 bytes moved, offset 0x9800 gives 0x90000 + 0x9800 = 0x99800.
    uint32_t base = offset < h.setup_move_bytes ? seg : old_cmdline_segment;
    h.cmdline_address = base * 16 + offset;
}

}  // namespace setup

namespace bootlib {

int find_option_value(const char* name, char* buffer, int size) {
    uint32_t address = setup::boot_params.hdr.cmdline_address;
    if (!setup::reachable(address)) return -1;
    return scan_value(setup::line_at(address), name, buffer, size);
}

int find_option_flag(const char* name) {
    uint32_t address = setup::boot_params.hdr.cmdline_address;
    if (!setup::reachable(address)) return -1;
    return scan_flag(setup::line_at(address), name);
}

}  // namespace bootlib
