// What the builder derives from the kernel and its gzip member, and the rules
// without which the decompressor could not place the kernel.
#pragma once

#include <stdint.h>

#include "elf_reader.h"

namespace builder {

// Program headers the decompressor's heap holds (56 bytes each, a block
// ending strictly below the end of the 32 KiB heap).
constexpr size_t max_program_headers = (0x8000 - 1) / 56;

struct kernel_facts {
    uint64_t packed_length;
    uint64_t inflated_size;
    uint64_t target_gap;
    uint64_t footprint;  // from the link base to the end of the last segment's memory
};

// Refuses a member with a bad magic or method, or flag bits other than FNAME.
void check_gzip_member(const bytes& member);
// Refuses a kernel the decompressor cannot place, naming the rule.
void check_kernel_layout(const bytes& kernel);

// damaged_member: the member was cut short on purpose (test images); its
// trailer then does not describe the kernel.
kernel_facts derive_kernel_facts(const bytes& kernel, const bytes& member, bool damaged_member);

}  // namespace builder
