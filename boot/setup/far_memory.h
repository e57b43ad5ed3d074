// Copies between setup variables and memory in another segment.
#pragma once

#include <stdint.h>

namespace setup {

void copy_from_far(void* dst, uint16_t segment, uint16_t offset, uint32_t count);

}  // namespace setup
