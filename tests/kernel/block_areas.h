// Areas of the boot-parameter block that nothing on the way from the loader
// to the kernel may change, even when the sanitation runs. The loader and
// the kernel both report their checksums ("kept_<first>_<last>=<crc>").
// 0x1e4-0x1e7 (scratch) is left out: start32 uses it as its stack.
#pragma once

#include <stdint.h>

#include "tests/kernel/crc32.h"
#include "tests/kernel/port_io.h"

namespace testio {

struct block_area {
    uint16_t first, last;
};

constexpr block_area kept_areas[] = {
    {0x040, 0x0bf}, {0x1c0, 0x1e3}, {0x1e8, 0x1ea}, {0x290, 0xccf}, {0xd00, 0xeeb},
};

inline void serial_hex3(unsigned value) {
    for (int shift = 8; shift >= 0; shift -= 4) {
        unsigned digit = (value >> shift) & 0xf;
        serial_putc(char(digit < 10 ? '0' + digit : 'a' + digit - 10));
    }
}

inline void report_kept_areas(const char* prefix, const crc32_table& crc, const uint8_t* block) {
    for (const block_area& a : kept_areas) {
        serial_puts(prefix);
        serial_puts("kept_");
        serial_hex3(a.first);
        serial_putc('_');
        serial_hex3(a.last);
        serial_putc('=');
        serial_hex(crc.of(block + a.first, unsigned(a.last - a.first + 1)));
        serial_putc('\n');
    }
}

}  // namespace testio
