// Search of the kernel command line for name=value words and bare words.
// The scan is written once over a byte reader, so that the 64-bit image reads
// the line by flat address and the 16-bit setup through a far segment.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bootlib {

// A search sees at most the 64 KiB window that starts at the line's address
// rounded down to 16 bytes.
constexpr uint32_t cmdline_window(uint64_t address) { return 0x10000u - uint32_t(address & 15); }

constexpr bool is_blank(uint8_t c) { return c >= 0x01 && c <= 0x20; }

// Reader: `uint32_t size() const` (bytes in the window) and
// `uint8_t operator[](uint32_t i) const`.
template <typename Reader>
int scan_value(const Reader& line, const char* name, char* buffer, int size) {
    enum { word_start, matching, skipping, copying } state = word_start;
    const char* cursor = name;
    char* out = buffer;
    int length = -1;
    for (uint32_t i = 0; i < line.size(); ++i) {
        uint8_t c = line[i];
        if (c == 0) break;
        if (state == word_start) {
            if (is_blank(c)) continue;
            cursor = name;
            state = matching;
        }
        if (state == matching) {
            if (c == '=' && *cursor == 0) {
                out = buffer;
                length = 0;
                state = copying;
            } else if (is_blank(c)) {
                state = word_start;
            } else if (*cursor != 0 && uint8_t(*cursor) == c) {
                ++cursor;
            } else {
                state = skipping;
            }
        } else if (state == skipping) {
            if (is_blank(c)) state = word_start;
        } else if (state == copying) {
            if (is_blank(c)) {
                state = word_start;
            } else {
                if (length < size - 1) *out++ = char(c);
                ++length;
            }
        }
    }
    if (size > 0) *out = 0;
    return length;
}

template <typename Reader>
int scan_flag(const Reader& line, const char* name) {
    enum { word_start, matching, skipping } state = word_start;
    const char* cursor = name;
    int start = 0;
    for (uint32_t i = 0; i < line.size(); ++i) {
        uint8_t c = line[i];
        if (state == word_start) {
            if (c == 0) return 0;
            if (is_blank(c)) continue;
            start = int(i) + 1;
            cursor = name;
            state = matching;
        }
        if (state == matching) {
            if (*cursor == 0) {
                if (c == 0 || is_blank(c)) return start;
                state = skipping;
            } else if (c == 0) {
                return 0;
            } else if (is_blank(c)) {
                state = word_start;
            } else if (uint8_t(*cursor) == c) {
                ++cursor;
            } else {
                state = skipping;
            }
        } else if (state == skipping) {
            if (c == 0) return 0;
            if (is_blank(c)) state = word_start;
        }
    }
    return 0;
}

// Flat reader: the line is addressable as ordinary memory.
struct flat_line {
    const uint8_t* base;
    uint32_t limit;
    uint32_t size() const { return limit; }
    uint8_t operator[](uint32_t i) const { return base[i]; }
};

inline int scan_option_value(uint64_t address, const char* name, char* buffer, int size) {
    if (address == 0) return -1;
    flat_line line{reinterpret_cast<const uint8_t*>(uintptr_t(address)), cmdline_window(address)};
    return scan_value(line, name, buffer, size);
}

inline int scan_option_flag(uint64_t address, const char* name) {
    if (address == 0) return -1;
    flat_line line{reinterpret_cast<const uint8_t*>(uintptr_t(address)), cmdline_window(address)};
    return scan_flag(line, name);
}

// Searches of the stage's own command line (each stage defines where it is).
int find_option_value(const char* name, char* buffer, int size);
int find_option_flag(const char* name);

}  // namespace bootlib
