// What only the BIOS can tell about memory and the platform, stored in the
// block for the kernel. No query stops the setup or prints anything.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

namespace setup {

constexpr uint32_t e820_signature = 0x534d4150;  // "SMAP"
constexpr int e820_max_records = 128;

// The one buffer every E820 record arrives in.
extern boot::e820_range e820_buffer;

void probe_memory();
void read_keyboard_state();
void read_system_config_table();
void read_speedstep_info();

}  // namespace setup
