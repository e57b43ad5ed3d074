// GOP first, UGA as the fall-back; the handle carrying the console wins.
#include "boot/efi/graphics.h"

#include "boot/decompressor/string_routines.h"
#include "boot/efi/call_layer.h"

namespace {

// A chosen GOP that cannot be described truthfully: nothing is described.
constexpr efi_status gop_not_describable = EFI_UNSUPPORTED;

// The mode record up to PixelsPerScanLine, the last field read.
constexpr uint64_t gop_mode_info_size = 0x24;

// With a buffer of 0 and size 0 the call fails with EFI_BUFFER_TOO_SMALL and puts the needed bytes
// in *size; a second call with a buffer fills in the handles. The 0 after the GUID is the search
// key, which a ByProtocol search does not use.
efi_status locate_by_protocol(const efi_guid* guid, uint64_t* size, uint64_t buffer) {
    return efi_call_firmware(efi_current_call_table()->LocateHandle, ByProtocol, efi_addr(guid), 0,
                             efi_addr(size), buffer);
}

efi_status handle_protocol(uint64_t handle, const efi_guid* guid, uint64_t* interface) {
    return efi_call_firmware(efi_current_call_table()->HandleProtocol, handle, efi_addr(guid),
                             efi_addr(interface));
}

// Counts the zeros below the lowest set bit, then the run of ones: 0x00ff0000 gives position 16
// and size 8. A mask of 0 gives 0 and 0, and has to be kept out of the first loop, which would not
// end.
void mask_field(uint32_t mask, uint8_t* size, uint8_t* position) {
    uint8_t pos = 0, len = 0;
    if (mask) {
        while (!(mask & 1)) {
            mask >>= 1;
            ++pos;
        }
        while (mask & 1) {
            mask >>= 1;
            ++len;
        }
    }
    *size = len;
    *position = pos;
}

// The arguments come in pairs, size before position, in the order red, green, blue, reserved.
void set_colours(boot::screen_info* si, uint8_t rs, uint8_t rp, uint8_t gs, uint8_t gp, uint8_t bs, uint8_t bp,
                 uint8_t xs, uint8_t xp) {
    si->red_size = rs;
    si->red_pos = rp;
    si->green_size = gs;
    si->green_pos = gp;
    si->blue_size = bs;
    si->blue_pos = bp;
    si->reserved_size = xs;
    si->reserved_pos = xp;
}

// Values copied out of the firmware's records during the search, so that screen_info is filled
// only after a handle has been settled on. The masks are in the order red, green, blue, reserved.
struct chosen_gop {
    uint16_t width, height;
    uint32_t format;
    uint32_t masks[4];
    uint32_t pixels_per_line;
    uint64_t frame_buffer;
};

}  // namespace

// The line length is worked out in 64 bits before anything is stored, so an early false leaves si
// as it was. fb_width must already be set, since the last branch derives the line from it.
bool efi_pixel_layout(boot::screen_info* si, uint32_t pps, uint32_t red, uint32_t green, uint32_t blue,
                      uint32_t reserved, uint32_t format) {
    uint64_t line;
    uint16_t depth;
    if (format == 0 || format == 1) {
        depth = 32;
        // Four bytes a pixel: 1920 pixels give 7680, while 16384 give 65536, one more than the
        // 16-bit field can hold.
        line = uint64_t(pps) * 4;
    } else if (format == 2) {
        uint8_t s[4], p[4];
        mask_field(red, &s[0], &p[0]);
        mask_field(green, &s[1], &p[1]);
        mask_field(blue, &s[2], &p[2]);
        mask_field(reserved, &s[3], &p[3]);
        // The depth is the sum of the four mask sizes. Masks of 5, 6 and 5 bits with no reserved
        // bits give 16, so 1024 pixels take 2048 bytes.
        depth = uint16_t(s[0] + s[1] + s[2] + s[3]);
        line = uint64_t(pps) * depth / 8;
    } else {
        depth = 4;
        line = si->fb_width / 2;
    }
    if (line > 0xffff) return false;
    si->fb_depth = depth;
    si->fb_line_length = uint16_t(line);
    if (format == 0) {
        set_colours(si, 8, 0, 8, 8, 8, 16, 8, 24);
    } else if (format == 1) {
        set_colours(si, 8, 16, 8, 8, 8, 0, 8, 24);
    } else if (format == 2) {
        mask_field(red, &si->red_size, &si->red_pos);
        mask_field(green, &si->green_size, &si->green_pos);
        mask_field(blue, &si->blue_size, &si->blue_pos);
        mask_field(reserved, &si->reserved_size, &si->reserved_pos);
    } else {
        set_colours(si, 0, 0, 0, 0, 0, 0, 0, 0);
    }
    return true;
}

