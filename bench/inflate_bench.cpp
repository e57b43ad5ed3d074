// Inflation speed, side by side: the decompressor's host build (front end
// with the trailer check, inflater and segment placement), the same inflater
// called bare, Debian's zlib and libdeflate, over a ~23 MB kernel-like image
// packed with gzip -9.
#include <libdeflate.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/testing/fake_hw.h"
#include "boot/decompressor/testing/gzip_pack.h"
#include "boot/decompressor/testing/inplace_layout.h"
#include "boot/decompressor/zlib_glue.h"
#include "boot/image_layout.h"

using bytes = std::vector<uint8_t>;

namespace {

// Something like a kernel: code-like bytes with repeats, text tables, zeroed
// areas and a stretch of incompressible data, in four loadable segments.
bytes kernel_like_image(size_t total) {
    // The fixed seed makes the image the same on every run, so figures from different builds can
    // be compared.
    std::mt19937 rng(42);
    bytes body;
    while (body.size() < total) {
        switch (rng() % 4) {
            // Bytes drawn evenly from 32 values (0x40 to 0x5f) carry five bits of information
            // each, so they shrink by about three eighths at best.
            case 0: for (int i = 0; i < 4096; ++i) body.push_back(uint8_t(rng() % 32 + 0x40)); break;
            // The source index may run into bytes this loop has just appended. With a body of 1024
            // bytes `at` is 0, and the block is written four times over. On an empty body the
            // condition fails at once, and the outer loop simply draws again.
            case 1: { size_t at = body.size() > 8192 ? rng() % (body.size() - 4096) : 0;
                      for (int i = 0; i < 4096 && at + i < body.size(); ++i) body.push_back(body[at + i]); break; }
            case 2: body.insert(body.end(), 4096, 0); break;
            // A quarter of the length of the other blocks, which keeps the incompressible share of
            // the image small.
            case 3: for (int i = 0; i < 1024; ++i) body.push_back(uint8_t(rng())); break;
        }
    }
    // The last block may overshoot `total`, so the excess is cut off before the body is split into
    // quarters.
    body.resize(total);
    size_t q = total / 4;
    size_t phoff = 64, data_start = 0x200000;
    // Segments are spaced q + 0x1000 apart, so the last one ends at data_start + 4q + 0x3000 and
    // 0x1000 bytes stay spare. For 20 MiB the file is 0x1604000 bytes long.
    bytes f(data_start + total + 4 * 0x1000, 0);
    // ELF magic, then 64-bit class, little-endian data and version 1.
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    memcpy(f.data(), ident, sizeof ident);
    // Stores the low n bytes of v, least significant first, whatever the host's own byte order.
    auto put = [&](size_t at, uint64_t v, int n) { for (int i = 0; i < n; ++i) f[at + i] = uint8_t(v >> (8 * i)); };
    put(0x20, phoff, 8);
    put(0x38, 4, 2);
    for (int s = 0; s < 4; ++s) {
        // File offsets and load addresses advance by the same step, so they differ by a constant
        // 0xe00000. With q = 0x500000, segment 1 lies at offset 0x701000 and loads at 0x1501000.
        size_t ph = phoff + 56 * s, off = data_start + s * (q + 0x1000);
        put(ph, 1, 4);
        put(ph + 0x08, off, 8);
        put(ph + 0x18, 0x1000000 + s * (q + 0x1000), 8);
        put(ph + 0x20, q, 8);
        memcpy(f.data() + off, body.data() + s * q, q);
    }
    return f;
}

// Best of several runs, in seconds.
double best_of(int runs, const std::function<void()>& setup, const std::function<void()>& work) {
    // The minimum is kept rather than the mean because interruptions by other work can only
    // lengthen a run.
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        // Runs before the clock is read, so rebuilding the input does not count towards the
        // result.
        setup();
        auto t0 = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    const int runs = 7;
    bytes image = kernel_like_image(20 << 20);
    bytes member = fake::gzip_pack(image.data(), image.size());
    double mb = double(image.size()) / 1e6;
    std::printf("image %zu bytes, member %zu bytes (%.1f%%)\n", image.size(), member.size(),
                100.0 * member.size() / image.size());

    uint64_t gap = boot::compute_target_gap(image.size(), member.size());
    fake::inplace l;
    boot::boot_params block{};
    auto fresh = [&] {
        fake::reset();
        l = fake::make_inplace(member, gap);
        memset(&block, 0, sizeof block);
        decomp::g.block = &block;
        decomp::g.heap_start = uintptr_t(l.heap);
        decomp::g.heap_end = decomp::g.heap_start + decomp::heap_size;
    };

    // The front end with the trailer check, as decompress_kernel calls it,
    // and the same inflater bare into the same area: taken in turns, so
    // that both see the same load on the machine.
    uint64_t produced = 0;
    double front_end = 1e9, bare = 1e9;
    for (int i = 0; i < 2 * runs; ++i) {
        front_end = std::min(front_end, best_of(1, fresh, [&] {
            produced = decomp::gunzip_member(l.member, int64_t(member.size()), l.output);
        }));
        if (produced != image.size()) { std::puts("front end inflated the wrong length"); return 1; }
        bare = std::min(bare, best_of(1, fresh, [&] {
            uint64_t in, out;
            bytes stream(decomp::inflater_stream_size()), work(decomp::inflater_workspace_size());
            decomp::inflate_raw(stream.data(), work.data(), l.member + 10, member.size() - 10, l.output,
                                image.size() + 64, &in, &out);
        }));
    }
    // The check on its own: CRC-32 of the inflated image, as it lies after inflation.
    double check = best_of(runs, [&] { fresh(); decomp::gunzip_member(l.member, int64_t(member.size()), l.output); },
                           [&] { (void)decomp::crc32_of(l.output, image.size()); });

    bytes out(image.size() + 64);
    double system_zlib = best_of(runs, [] {}, [&] {
        z_stream z{};
        inflateInit2(&z, 31);
        z.next_in = member.data();
        z.avail_in = uInt(member.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        inflate(&z, Z_FINISH);
        inflateEnd(&z);
    });

    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    double libdeflate = best_of(runs, [] {}, [&] {
        size_t n;
        libdeflate_gzip_decompress(d, member.data(), member.size(), out.data(), out.size(), &n);
    });
    libdeflate_free_decompressor(d);

    // Segment placement against memcpy of the same bytes.
    double place = best_of(runs, [&] { fresh(); decomp::gunzip_member(l.member, int64_t(member.size()), l.output); },
                           [&] { decomp::place_elf_segments(l.output, image.size()); });
    size_t moved = 20 << 20;  // the four segments
    double copy = best_of(runs, [] {}, [&] { memcpy(out.data(), image.data() + 0x200000, moved); });

    std::printf("%-34s %8.1f MB/s %7.1f ms\n", "front end with the trailer check", mb / front_end, 1e3 * front_end);
    std::printf("%-34s %8.1f MB/s %7.1f ms\n", "same inflater, bare", mb / bare, 1e3 * bare);
    std::printf("%-34s %8.1f MB/s %7.1f ms\n", "the check alone (CRC-32)", mb / check, 1e3 * check);
    std::printf("%-34s %8.1f MB/s\n", "Debian zlib (inflate)", mb / system_zlib);
    std::printf("%-34s %8.1f MB/s\n", "libdeflate", mb / libdeflate);
    std::printf("front end with the check over bare inflater: %+.1f%% (the check alone: %.1f%%)\n",
                100.0 * (front_end / bare - 1), 100.0 * check / bare);
    std::printf("ratio to Debian zlib: %.2f, to libdeflate: %.2f\n", system_zlib / front_end, libdeflate / front_end);
    std::printf("%-34s %8.1f MB/s\n", "segment placement", moved / 1e6 / place);
    std::printf("%-34s %8.1f MB/s\n", "memcpy", moved / 1e6 / copy);
    std::printf("placement / memcpy bandwidth: %.2f\n", copy / place);
    return 0;
}
