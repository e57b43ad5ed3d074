// What the test loader is asked to do, read from its multiboot command line:
//   L=<hex> entry=32|64 keepsegs=0|1 sentinel=0|1 junk=0|1 align=<hex> irq=0|1
//   -- <kernel command line>
#pragma once

#include <stdint.h>

namespace testloader {

struct scenario {
    uint64_t load_address = 0x100000;  // may lie above 4 GiB with entry=64
    int entry_bits = 32;
    bool keep_segments = false;
    bool careless_copy = false;   // copy the image's first bytes into the block
    bool junk_reserved = false;   // junk in the reserved bytes, block otherwise proper
    uint32_t alignment = 0;       // 0: as the image's header says
    bool interrupts = false;      // enter start64 with IF = 1 and a timer running
    const char* kernel_cmdline = "";
};

inline bool starts_with(const char* s, const char* prefix) {
    while (*prefix)
        if (*s++ != *prefix++) return false;
    return true;
}

inline uint64_t parse_number(const char* s) {
    uint64_t value = 0;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    for (;; ++s) {
        char c = *s;
        uint64_t digit;
        if (c >= '0' && c <= '9') digit = uint64_t(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = uint64_t(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = uint64_t(c - 'A' + 10);
        else break;
        value = value * uint64_t(base) + digit;
    }
    return value;
}

// Tokens are separated by spaces; the first one (the loader's own path) and
// unknown ones are ignored.
inline scenario parse_scenario(const char* line) {
    scenario s;
    const char* p = line;
    while (*p) {
        while (*p == ' ') ++p;
        if (starts_with(p, "-- ") || (p[0] == '-' && p[1] == '-' && p[2] == 0)) {
            s.kernel_cmdline = p[2] ? p + 3 : p + 2;
            break;
        }
        if (starts_with(p, "L=")) s.load_address = parse_number(p + 2);
        else if (starts_with(p, "entry=")) s.entry_bits = int(parse_number(p + 6));
        else if (starts_with(p, "keepsegs=")) s.keep_segments = parse_number(p + 9) != 0;
        else if (starts_with(p, "sentinel=")) s.careless_copy = parse_number(p + 9) != 0;
        else if (starts_with(p, "junk=")) s.junk_reserved = parse_number(p + 5) != 0;
        else if (starts_with(p, "align=")) s.alignment = uint32_t(parse_number(p + 6));
        else if (starts_with(p, "irq=")) s.interrupts = parse_number(p + 4) != 0;
        while (*p && *p != ' ') ++p;
    }
    return s;
}

}  // namespace testloader
