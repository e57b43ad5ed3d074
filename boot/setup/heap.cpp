#include "boot/setup/heap.h"

#include "boot/setup/setup_hw.h"

namespace setup {

// The signed comparison makes a position beyond the end count as negative room, not as a huge
// amount.
bool setup_heap_room(uint32_t n) { return int32_t(setup_heap_end - setup_heap_position) >= int32_t(n); }

uint32_t setup_heap_alloc(uint32_t size, uint32_t alignment, uint32_t count) {
    // Position 0x1235 with alignment 16 starts at 0x1240.
    uint32_t start = (setup_heap_position + alignment - 1) & ~(alignment - 1);
    setup_heap_position = start + size * count;
    return start;
}

void setup_heap_reset() { setup_heap_position = hw::image_end(); }

}  // namespace setup
