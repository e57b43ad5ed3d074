// The video mode selection: the mode the loader asked for in video_request,
// or the one picked from the menu, and the screen state for screen_info.
#pragma once

#include <stdint.h>

#include "boot/setup/video_cards.h"

namespace setup {

namespace video_request_value {
constexpr uint16_t normal = 0xffff;    // 0x0F00, 80x25
constexpr uint16_t extended = 0xfffe;  // 0x0F01, the 8-point font
constexpr uint16_t ask = 0xfffd;       // the menu
constexpr uint16_t keep = 0x0f04;      // nothing is set
constexpr uint16_t recalc_height = 0x8000;
}  // namespace video_request_value

struct screen_snapshot_t {
    int columns, rows, cursor_col, cursor_row;
    uint32_t copy;  // heap offset of columns x rows cells; 0: none
};
extern screen_snapshot_t screen_snapshot;
extern uint8_t card_class_probed[2];

void choose_video_mode();
void probe_card_class(int probe_class);
// 0 when accepted and set (or kept), non-zero otherwise.
int apply_video_request(uint16_t value);

void snapshot_screen();
void redraw_snapshot();

// The first listed mode the selector names (by menu position, id or
// rows x 256 + columns); false when none does. Sets *card and *mode.
bool find_listed_mode(uint16_t selector, int* card, const video_mode_entry** mode);

}  // namespace setup
