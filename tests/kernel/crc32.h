// CRC-32 as gzip and zlib compute it (reflected 0xEDB88320, inverted), so
// the host can check the values with zlib.crc32.
#pragma once

#include <stdint.h>

namespace testio {

struct crc32_table {
    uint32_t entry[256];
    void build() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            entry[n] = c;
        }
    }
    uint32_t of(const uint8_t* data, uint64_t length) const {
        uint32_t c = 0xffffffffu;
        for (uint64_t i = 0; i < length; ++i) c = entry[(c ^ data[i]) & 0xff] ^ (c >> 8);
        return ~c;
    }
};

}  // namespace testio
