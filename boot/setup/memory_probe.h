// What only the BIOS can tell about memory and the platform, stored in the
// block for the kernel. No query stops the setup or prints anything.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

namespace setup {

constexpr uint32_t e820_signature = 0x534d4150;  // "SMAP"
constexpr int e820_max_records = 128;

// The one buffer every E820 record arrives in. 20 bytes are asked for, but
// some BIOSes write 24 (with an attribute word) whatever ECX says.
struct e820_bios_record {
    boot::e820_range range;
    uint32_t extended_attributes;
};
extern e820_bios_record e820_buffer;

void probe_memory();
void read_keyboard_state();
void read_system_config_table();
void read_speedstep_info();

}  // namespace setup
