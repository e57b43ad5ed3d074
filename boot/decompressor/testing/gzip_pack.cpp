/*
 * Compresses a buffer in a single zlib call, with either a gzip wrapper or none. Both packers
 * share compress() and differ in the window bits they pass; a zlib failure throws.
 */
#include "boot/decompressor/testing/gzip_pack.h"

#include <zlib.h>

#include <stdexcept>

namespace fake {

namespace {

std::vector<uint8_t> compress(const uint8_t* data, size_t size, int level, int window_bits) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // Room for the worst case, since one deflate call has to finish the stream.
    std::vector<uint8_t> out(deflateBound(&z, size) + 64);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

std::vector<uint8_t> gzip_pack(const uint8_t* data, size_t size, int level) {
    // 31 is a 15-bit window plus 16, which asks zlib for the gzip wrapper; the -15 below asks for
    // raw DEFLATE.
    std::vector<uint8_t> out = compress(data, size, level, 31);
    out[8] = level == 9 ? 2 : 0;  // XFL, as gzip writes it
    out[9] = 3;                   // OS: Unix
    return out;
}

std::vector<uint8_t> deflate_pack(const uint8_t* data, size_t size, int level) {
    return compress(data, size, level, -15);
}

}  // namespace fake
