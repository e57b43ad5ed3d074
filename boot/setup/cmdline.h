// The setup's view of the command line: read through its segment, and only
// below 1 MiB, where real mode reaches.
#pragma once

#include <stdint.h>

namespace setup {

// Lines at or above this address are not searched.
constexpr uint32_t cmdline_reach = 0x100000;

// The old protocol: with no cmdline_address, a magic word at offset 0x20 of
// the setup segment gives the line's offset at 0x22.
constexpr uint16_t old_cmdline_magic = 0xa33f;
constexpr uint16_t old_cmdline_segment = 0x9000;
void apply_old_cmdline_protocol();

}  // namespace setup
