/*
 * Builds the test inputs: make_elf writes a minimal ELF64 file from a list of segments, the
 * packers wrap such bytes for the decompressor, and the rest supplies payloads.
 */
#include "kernel_fixture.h"

#include "boot/decompressor/testing/gzip_pack.h"

#include <string.h>

#include <random>
#include <stdexcept>

namespace fixture {

bytes make_elf(const std::vector<segment>& segments, uint64_t entry) {
    // The file ends behind the header table or the furthest segment, whichever is later. Segment
    // offsets must lie behind the table, or the data would overwrite it.
    size_t end = 64 + 56 * segments.size();
    for (const auto& s : segments) end = std::max<size_t>(end, s.offset + s.data.size());
    bytes f(end, 0);
    auto put = [&](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) f[at + i] = uint8_t(v >> (8 * i));
    };
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    memcpy(f.data(), ident, sizeof ident);
    put(0x10, 2, 2);       // ET_EXEC
    put(0x12, 0x3e, 2);    // x86-64
    put(0x14, 1, 4);
    put(0x18, entry, 8);
    put(0x20, 64, 8);      // e_phoff
    put(0x34, 64, 2);
    put(0x36, 56, 2);
    put(0x38, segments.size(), 2);
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        size_t ph = 64 + 56 * i;
        put(ph + 0x00, s.type, 4);
        put(ph + 0x04, 7, 4);
        put(ph + 0x08, s.offset, 8);
        put(ph + 0x10, s.paddr, 8);
        // p_vaddr, set equal to p_paddr.
        put(ph + 0x18, s.paddr, 8);
        put(ph + 0x20, s.data.size(), 8);
        // p_memsz equals p_filesz; tests that need them to differ patch the finished file.
        put(ph + 0x28, s.data.size(), 8);
        put(ph + 0x30, 0x200000, 8);
        if (!s.data.empty()) memcpy(f.data() + s.offset, s.data.data(), s.data.size());
    }
    return f;
}

bytes gzip(const bytes& data) { return fake::gzip_pack(data.data(), data.size()); }

bytes deflate_raw(const bytes& data) { return fake::deflate_pack(data.data(), data.size()); }

bytes zeros(size_t n) { return bytes(n, 0); }

bytes random_bytes(size_t n, uint32_t seed) {
    // The standard fixes this generator's output, so a seed gives the same bytes on any platform.
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

bytes concat(const bytes& a, const bytes& b) {
    bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

}  // namespace fixture
