/*
 * Routes probing and setting to the card drivers by table position, and holds what they share: the
 * table of listed modes, the building of a list on the heap and the INT 10h wrapper. A heap list
 * is begun once and then grows record by record, with no other allocation between. mode_id_listed
 * goes by the counts in the table, so it sees a record only once mode_count covers it.
 */
#include "boot/setup/video_cards.h"

#include "boot/setup/bios_call.h"
#include "boot/setup/heap.h"
#include "boot/setup/video_hw.h"

namespace setup {

// Unlisted ids are accepted from 0x0200 to 0x03ff for VESA and from 0x0100 to 0x017f for BIOS;
// VGA, with a count of 0, accepts none.
video_card video_card_table[video_card_count] = {
    {"VGA", nullptr, 0, 0, 0, 0},
    {"VESA", nullptr, 0, 0, 0x0200, 0x0200},
    {"BIOS", nullptr, 0, 1, 0x0100, 0x0080},
};

uint8_t screen_restore_needed;

int card_probe(int card) {
    switch (card) {
    case card_vga: return vga_card_probe();
    case card_vesa: return vesa_card_probe();
    case card_bios: return bios_card_probe();
    }
    return 0;
}

int card_set(int card, const video_mode_entry& mode) {
    switch (card) {
    case card_vga: return vga_card_set(mode);
    case card_vesa: return vesa_card_set(mode);
    case card_bios: return bios_card_set(mode);
    }
    return -1;
}

int mode_id_listed(uint16_t id) {
    for (const video_card& card : video_card_table)
        for (int i = 0; i < card.mode_count; ++i)
            if (card.modes[i].id == id) return 1;
    return 0;
}

video_mode_entry* begin_heap_mode_list() {
    setup_heap_position = (setup_heap_position + 1) & ~1u;
    return static_cast<video_mode_entry*>(video_hw::near_pointer(setup_heap_position));
}

bool append_heap_mode(uint16_t id, uint16_t columns, uint16_t rows) {
    if (!setup_heap_room(sizeof(video_mode_entry))) return false;
    auto* e = static_cast<video_mode_entry*>(video_hw::near_pointer(setup_heap_alloc(sizeof(video_mode_entry), 2, 1)));
    e->id = id;
    e->columns = columns;
    e->rows = rows;
    e->depth = 0;
    return true;
}

__attribute__((noinline)) VIDEO_REGPARM uint32_t video_bios(uint16_t ax, uint16_t bx, uint16_t cx) {
    bios_regs r;
    bios_regs_init(&r);
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    bios_call(0x10, &r, &r);
    return uint32_t(r.bx) << 16 | r.ax;
}

}  // namespace setup
