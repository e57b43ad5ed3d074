// What the stub needs of the processor and of its own image. On the target
// these are a few instructions and link-time symbols (efi_cpu_target.cpp);
// the host tests link a fake that records them.
#pragma once

#include <stdint.h>

// In the image nothing is exported, so no access goes through the GOT.
#if !__STDC_HOSTED__
#pragma GCC visibility push(hidden)
#endif

namespace efi_cpu {

// Run-time address of the protected-mode part (where start32 is), 64 bits.
uint64_t image_start();
// Bytes of the protected-mode part that a loader places in memory: what a
// move of the image copies.
uint64_t loaded_image_size();
// The image's own image_memory_size, counted from the output address: what
// the head and the kernel use there, whatever a loader's block says.
uint64_t image_memory_size();
// Disables interrupts and loads the descriptor-table register from the
// 10-byte image at `gdtr`.
void disable_interrupts_and_load_gdt(uint64_t gdtr);

}  // namespace efi_cpu

#if !__STDC_HOSTED__
#pragma GCC visibility pop
#endif
