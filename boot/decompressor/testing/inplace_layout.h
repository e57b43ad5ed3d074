// Lays out memory as the head does before it calls the decompressor: the
// output area at O, the moved image at O + gap with the member inside it and
// the heap behind it. The arena lies at a fixed address below 2^46 and is
// fenced by inaccessible pages, so a stray write faults.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace fake {

struct inplace {
    uint8_t* output = nullptr;
    uint8_t* member = nullptr;
    uint8_t* heap = nullptr;
    size_t member_length = 0;
    // The whole writable arena, from output on.
    uint8_t* arena = nullptr;
    size_t arena_size = 0;
};

// A page of memory below 4 GiB, for command lines (loaders put them low, and
// a cleared cmdline_address_high must still find them).
char* low_page();
// A cleared page at a fixed page-aligned address, mapped on first use and kept;
// null when the address is taken.
char* page_at(uintptr_t address);

// gap: the distance from output to the moved image; member_offset: where the
// member lies in the moved image; output_shift: how far the output lies above
// the arena's 2^45 start. The heap's end is fenced.
inplace make_inplace(const std::vector<uint8_t>& member, uint64_t gap, size_t member_offset = 0x3b4,
                     size_t output_shift = 0);

}  // namespace fake
