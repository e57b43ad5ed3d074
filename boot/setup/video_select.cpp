/*
 * Resolves a requested mode number to a card and a mode, sets it, and goes back to the menu for as
 * long as the request fails. The text state is captured before the snapshot, which takes its
 * dimensions from it, and again after the mode set, which may have changed them. Cards are probed
 * one class at a time, once per class, and the search walks the mode lists this leaves in the card
 * table.
 */
#include "boot/setup/video_select.h"

#include "boot/setup/heap.h"
#include "boot/setup/printf.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/video_cards.h"
#include "boot/setup/video_menu.h"
#include "boot/setup/video_mode.h"

namespace setup {

uint8_t card_class_probed[2];

void probe_card_class(int probe_class) {
    if (card_class_probed[probe_class]) return;
    card_class_probed[probe_class] = 1;
    for (int i = 0; i < video_card_count; ++i)
        if (video_card_table[i].probe_class == probe_class) video_card_table[i].mode_count = card_probe(i);
}

bool find_listed_mode(uint16_t selector, int* card, const video_mode_entry** mode) {
    int position = 0;
    for (int c = 0; c < video_card_count; ++c) {
        const video_card& vc = video_card_table[c];
        for (int i = 0; i < vc.mode_count; ++i) {
            const video_mode_entry& e = vc.modes[i];
            // Positions are counted as the menu shows them.
            bool shown = mode_shown_in_menu(e);
            // A hidden mode still matches by id or size but uses up no menu position. By size,
            // 80x25 is 25 * 256 + 80 = 0x1950.
            if ((shown && selector == position) || selector == e.id || selector == e.rows * 256 + e.columns) {
                *card = c;
                *mode = &e;
                return true;
            }
            if (shown) ++position;
        }
    }
    return false;
}

int apply_video_request(uint16_t value) {
    using namespace video_request_value;
    if (value == keep) return 0;
    if (value == normal) value = 0x0f00;
    else if (value == extended) value = 0x0f01;
    // Bit 15 is the recalc_height flag, so 0x8f01 looks up 0x0f01. The two aliases are replaced
    // beforehand because they have that bit set too.
    uint16_t selector = value & 0x7fff;
    int card;
    const video_mode_entry* listed;
    // Columns and rows stay 0 for a number found only in a card's extra range; a driver that
    // copies them to forced_cols and forced_rows thereby leaves the size to the BIOS data area.
    video_mode_entry unlisted = {selector, 0, 0, 0};
    const video_mode_entry* mode = &unlisted;
    if (find_listed_mode(selector, &card, &listed)) {
        mode = listed;
    } else {
        for (card = 0; card < video_card_count; ++card) {
            const video_card& vc = video_card_table[card];
            if (selector >= vc.extra_first && selector < vc.extra_first + vc.extra_count) break;
        }
        if (card == video_card_count) return -1;
    }
    int result = card_set(card, *mode);
    if (result) return result;
    if (value & recalc_height) reprogram_text_height();
    return 0;
}

void choose_video_mode() {
    uint16_t request = boot_params.hdr.video_request;
    // Must come before the snapshot, whose copy lives on this heap.
    setup_heap_reset();
    capture_text_state();
    snapshot_screen();
    probe_card_class(0);
    for (;;) {
        if (request == video_request_value::ask) request = video_menu();
        if (apply_video_request(request) == 0) break;
        setup_printf("Undefined video mode number: %x\n", request);
        request = video_request_value::ask;
    }
    boot_params.hdr.video_request = request;
    capture_text_state();
    if (screen_restore_needed && screen_snapshot.copy) redraw_snapshot();
}

}  // namespace setup
