/*
 * Runs the boot library's number parser, copy, comparison and search routines on fixed inputs and
 * checks exact results. Parser cases go through one table that also records where parsing stopped;
 * the other tests state their expectations inline. The tests share no state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "boot/decompressor/string_routines.h"

namespace {

// consumed is the distance from text to the returned end pointer; 0 means that no character was
// accepted.
struct parse_case {
    const char* text;
    unsigned base;
    uint64_t value;
    size_t consumed;
};

TEST(ParseUnsigned, Table) {
    // Base 0 takes the base from the prefix. There a bare "0x" is an octal zero that stops at the
    // x, while base 16 skips both characters and finds no digit. "08" stops at the 8, which is not
    // octal. The last row is 2^64 + 1, so it wraps to 1.
    const parse_case cases[] = {
        {"0x1f", 0, 31, 4},   {"0x", 0, 0, 1},       {"0x", 16, 0, 2},   {"017", 0, 15, 3},
        {"08", 0, 0, 1},      {"-1", 0, 0, 0},       {"115200n8", 0, 115200, 6}, {"0X2e8", 0, 744, 5},
        {"2e8", 16, 744, 3},  {"0x3f8,", 16, 0x3f8, 5}, {"ff", 10, 0, 0},  {"", 0, 0, 0},
        {"18446744073709551617", 10, 1, 20},  // wraps
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(bootlib::parse_unsigned(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(size_t(end - c.text), c.consumed) << c.text;
    }
    // The end pointer is optional.
    EXPECT_EQ(bootlib::parse_unsigned("42", nullptr, 0), 42u);
}

TEST(Memcpy, ForwardCopyOverOverlappingHigherSource) {
    std::vector<uint8_t> buf(110);
    std::iota(buf.begin(), buf.end(), 0);
    // Saved before the copy, which overwrites part of its own source. With the destination two
    // bytes lower, the copy must run upwards; screen_scroll moves its rows the same way.
    std::vector<uint8_t> expected(buf.begin() + 2, buf.begin() + 102);
    bootlib::memcpy(buf.data(), buf.data() + 2, 100);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), expected);
}

TEST(Memcpy, OddLengthsAndTail) {
    for (size_t n : {0, 1, 7, 8, 9, 23}) {
        // The extra destination byte stays 0 unless the copy runs past n.
        std::vector<uint8_t> src(n + 1, 0xab), dst(n + 1, 0);
        bootlib::memcpy(dst.data(), src.data(), n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], 0xab);
        EXPECT_EQ(dst[n], 0) << "wrote past n=" << n;
    }
}

TEST(Strings, ComparisonsAreUnsigned) {
    EXPECT_EQ(bootlib::strncmp("\xff", "\x01", 1), 1);
    EXPECT_EQ(bootlib::strncmp("\x01", "\xff", 1), -1);
    EXPECT_EQ(bootlib::strncmp("abc", "abd", 2), 0);
    EXPECT_EQ(bootlib::strncmp("ab", "ab", 10), 0);
    EXPECT_EQ(bootlib::strncmp("a", "b", 0), 0);
    EXPECT_GT(bootlib::strcmp("\xff", "\x01"), 0);
    EXPECT_EQ(bootlib::strcmp("same", "same"), 0);
}

TEST(Strings, SearchAndLengths) {
    const char* h = "initrd=a.img initrd=b.img";
    EXPECT_EQ(bootlib::strstr(h, "initrd="), h);
    // "initrd=a.img " takes 13 characters and the second "initrd=" 7, hence offset 20.
    EXPECT_EQ(bootlib::strstr(h, "b.img"), h + 20);
    EXPECT_EQ(bootlib::strstr(h, ""), h);
    EXPECT_EQ(bootlib::strstr(h, "c.img"), nullptr);
    EXPECT_EQ(bootlib::strstr("ab", "abc"), nullptr);
    EXPECT_EQ(bootlib::strlen(h), 25u);
    EXPECT_EQ(bootlib::strnlen(h, 5), 5u);
    EXPECT_EQ(bootlib::strnlen(h, 0xffffffff), 25u);
    EXPECT_EQ(bootlib::parse_decimal("123abc"), 123);
    EXPECT_EQ(bootlib::parse_decimal("x1"), 0);
    EXPECT_EQ(bootlib::bytes_differ("abc", "abd", 2), 0);
    EXPECT_EQ(bootlib::bytes_differ("abc", "abd", 3), 1);
}

}  // namespace
