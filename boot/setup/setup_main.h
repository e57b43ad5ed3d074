// The setup's main sequence, from the header copy to the switch.
#pragma once

#include <stdint.h>

namespace setup {

// Bytes kept for the stack below the stack pointer, and the heap_end_offset
// bias of the boot protocol.
constexpr uint32_t stack_reserve = 0x200;

// The heap end for a loader that set load_flags bit 7: the smaller of its
// heap end and the stack pointer less the stack's room, in 32 bits. A stack
// pointer below the room leaves no heap (0), rather than wrapping.
constexpr uint32_t heap_end_for(uint16_t heap_end_offset, uint32_t stack_pointer) {
    uint32_t loader = uint32_t(heap_end_offset) + stack_reserve;
    uint32_t below_stack = stack_pointer > stack_reserve ? stack_pointer - stack_reserve : 0;
    return loader < below_stack ? loader : below_stack;
}

void copy_header();
void set_heap_end();

}  // namespace setup

extern "C" [[noreturn]] void setup_main();
