// The kernel command line from the image's load options, the "efi=" words,
// and the files that "initrd=" names, loaded back to back into one area.
#pragma once

#include <stdint.h>

#include "boot/efi/efi_types.h"

// In the image nothing is exported, so no access goes through the GOT.
#if !__STDC_HOSTED__
#pragma GCC visibility push(hidden)
#endif

// Largest single read from a file; all ones after "efi=nochunk".
extern uint64_t efi_read_chunk_limit;
constexpr uint64_t efi_default_read_chunk = 0x100000;

constexpr int efi_initrd_name_units = 256;  // including the terminating unit

// The loaded-image members used (64-bit layout: the PE path has 64-bit
// firmware only).
constexpr uint32_t loaded_image_load_options_size = 0x30;
constexpr uint32_t loaded_image_load_options = 0x38;
constexpr uint32_t loaded_image_image_base = 0x40;

// Returns the address of the line (whole pages, first fit), or 0 without
// memory; *size is the number of bytes requested for it.
uint64_t efi_load_options_to_utf8(uint64_t loaded_image, uint64_t* size);
efi_status efi_apply_efi_option(const char* cmdline);
efi_status efi_load_initrd_files(uint64_t loaded_image, const char* cmdline, const char* option,
                                 uint64_t maximum, uint64_t* address, uint64_t* size);

#if !__STDC_HOSTED__
#pragma GCC visibility pop
#endif
