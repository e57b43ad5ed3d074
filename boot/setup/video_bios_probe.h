// The BIOS card's text-mode tests, on the VGA registers.
#pragma once

#include <stdint.h>

namespace setup {

// Attribute-controller register `index`, read with the palette-address
// source bit kept set (the screen stays on); the controller's index and
// flip-flop are left as the BIOS keeps them (index state).
uint8_t read_attribute_register(uint16_t crt_port, uint8_t index);
// The mode the BIOS just set shows text: attribute 0x10 and graphics 6 in
// text mode, cursor location low 0.
bool text_mode_shown(uint16_t crt_port);

}  // namespace setup
