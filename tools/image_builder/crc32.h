#pragma once

#include "file_io.h"

namespace builder {

// The image's check register: reflected polynomial 0xedb88320, register
// starting at 0xffffffff, no final inversion. Running it over data followed
// by the register's own little-endian value ends at 0.
uint32_t crc_register(const uint8_t* data, size_t n, uint32_t reg = 0xffffffffu);

}  // namespace builder
