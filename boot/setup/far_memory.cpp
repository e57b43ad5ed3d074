/*
 * Copies bytes upwards from another segment into a setup variable; the source offset wraps at 64
 * KiB.
 */
#include "boot/setup/far_memory.h"

#include "boot/setup/setup_hw.h"

namespace setup {

void copy_from_far(void* dst, uint16_t segment, uint16_t offset, uint32_t count) {
    auto* d = static_cast<uint8_t*>(dst);
    for (uint32_t i = 0; i < count; ++i) d[i] = hw::far_read8(segment, uint16_t(offset + i));
}

}  // namespace setup
