// Small ELF kernel images and gzip members for the decompressor tests.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace fixture {

using bytes = std::vector<uint8_t>;

struct segment {
    uint32_t type;     // 1 = PT_LOAD
    uint64_t offset;   // in the file
    uint64_t paddr;    // run-time physical address (link base 0x1000000)
    bytes data;        // p_filesz bytes
};

// An ELF64 file: header, program headers right after it, segment data at
// their offsets, zeros between.
bytes make_elf(const std::vector<segment>& segments, uint64_t entry = 0x1000000);

// A gzip member as gzip -9 -n writes it.
bytes gzip(const bytes& data);
// The raw DEFLATE stream of data.
bytes deflate_raw(const bytes& data);

bytes zeros(size_t n);
bytes random_bytes(size_t n, uint32_t seed);
bytes concat(const bytes& a, const bytes& b);

}  // namespace fixture
