// The VESA card: the BIOS's VBE text modes.
#include "boot/setup/video_vesa.h"

#include "boot/setup/bios_call.h"
#include "boot/setup/heap.h"
#include "boot/setup/setup_hw.h"
#include "boot/setup/video_cards.h"

namespace setup {

uint8_t vbe_controller_info[vbe_controller_info_size];
uint8_t vbe_mode_info[256];

namespace {

// Low byte 4F says the function exists, high byte 0 that it succeeded; comparing the whole word
// checks both.
constexpr uint16_t vbe_ok = 0x004f;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

__attribute__((noinline)) uint16_t vbe_call(uint16_t ax, uint16_t bx, uint16_t cx, uint8_t* buffer) {
    bios_regs r;
    bios_regs_init(&r);
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    if (buffer) r.di = hw::near_offset(buffer);
    bios_call(0x10, &r, &r);
    return r.ax;
}

// 4F01h for one mode; true when it is a supported mode with BIOS text
// output that is not a graphics mode.
bool vbe_text_mode(uint16_t number) {
    // Cleared so that fields the BIOS leaves unwritten do not show the previous mode's values.
    for (uint8_t& b : vbe_mode_info) b = 0;
    if (vbe_call(0x4f01, 0, number, vbe_mode_info) != vbe_ok) return false;
    // Bits 0 and 2 must be set and bit 4 clear: 0x0f passes, 0x1f is graphics, 0x0b lacks BIOS
    // output.
    return (get16(vbe_mode_info) & 0x15) == 0x05;
}

}  // namespace

// Counts whole 16-bit entries up to the segment's end: offset 0xfffc leaves two, 0xffff none.
uint32_t vbe_mode_list_limit(uint16_t offset) { return (0x10000u - offset) / 2; }

int vesa_card_probe() {
    video_card& card = video_card_table[card_vesa];
    card.modes = begin_heap_mode_list();
    if (vbe_call(0x4f00, 0, 0, vbe_controller_info) != vbe_ok) return 0;
    const uint8_t* info = vbe_controller_info;
    // Versions up to 1.1 are turned down; 0x0102 is the lowest accepted.
    if (info[0] != 'V' || info[1] != 'E' || info[2] != 'S' || info[3] != 'A' || get16(info + 4) <= 0x0101) return 0;
    uint16_t list_offset = get16(info + 0x0e), list_segment = get16(info + 0x10);
    uint32_t limit = vbe_mode_list_limit(list_offset);
    int count = 0;
    for (uint32_t i = 0; i < limit; ++i) {
        uint16_t number = hw::far_read16(list_segment, uint16_t(list_offset + 2 * i));
        if (number == 0xffff) break;
        // A full heap ends the list early and keeps the modes found so far.
        if (!setup_heap_room(sizeof(video_mode_entry))) break;
        if (number > 0x1ff) continue;
        if (!vbe_text_mode(number)) continue;
        // Ids lie 0x0200 above the VBE number, so mode 0x109 is listed as 0x0309; vesa_card_set
        // subtracts it again.
        append_heap_mode(uint16_t(0x0200 + number), get16(vbe_mode_info + 0x12), get16(vbe_mode_info + 0x14));
        ++count;
    }
    return count;
}

int vesa_card_set(const video_mode_entry& mode) {
    uint16_t number = uint16_t(mode.id - 0x0200);
    // Asked again because apply_video_request can pass a number that was never listed.
    if (!vbe_text_mode(number)) return -1;
    if (vbe_call(0x4f02, number, 0, nullptr) != vbe_ok) return -1;
    // Stored only after the mode is set, so a refused mode leaves the earlier size in force.
    forced_cols = mode.columns;
    forced_rows = mode.rows;
    screen_restore_needed = 1;
    return 0;
}

}  // namespace setup
