#include "boot/decompressor/zlib_glue.h"

#include "boot/decompressor/string_routines.h"
extern "C" {
#include "zutil.h"
#include "inftrees.h"
#include "inflate.h"
}

// zlib's internal helpers, which its own zutil.c would otherwise provide.
extern "C" {
void ZLIB_INTERNAL zmemcpy(Bytef* dest, const Bytef* source, uInt len) { bootlib::memcpy(dest, source, len); }
void ZLIB_INTERNAL zmemzero(Bytef* dest, uInt len) { bootlib::memset(dest, 0, len); }
int ZLIB_INTERNAL zmemcmp(const Bytef* s1, const Bytef* s2, uInt len) {
    for (uInt i = 0; i < len; ++i)
        if (s1[i] != s2[i]) return s1[i] < s2[i] ? -1 : 1;
    return 0;
}
// Raw streams carry no zlib check value, so this is never reached.
uLong ZEXPORT adler32(uLong, const Bytef*, uInt) { return 0; }
}

namespace decomp {

namespace {

struct workspace_grant {
    void* block;
    bool handed;
};

// The workspace is handed over once; any further request (a window) is refused.
voidpf grant_workspace(voidpf opaque, uInt items, uInt size) {
    auto* grant = static_cast<workspace_grant*>(opaque);
    if (grant->handed || uint64_t(items) * size > sizeof(inflate_state)) return Z_NULL;
    grant->handed = true;
    return grant->block;
}

// Nothing to free: the front end releases the heap blocks itself.
void ignore_free(voidpf, voidpf) {}

uInt clamp32(uint64_t v) { return v > 0xffffffffu ? 0xffffffffu : uInt(v); }

}  // namespace

uint32_t inflater_stream_size() { return sizeof(z_stream); }
uint32_t inflater_workspace_size() { return sizeof(inflate_state); }

uint32_t crc32_of(const uint8_t* data, uint64_t length) {
    return uint32_t(crc32_z(0, data, z_size_t(length)));
}

inflate_result inflate_raw(void* stream, void* workspace, const uint8_t* in, uint64_t in_length, uint8_t* out,
                           uint64_t out_space, uint64_t* consumed, uint64_t* produced) {
    auto* strm = static_cast<z_stream*>(stream);
    bootlib::memset(strm, 0, sizeof *strm);
    workspace_grant grant{workspace, false};
    strm->zalloc = grant_workspace;
    strm->zfree = ignore_free;
    strm->opaque = &grant;
    *consumed = *produced = 0;
    if (inflateInit2(strm, -MAX_WBITS) != Z_OK) return inflate_result::failed;

    strm->next_in = const_cast<Bytef*>(in);
    strm->avail_in = clamp32(in_length);
    strm->next_out = out;
    strm->avail_out = clamp32(out_space);
    int ret = inflate(strm, Z_FINISH);
    *consumed = strm->total_in;
    *produced = strm->total_out;
    // Input that ran out mid-stream, not a stream found bad at its last byte.
    bool used_up = strm->avail_in == 0 && ret != Z_DATA_ERROR;
    inflateEnd(strm);
    if (ret == Z_STREAM_END) return inflate_result::stream_end;
    return used_up ? inflate_result::input_used_up : inflate_result::failed;
}

}  // namespace decomp
