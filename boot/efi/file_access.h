// Files on the volume that the image was loaded from.
#pragma once

#include <stdint.h>

#include "boot/efi/efi_types.h"

// In the image nothing is exported, so no access goes through the GOT.
#if !__STDC_HOSTED__
#pragma GCC visibility push(hidden)
#endif

efi_status efi_open_root_volume(uint64_t loaded_image, uint64_t* root);
efi_status efi_file_length(uint64_t directory, const uint16_t* name, uint64_t* file, uint64_t* size);
efi_status efi_read_file(uint64_t file, uint64_t* size, uint64_t destination);
efi_status efi_close_file(uint64_t file);

// GetInfo is asked at most this often for a buffer that fits.
constexpr int efi_file_info_attempts = 8;

#if !__STDC_HOSTED__
#pragma GCC visibility pop
#endif
