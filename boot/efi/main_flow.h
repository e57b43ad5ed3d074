// Steps of efi_main: option ROMs, exit from boot services, the memory map
// as E820 ranges.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efi/efi_types.h"

// In the image nothing is exported, so no access goes through the GOT.
#if !__STDC_HOSTED__
#pragma GCC visibility push(hidden)
#endif

constexpr uint32_t efi_alt_mem_kib = 32768;
constexpr uint32_t e820_table_ranges = 128;
// Descriptors of room beyond the map as fetched: what the firmware may add
// between the first fetch and a second ExitBootServices, when only
// GetMemoryMap may be called.
constexpr uint64_t efi_map_slack_descriptors = 8;

void efi_collect_option_roms(boot::boot_params* block);

struct efi_extension {
    uint64_t address;
    uint64_t size;
};

// Leaves boot services; on success the E820 table is written. *left tells
// whether ExitBootServices succeeded, after which nothing may call the
// firmware, the console included.
efi_status exit_boot(boot::boot_params* block, uint64_t image_handle, bool firmware_64bit, efi_extension* ext,
                     bool* left);
efi_status efi_convert_memory_map(boot::boot_params* block, const efi_extension* ext);

// Appends a setup_data record at the end of the block's chain; a chain that
// has no end (a loader's that leads back into itself) is left as it is.
void efi_append_setup_data(boot::boot_params* block, uint64_t record);

#if !__STDC_HOSTED__
#pragma GCC visibility pop
#endif
