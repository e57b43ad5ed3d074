// The setup heap: a bump allocator between E and the heap end, given back
// only all at once.
#pragma once

#include <stdint.h>

extern "C" {
// Offsets in the setup segment; both start at E (initialised data).
extern uint32_t setup_heap_position;
extern uint32_t setup_heap_end;
}

namespace setup {

bool setup_heap_room(uint32_t n);
// Aligns the position up (alignment a power of two) and hands out
// size * count bytes from there. Checks nothing: ask setup_heap_room first.
uint32_t setup_heap_alloc(uint32_t size, uint32_t alignment, uint32_t count);
void setup_heap_reset();

}  // namespace setup
