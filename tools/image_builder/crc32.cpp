/*
 * Computes the CRC bit by bit; passing a returned register back in as reg continues the run.
 */
#include "crc32.h"

namespace builder {

uint32_t crc_register(const uint8_t* data, size_t n, uint32_t reg) {
    for (size_t i = 0; i < n; ++i) {
        reg ^= data[i];
        // The negated low bit is a mask of all ones or zero, which saves a branch.
        for (int b = 0; b < 8; ++b) reg = (reg >> 1) ^ (0xedb88320u & (0u - (reg & 1)));
    }
    return reg;
}

}  // namespace builder
