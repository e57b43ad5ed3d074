// The two routines that the head's EFI entries call.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efi/call_layer.h"

// In the image nothing is exported, so no access goes through the GOT.
#if !__STDC_HOSTED__
#pragma GCC visibility push(hidden)
#endif

extern "C" {
// PE entry: a new block from the image's header, load options and initrd
// files. The block's address, or 0.
uint64_t efi_build_boot_params(efi_call_table* record);
// Every EFI path: completes the block, leaves boot services. The block's
// address (its entry32_address names the image to continue in), or 0.
uint64_t efi_main(efi_call_table* record, boot::boot_params* block);
}

constexpr uint64_t efi_block_size = 0x4000;
constexpr uint8_t efi_loader_type = 0x21;
constexpr uint16_t entry_capability_above_4g = 0x2;

#if !__STDC_HOSTED__
#pragma GCC visibility pop
#endif
