// Buffers the VESA BIOS fills, kept apart for the tests.
#pragma once

#include <stdint.h>

namespace setup {

// 4F00h: a VBE 2.0 or later BIOS may write 512 bytes whatever was preset.
constexpr uint32_t vbe_controller_info_size = 512;
extern uint8_t vbe_controller_info[vbe_controller_info_size];
extern uint8_t vbe_mode_info[256];

// The mode numbers are read up to 0xFFFF, and never past the end of the
// list's segment.
uint32_t vbe_mode_list_limit(uint16_t offset);

}  // namespace setup
