/*
 * Checks the decompressor's heap over an arena of its own: blocks are handed out upwards from the
 * start, a release only lowers the live count, and space comes back when that count reaches zero.
 */
#include <gtest/gtest.h>

#include <vector>

#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/testing/fake_hw.h"

namespace {

class Heap : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        // Only the bounds are set here; the tests rely on fake::reset for the rest of the heap's
        // state.
        decomp::g.heap_start = uintptr_t(arena.data());
        decomp::g.heap_end = decomp::g.heap_start + decomp::heap_size;
    }
    uintptr_t at(size_t off) const { return uintptr_t(arena.data()) + off; }
    alignas(8) std::vector<uint8_t> arena = std::vector<uint8_t>(decomp::heap_size);
};

TEST_F(Heap, BlocksAreFourByteAlignedAndCounted) {
    EXPECT_EQ(uintptr_t(decomp::heap_alloc(3)), at(0));
    EXPECT_EQ(uintptr_t(decomp::heap_alloc(0)), at(4));  // a size of 0 is a live block
    // The same address again, because the empty block took no space.
    EXPECT_EQ(uintptr_t(decomp::heap_alloc(5)), at(4));
    EXPECT_EQ(decomp::g.heap_live_blocks, 3);
}

TEST_F(Heap, BlockMustEndStrictlyBelowTheEnd) {
    EXPECT_EQ(decomp::heap_alloc(int32_t(decomp::heap_size)), nullptr);
    EXPECT_NE(decomp::heap_alloc(int32_t(decomp::heap_size - 1)), nullptr);
    // The next multiple of four is no longer below the end, so even an empty block is refused.
    EXPECT_EQ(decomp::heap_alloc(0), nullptr);
}

TEST_F(Heap, NegativeSizeIsRefused) {
    EXPECT_EQ(decomp::heap_alloc(-1), nullptr);
    EXPECT_EQ(decomp::g.heap_live_blocks, 0);
}

TEST_F(Heap, RefusedRequestLeavesTheHeapUsable) {
    ASSERT_NE(decomp::heap_alloc(100), nullptr);
    EXPECT_EQ(decomp::heap_alloc(0x7fff), nullptr);
    // Directly behind the first block: the refused request moved nothing.
    EXPECT_EQ(uintptr_t(decomp::heap_alloc(100)), at(100));
}

TEST_F(Heap, ReleasingTheLastBlockFreesEverything) {
    void* a = decomp::heap_alloc(96);
    void* b = decomp::heap_alloc(7000);
    decomp::heap_release(b);
    EXPECT_EQ(uintptr_t(decomp::heap_alloc(4)), at(96 + 7000));  // one block still live
    decomp::heap_release(a);
    // Must not push the count below zero.
    decomp::heap_release(nullptr);
    EXPECT_EQ(decomp::g.heap_live_blocks, 0);
    EXPECT_EQ(uintptr_t(decomp::heap_alloc(4)), at(0));
}

TEST(RefillInput, AlwaysRefuses) {
    uint8_t buf[16];
    EXPECT_LT(decomp::refill_input(buf, sizeof buf), 0);
}

}  // namespace
