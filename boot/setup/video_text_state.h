// The text screen as the BIOS has it, recorded in screen_info.
#pragma once

#include <stdint.h>

namespace setup {

// The card kinds the video drivers tell apart; until a card is probed the
// screen counts as CGA/MDA/HGC (25 rows).
enum adapter_kind_t : uint8_t { adapter_cga = 0, adapter_ega = 1, adapter_vga = 2 };

extern uint16_t text_segment;
extern adapter_kind_t adapter_kind;
extern uint16_t forced_cols;
extern uint16_t forced_rows;

void read_cursor_state();
void capture_text_state();

}  // namespace setup
