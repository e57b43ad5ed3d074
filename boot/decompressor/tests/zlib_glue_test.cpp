// The inflater behind its interface: one window-free pass, and every way it
// can stop mapped to one of three results.
#include <gtest/gtest.h>

#include <vector>

#include "boot/decompressor/zlib_glue.h"
#include "kernel_fixture.h"

namespace {

using fixture::bytes;

// Holds the blocks that inflate_raw expects from its caller, sized by the two size functions, and
// the counts it reports.
struct inflater {
    bytes stream = bytes(decomp::inflater_stream_size());
    bytes workspace = bytes(decomp::inflater_workspace_size());
    uint64_t in = 0, out = 0;

    // The workspace is a parameter so that a case can pass null: grant_workspace then hands zlib a
    // null block and inflateInit2 fails.
    decomp::inflate_result run(const bytes& raw, bytes& output, void* ws) {
        return decomp::inflate_raw(stream.data(), ws, raw.data(), raw.size(), output.data(), output.size(), &in, &out);
    }
};

TEST(InflateRaw, Results) {
    // The zeros shrink to almost nothing and the random bytes hardly at all, so half of the raw
    // stream ends inside the random part.
    bytes data = fixture::concat(fixture::zeros(100000), fixture::random_bytes(50000, 7));
    bytes raw = fixture::deflate_raw(data);
    bytes cut(raw.begin(), raw.begin() + long(raw.size() / 2));
    bytes damaged = raw;
    // Bit 0 of a block header marks the last block and bits 1 and 2 hold its type, so setting both
    // gives type 3.
    damaged[0] |= 0x06;  // block type 3 does not exist
    // The single byte is consumed before the error shows, leaving avail_in at 0. Only the
    // Z_DATA_ERROR test in inflate_raw keeps this from being reported as input_used_up.
    const bytes bad_last_byte = {0x07};  // found bad at the last byte of input

    const struct {
        const char* name;
        const bytes& input;
        size_t out_space;
        bool workspace;
        decomp::inflate_result expected;
    } cases[] = {
        {"whole stream", raw, data.size(), true, decomp::inflate_result::stream_end},
        {"input cut short", cut, data.size(), true, decomp::inflate_result::input_used_up},
        {"damaged stream", damaged, data.size(), true, decomp::inflate_result::failed},
        {"damaged at the last byte", bad_last_byte, data.size(), true, decomp::inflate_result::failed},
        {"output space too small", raw, data.size() - 1, true, decomp::inflate_result::failed},
        {"initialisation refused", raw, data.size(), false, decomp::inflate_result::failed},
    };
    for (const auto& c : cases) {
        // A new object for each case, so no stream state or count carries over.
        inflater z;
        bytes output(c.out_space);
        EXPECT_EQ(z.run(c.input, output, c.workspace ? z.workspace.data() : nullptr), c.expected) << c.name;
        if (c.expected == decomp::inflate_result::stream_end) {
            EXPECT_EQ(output, data);
            EXPECT_EQ(z.in, raw.size());
            EXPECT_EQ(z.out, data.size());
        }
    }
}

}  // namespace
