// The firmware's graphics output, described in screen_info as an EFI frame
// buffer. Never changes a mode, prints nothing.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efi/efi_types.h"

// In the image nothing is exported, so no access goes through the GOT.
#if !__STDC_HOSTED__
#pragma GCC visibility push(hidden)
#endif

constexpr uint8_t display_kind_efi = 0x70;

void efi_setup_graphics(boot::boot_params* block);
efi_status efi_find_gop(boot::screen_info* si, uint64_t size);
void efi_find_uga(boot::screen_info* si);
// False when the line length does not fit fb_line_length; nothing written then.
bool efi_pixel_layout(boot::screen_info* si, uint32_t pixels_per_line, uint32_t red, uint32_t green,
                      uint32_t blue, uint32_t reserved, uint32_t format);

#if !__STDC_HOSTED__
#pragma GCC visibility pop
#endif
