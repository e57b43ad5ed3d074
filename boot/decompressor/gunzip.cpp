// The gzip front end around the inflater.
#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/zlib_glue.h"

namespace decomp {

namespace {

constexpr uint8_t gzip_id1 = 0x1f, gzip_id2 = 0x8b, gzip_deflate = 8, gzip_fname = 0x08;
constexpr int gzip_header_size = 10;
constexpr int gzip_trailer_size = 8;

uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint64_t gunzip_member(const uint8_t* packed, int64_t packed_length, uint8_t* output) {
    if (!output) halt_with_message("Out of memory while allocating output buffer");

    uint8_t* input_buffer = nullptr;
    if (!packed) {
        input_buffer = static_cast<uint8_t*>(heap_alloc(input_buffer_size));
        if (!input_buffer) halt_with_message("Out of memory while allocating input buffer");
        packed = input_buffer;
        packed_length = 0;
    }
    void* stream = heap_alloc(int32_t(inflater_stream_size()));
    if (!stream) halt_with_message("Out of memory while allocating z_stream");
    void* workspace = heap_alloc(int32_t(inflater_workspace_size()));
    if (!workspace) halt_with_message("Out of memory while allocating workspace");

    // The input buffer is the member itself, unless it had to be taken.
    uint8_t* buffer = input_buffer ? input_buffer : const_cast<uint8_t*>(packed);
    if (packed_length == 0) packed_length = refill_input(buffer, input_buffer_size);
    if (packed_length <= 9 || packed[0] != gzip_id1 || packed[1] != gzip_id2 || packed[2] != gzip_deflate)
        halt_with_message("Not a gzip file");

    const uint8_t* in = packed + gzip_header_size;
    int64_t remaining = packed_length - gzip_header_size;
    if (packed[3] & gzip_fname) {
        for (;;) {
            if (remaining == 0) halt_with_message("header error");
            --remaining;
            if (*in++ == 0) break;
        }
    }

    // The output may grow up to the end of the member and no further: a
    // damaged stream must not run over the code, heap and page tables behind.
    uintptr_t member_end = uintptr_t(packed) + uint64_t(packed_length);
    uint64_t out_space = member_end > uintptr_t(output) ? member_end - uintptr_t(output) : 0;

    uint64_t consumed, produced;
    inflate_result r = inflate_raw(stream, workspace, in, uint64_t(remaining), output, out_space, &consumed, &produced);
    if (r == inflate_result::input_used_up && refill_input(buffer, input_buffer_size) < 0)
        halt_with_message("read error");
    if (r != inflate_result::stream_end) halt_with_message("uncompression error");

    // A stream that decodes is not yet the kernel that was packed: the trailer
    // (CRC-32, then the length modulo 2^32) must be there and describe it.
    const uint8_t* trailer = in + consumed;
    if (uint64_t(remaining) - consumed < gzip_trailer_size || get_le32(trailer) != crc32_of(output, produced) ||
        get_le32(trailer + 4) != uint32_t(produced))
        halt_with_message("uncompression error");

    heap_release(workspace);
    heap_release(stream);
    if (input_buffer) heap_release(input_buffer);
    return produced;
}

}  // namespace decomp
