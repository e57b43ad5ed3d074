// The decompressor: inflates the packed kernel into place, moves its loadable
// segments and returns its entry. Every failure halts with a message.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"

namespace decomp {

constexpr uint32_t heap_size = 0x8000;
constexpr uint32_t input_buffer_size = 0x4000;
constexpr uint32_t phdr_entry_size = 56;
constexpr uint64_t output_alignment = 0x200000;
constexpr uint64_t highest_heap_address = 0x3fffffffffffull;

// Module-level state: zero on entry (the head clears it), set during the run.
struct state {
    boot::boot_params* block;
    // Text screen of the console.
    uint8_t* text_buffer;
    uint16_t crtc_index_port;
    int screen_lines;
    int screen_cols;
    // Heap.
    uintptr_t heap_start;
    uintptr_t heap_end;
    uintptr_t heap_next;
    int32_t heap_live_blocks;
};
extern state g;

void* heap_alloc(int32_t size);
void heap_release(void* block);
int refill_input(uint8_t* buffer, int capacity);
[[noreturn]] void halt_with_message(const char* text);

// Inflates the member at packed into output; returns the number of bytes
// inflated.
uint64_t gunzip_member(const uint8_t* packed, int64_t packed_length, uint8_t* output);
void place_elf_segments(uint8_t* output, uint64_t inflated_length);

void console_write(const char* s);
void screen_scroll();

}  // namespace decomp

extern "C" uint64_t decompress_kernel(boot::boot_params* block, uint8_t* heap, const uint8_t* packed,
                                      int64_t packed_length, uint8_t* output);
