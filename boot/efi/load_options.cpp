// Load options (UCS-2, maybe unterminated) to a NUL-terminated UTF-8 line.
#include "boot/decompressor/string_routines.h"
#include "boot/efi/call_layer.h"
#include "boot/efi/command_line.h"
#include "boot/efi/memory.h"

namespace {

bool is_high_surrogate(uint16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// Writes one to four bytes and returns the position after them; U+20AC becomes e2 82 ac. It checks
// no bounds, so the caller must have counted enough room.
uint8_t* put_utf8(uint8_t* out, uint32_t cp) {
    if (cp < 0x80) {
        *out++ = uint8_t(cp);
    } else if (cp < 0x800) {
        *out++ = uint8_t(0xc0 | cp >> 6);
        *out++ = uint8_t(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out++ = uint8_t(0xe0 | cp >> 12);
        *out++ = uint8_t(0x80 | (cp >> 6 & 0x3f));
        *out++ = uint8_t(0x80 | (cp & 0x3f));
    } else {
        *out++ = uint8_t(0xf0 | cp >> 18);
        *out++ = uint8_t(0x80 | (cp >> 12 & 0x3f));
        *out++ = uint8_t(0x80 | (cp >> 6 & 0x3f));
        *out++ = uint8_t(0x80 | (cp & 0x3f));
    }
    return out;
}

}  // namespace

// One pass counts the bytes, a second writes them. Returns the line's address, or 0 with *size
// untouched when the allocation fails; absent options give an empty line of one byte.
uint64_t efi_load_options_to_utf8(uint64_t loaded_image, uint64_t* size) {
    uint64_t options = efi_read_u64(loaded_image + loaded_image_load_options);
    // The size is in bytes, so half of it is the number of units, and an odd last byte is dropped.
    uint64_t units = efi_read_u32(loaded_image + loaded_image_load_options_size) / 2;
    auto unit = [options](uint64_t i) { return efi_read_u16(options + 2 * i); };

    uint64_t taken = 0, bytes = 0;
    if (options != 0) {
        for (; taken < units; ++taken) {
            uint16_t u = unit(taken);
            if (u == 0 || u == '\n') break;
            // Each surrogate counts as 3, so a pair reserves 6 bytes but takes 4, and a lone one
            // takes exactly the 3 of U+FFFD. *size can therefore exceed the text and its NUL.
            bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        }
    }

    uint64_t line_size = bytes + 1;
    uint64_t line = 0;
    if (efi_alloc_first_fit(line_size, 0, &line) != EFI_SUCCESS) return 0;

    uint8_t* out = reinterpret_cast<uint8_t*>(uintptr_t(line));
    for (uint64_t i = 0; i < taken; ++i) {
        uint16_t u = unit(i);
        if (is_high_surrogate(u) && i + 1 < taken && is_low_surrogate(unit(i + 1))) {
            // Each half carries ten bits: d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
            uint32_t cp = 0x10000 + (uint32_t(u - 0xd800) << 10) + (unit(i + 1) - 0xdc00);
            out = put_utf8(out, cp);
            ++i;
        } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
            out = put_utf8(out, 0xfffd);
        } else {
            out = put_utf8(out, u);
        }
    }
    *out = 0;
    *size = line_size;
    return line;
}

// Walks the comma-separated words, so "efi=debug,nochunk" is recognised too. It must run before
// the initrd files are read, as it only changes the limit used there.
efi_status efi_apply_efi_option(const char* cmdline) {
    const char* list = bootlib::strstr(cmdline, "efi=");
    if (!list) return EFI_SUCCESS;
    const char* word = list + 4;
    for (;;) {
        // With the largest limit, each read asks for all that remains of the file.
        if (bootlib::strncmp(word, "nochunk", 7) == 0) efi_read_chunk_limit = ~0ull;
        while (*word && *word != ',') ++word;
        if (!*word) break;
        ++word;
    }
    return EFI_SUCCESS;
}
