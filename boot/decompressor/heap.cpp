// The decompressor's heap: 32 KiB, 4-byte aligned blocks, given back only all
// at once when the last live block is released.
#include "boot/decompressor/decompressor.h"

namespace decomp {

void* heap_alloc(int32_t size) {
    if (size < 0) return nullptr;
    if (g.heap_next == 0) g.heap_next = g.heap_start;
    uintptr_t block = (g.heap_next + 3) & ~uintptr_t(3);
    uintptr_t next = block + uintptr_t(size);
    // A block must end strictly below the end of the heap. A refused request
    // leaves the heap as it was.
    if (g.heap_end && next >= g.heap_end) return nullptr;
    g.heap_next = next;
    ++g.heap_live_blocks;
    return reinterpret_cast<void*>(block);
}

void heap_release(void*) {
    if (--g.heap_live_blocks == 0) g.heap_next = g.heap_start;
}

// The whole member is in memory before the decompressor runs.
int refill_input(uint8_t*, int) { return -1; }

}  // namespace decomp
