// Where the kernel is inflated (O) and where the image waits meanwhile (T),
// as the 32-bit entry (32-bit arithmetic) and the 64-bit path (64-bit
// arithmetic) compute them: both must agree for every image below 4 GiB, or
// the page tables built on the 32-bit path would not be where the moved
// image expects them.
#include <gtest/gtest.h>

#include <stdint.h>

#include "boot/image_layout.h"

namespace {

constexpr uint64_t MiB = 0x100000;
// Any build's gap: a multiple of 4 KiB, not the figure of a particular kernel.
constexpr uint64_t gap = 0x5a3000;

struct placement_case {
    const char* name;
    uint64_t load;
    uint64_t alignment;
    uint64_t output;
};

void PrintTo(const placement_case& c, std::ostream* os) { *os << c.name; }

class placement : public ::testing::TestWithParam<placement_case> {};

TEST_P(placement, output_and_target_in_both_widths) {
    const placement_case& c = GetParam();
    EXPECT_EQ(boot::output_address<uint64_t>(c.load, c.alignment), c.output);
    EXPECT_EQ(boot::target_address<uint64_t>(c.load, c.alignment, gap), c.output + gap);
    if (c.output + gap < (1ull << 32)) {
        uint32_t o32 = boot::output_address<uint32_t>(uint32_t(c.load), uint32_t(c.alignment));
        uint32_t t32 = boot::target_address<uint32_t>(uint32_t(c.load), uint32_t(c.alignment), uint32_t(gap));
        EXPECT_EQ(o32, c.output) << "the 32-bit entry disagrees";
        EXPECT_EQ(t32, c.output + gap) << "the 32-bit entry disagrees";
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, placement,
    ::testing::Values(
        // The header's default load address: below the kernel's link base.
        placement_case{"default_load_address", 0x100000, 2 * MiB, 16 * MiB},
        placement_case{"load_at_zero", 0, 2 * MiB, 16 * MiB},
        placement_case{"just_below_link_base", 16 * MiB - 0x1000, 2 * MiB, 16 * MiB},
        // Unaligned above the base: rounded up, never down.
        placement_case{"unaligned_rounded_up", 0x1234000, 2 * MiB, 0x1400000},
        placement_case{"one_byte_past_aligned", 16 * MiB + 1, 2 * MiB, 18 * MiB},
        // Already aligned at or above 16 MiB: the image's own place.
        placement_case{"aligned_at_link_base", 16 * MiB, 2 * MiB, 16 * MiB},
        placement_case{"aligned_above_link_base", 0x3e00000, 2 * MiB, 0x3e00000},
        placement_case{"larger_alignment", 0x1100000, 16 * MiB, 32 * MiB},
        placement_case{"no_alignment", 0x1234567, 1, 0x1234567},
        // At and above 2 GiB a signed comparison would pick the link base.
        placement_case{"at_2_gib", 0x80000000, 2 * MiB, 0x80000000},
        placement_case{"above_2_gib_unaligned", 0x80001000, 2 * MiB, 0x80200000},
        placement_case{"high_below_4_gib", 0xf0100000, 2 * MiB, 0xf0200000},
        // Only the 64-bit path can place an image above 4 GiB.
        placement_case{"above_4_gib", 0x100100000, 2 * MiB, 0x100200000}));

// The gap lets inflation (writing from O up) trail the reading of the moved
// member (from T + its offset up) with a margin of 1/4096 of the output plus
// 64 KiB, and is a whole number of pages.
struct gap_case {
    const char* name;
    uint64_t inflated;
    uint64_t packed;
};

void PrintTo(const gap_case& c, std::ostream* os) { *os << c.name; }

class target_gap : public ::testing::TestWithParam<gap_case> {};

TEST_P(target_gap, keeps_inflation_behind_unread_input) {
    const gap_case& c = GetParam();
    uint64_t g = boot::compute_target_gap(c.inflated, c.packed);
    EXPECT_EQ(g % 0x1000, 0u);
    // Member starts at T + 0 at the earliest: its end lies this far beyond the output's end.
    EXPECT_GE(int64_t(g + c.packed) - int64_t(c.inflated), int64_t(c.inflated / 4096 + 0x10000));
    // And the gap is no larger than one page beyond that.
    EXPECT_LT(int64_t(g + c.packed) - int64_t(c.inflated), int64_t(c.inflated / 4096 + 0x10000 + 0x1000));
}

INSTANTIATE_TEST_SUITE_P(
    table, target_gap,
    ::testing::Values(gap_case{"typical_kernel", 0x1402870, 0x69f273},
                      gap_case{"small_kernel", 0x3000, 0x400},
                      gap_case{"exact_page_multiple", 0x200000, 0x100000 + 0x200 - 0x10000},
                      gap_case{"barely_compressible", 0x100000, 0x100100}));

}  // namespace
