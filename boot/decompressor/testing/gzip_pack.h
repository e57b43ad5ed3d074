// Packs data as gzip -N -n would (or as a raw DEFLATE stream), with the
// host's zlib, for the tests, the fuzz target and the benchmark.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace fake {

std::vector<uint8_t> gzip_pack(const uint8_t* data, size_t size, int level = 9);
std::vector<uint8_t> deflate_pack(const uint8_t* data, size_t size, int level = 9);

}  // namespace fake
