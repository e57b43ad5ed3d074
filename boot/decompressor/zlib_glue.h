// The inflater behind a small interface, so the front end does not see zlib's
// private headers.
#pragma once

#include <stdint.h>

namespace decomp {

enum class inflate_result { stream_end, input_used_up, failed };

// Sizes of zlib's stream record and of its state (the workspace).
uint32_t inflater_stream_size();
uint32_t inflater_workspace_size();

// zlib's CRC-32 (the one of gzip's trailer) of `length` bytes.
uint32_t crc32_of(const uint8_t* data, uint64_t length);

// Inflates a raw DEFLATE stream in one pass: back-references are read from
// the output itself, so no window is allocated. `stream` and `workspace` are
// heap blocks of the sizes above. Reports the bytes read and written.
inflate_result inflate_raw(void* stream, void* workspace, const uint8_t* in, uint64_t in_length, uint8_t* out,
                           uint64_t out_space, uint64_t* consumed, uint64_t* produced);

}  // namespace decomp