efi_status efi_find_gop(boot::screen_info* si, uint64_t size) {
    uint64_t buffer = 0;
    efi_status status = efi_allocate_pool(size, &buffer);
    if (status != EFI_SUCCESS) return status;
    uint64_t filled = size;
    status = locate_by_protocol(&efi_guids::graphics_output, &filled, buffer);
    if (status != EFI_SUCCESS) {
        efi_free_pool(buffer);
        return status;
    }

    bool wide = efi_firmware_is_64bit();
    uint64_t count = efi_handle_count(filled, size);
    chosen_gop chosen{};
    bool have = false;
    uint64_t gop = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t handle = efi_handle_at(buffer, i);
        gop = 0;
        if (handle_protocol(handle, &efi_guids::graphics_output, &gop) != EFI_SUCCESS) continue;
        uint64_t con_out = 0;
        bool carries_console = handle_protocol(handle, &efi_guids::console_out_device, &con_out) == EFI_SUCCESS;
        uint64_t mode = efi_read_native(gop, 0x18, 0x0c);
        uint32_t mode_number = efi_read_u32(mode + 4);
        uint64_t info_size = 0, info = 0;
        if (efi_call_firmware(efi_read_native(gop, 0, 0), gop, mode_number, efi_addr(&info_size),
                              efi_addr(&info)) != EFI_SUCCESS ||
            info == 0 || info_size < gop_mode_info_size)
            continue;
        if (!have || carries_console) {
            chosen.width = uint16_t(efi_read_u32(info + 4));
            chosen.height = uint16_t(efi_read_u32(info + 8));
            chosen.format = efi_read_u32(info + 0x0c);
            for (int m = 0; m < 4; ++m) chosen.masks[m] = efi_read_u32(info + 0x10 + 4 * m);
            chosen.pixels_per_line = efi_read_u32(info + 0x20);
            chosen.frame_buffer = efi_read_u64(mode + (wide ? 0x18 : 0x10));
            have = true;
            if (carries_console) break;
        }
    }
    if (!have) {
        efi_free_pool(buffer);
        return EFI_NOT_FOUND;
    }

    // fb_base holds 32 bits: a frame buffer above them is not described.
    boot::screen_info described;
    bootlib::memcpy(&described, si, sizeof described);
    described.fb_pages = 1;
    described.display_kind = display_kind_efi;
    described.fb_width = chosen.width;
    described.fb_height = chosen.height;
    described.fb_base = uint32_t(chosen.frame_buffer);
    bool fits = chosen.frame_buffer >> 32 == 0 &&
                efi_pixel_layout(&described, chosen.pixels_per_line, chosen.masks[0], chosen.masks[1],
                                 chosen.masks[2], chosen.masks[3], chosen.format);
    efi_free_pool(buffer);
    if (!fits) return gop_not_describable;
    described.fb_capabilities |= 1;
    described.fb_size = uint32_t(described.fb_line_length) * described.fb_height;
    bootlib::memcpy(si, &described, sizeof described);
    return EFI_SUCCESS;
}

void efi_find_uga(boot::screen_info* si) {
    uint64_t size = 0;
    if (locate_by_protocol(&efi_guids::uga_draw, &size, 0) != EFI_BUFFER_TOO_SMALL) return;
    uint64_t buffer = 0;
    if (efi_allocate_pool(size, &buffer) != EFI_SUCCESS) return;
    uint64_t filled = size;
    if (locate_by_protocol(&efi_guids::uga_draw, &filled, buffer) != EFI_SUCCESS) {
        efi_free_pool(buffer);
        return;
    }
    uint64_t count = efi_handle_count(filled, size);
    uint32_t width = 0, height = 0;
    bool chosen = false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t handle = efi_handle_at(buffer, i);
        uint64_t uga = 0;
        if (handle_protocol(handle, &efi_guids::uga_draw, &uga) != EFI_SUCCESS) continue;
        uint64_t pci = 0;
        handle_protocol(handle, &efi_guids::pci_io, &pci);
        uint32_t h = 0, v = 0, depth = 0, refresh = 0;
        if (efi_call_firmware(efi_read_native(uga, 0, 0), uga, efi_addr(&h), efi_addr(&v), efi_addr(&depth),
                              efi_addr(&refresh)) != EFI_SUCCESS)
            continue;
        // The first UGA, unless a later one is a PCI device.
        if (!chosen || pci) {
            width = h;
            height = v;
            if (pci) break;
            chosen = true;
        }
    }
    if (width || height) {
        si->display_kind = display_kind_efi;
        si->fb_depth = 32;
        si->fb_width = uint16_t(width);
        si->fb_height = uint16_t(height);
        set_colours(si, 8, 16, 8, 8, 8, 0, 8, 24);
    }
    efi_free_pool(buffer);
}

// Clears the description first, so every path that finds nothing leaves zeros. UGA is tried when
// GOP is absent or fails, but not when a GOP was chosen and could not be described.
void efi_setup_graphics(boot::boot_params* block) {
    boot::screen_info* si = &block->screen;
    bootlib::memset(si, 0, sizeof *si);
    uint64_t size = 0;
    efi_status status = locate_by_protocol(&efi_guids::graphics_output, &size, 0);
    if (status == EFI_BUFFER_TOO_SMALL) status = efi_find_gop(si, size);
    if (status != EFI_SUCCESS && status != gop_not_describable) efi_find_uga(si);
}
