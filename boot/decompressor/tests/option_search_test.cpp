#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "boot/decompressor/option_search.h"

namespace {

uint64_t addr(const char* s) { return uintptr_t(s); }

struct value_case {
    const char* line;
    const char* name;
    int size;
    int result;
    const char* value;
};

TEST(FindOptionValue, Table) {
    const std::string forty(40, 'v');
    const std::string long_line = "x=" + forty;
    const value_case cases[] = {
        {"console=uart8250,io,0x3f8 console=tty0", "console", 64, 4, "tty0"},
        {"earlyprintk", "earlyprintk", 32, -1, ""},
        {"earlyprintk=", "earlyprintk", 32, 0, ""},
        {"xearlyprintk=serial", "earlyprintk", 32, -1, ""},
        {"a=1=2", "a", 8, 3, "1=2"},
        {"ab=1 a=2", "a", 8, 1, "2"},
        {"a\t=x a=\ty", "a", 8, 0, ""},  // a blank after '=' ends the value
        {"\"a=q\"", "a", 8, -1, ""},     // no quoting: the quote is part of the word
        {"a=1\xa0" "b", "a", 8, 3, "1\xa0" "b"},  // 0xa0 is a word character
        {"a=1\nb=2", "b", 8, 1, "2"},
        {long_line.c_str(), "x", 32, 40, "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},
        {"x=ab", "x", 1, 2, ""},
        // The last name=value word wins, an empty one too; bare or longer names are no later value.
        {"a=1 a=22", "a", 8, 2, "22"},
        {"a=long a=", "a", 8, 0, ""},
        {"a=1 a aa=3 ba=4", "a", 8, 1, "1"},
    };
    for (const auto& c : cases) {
        char buf[64];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(bootlib::scan_option_value(addr(c.line), c.name, buf, c.size), c.result) << c.line;
        EXPECT_STREQ(buf, c.value) << c.line;
    }
}

TEST(FindOptionValue, SizeZeroStoresNothingAndNoLineLeavesBufferAlone) {
    char buf[4] = {'#', '#', '#', 0};
    EXPECT_EQ(bootlib::scan_option_value(addr("x=abcdef"), "x", buf, 0), 6);
    EXPECT_STREQ(buf, "###");
    EXPECT_EQ(bootlib::scan_option_value(0, "x", buf, 4), -1);
    EXPECT_STREQ(buf, "###");
}

TEST(FindOptionFlag, Table) {
    const struct {
        const char* line;
        int result;
    } cases[] = {
        {"quiet debug", 7}, {"debug=1", 0},     {"debugx", 0},   {"deb debug", 5},
        {"debug", 1},       {"quiet\tdebug", 7}, {"", 0},         {"xdebug debug", 8},
        // The first whole word wins, also over a longer word it begins.
        {"debug debug", 1}, {"quiet debug debug", 7}, {"debugfs debug", 9}, {"debug=1 debug debug", 9},
    };
    for (const auto& c : cases) EXPECT_EQ(bootlib::scan_option_flag(addr(c.line), "debug"), c.result) << c.line;
    EXPECT_EQ(bootlib::scan_option_flag(addr("a b"), ""), 0);
    EXPECT_EQ(bootlib::scan_option_flag(0, "debug"), -1);
}

// Every byte from 0x01 to 0x20 ends a word; 0x21, 0x7f and the bytes from
// 0x80 on are word characters like letters.
TEST(Words, WhichBytesSeparate) {
    for (int c = 0x01; c <= 0xff; ++c) {
        const bool blank = c <= 0x20;
        if (!blank && c != 0x21 && c != 0x7f && c < 0x80) continue;
        SCOPED_TRACE(c);
        const std::string b(1, char(c));
        const std::string line = "a=1" + b + "b=2" + b + "debug", lead = b + "debug" + b;
        char buf[32];
        if (blank) {
            EXPECT_EQ(bootlib::scan_option_value(addr(line.c_str()), "a", buf, sizeof buf), 1);
            EXPECT_STREQ(buf, "1");
            EXPECT_EQ(bootlib::scan_option_value(addr(line.c_str()), "b", buf, sizeof buf), 1);
            EXPECT_STREQ(buf, "2");
            EXPECT_EQ(bootlib::scan_option_flag(addr(line.c_str()), "debug"), 9);
            EXPECT_EQ(bootlib::scan_option_flag(addr(lead.c_str()), "debug"), 2);
        } else {
            EXPECT_EQ(bootlib::scan_option_value(addr(line.c_str()), "a", buf, sizeof buf), 11);
            EXPECT_EQ(std::string(buf), line.substr(2));
            EXPECT_EQ(bootlib::scan_option_value(addr(line.c_str()), "b", buf, sizeof buf), -1);
            EXPECT_EQ(bootlib::scan_option_flag(addr(line.c_str()), "debug"), 0);
            EXPECT_EQ(bootlib::scan_option_flag(addr(lead.c_str()), "debug"), 0);
        }
    }
}

// A line without a NUL ends at the last byte of its 64 KiB window, which
// starts at the address rounded down to 16 bytes.
class Window : public ::testing::Test {
protected:
    void SetUp() override {
        mem = static_cast<char*>(mmap(nullptr, 0x30000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(mem, MAP_FAILED);
        base = reinterpret_cast<char*>((uintptr_t(mem) + 0xffff) & ~uintptr_t(0xffff));
        memset(base, 'z', 0x20000);
    }
    void TearDown() override { munmap(mem, 0x30000); }
    // Puts text so that it ends exactly at the window's last byte for a line
    // starting at base + start.
    char* line_at(size_t start, const std::string& tail) {
        char* line = base + start;
        size_t window = 0x10000 - (start & 15);
        memcpy(line + window - tail.size(), tail.data(), tail.size());
        line[0] = ' ';
        return line;
    }
    char* mem;
    char* base;
};

TEST_F(Window, FlagRunningToTheWindowEndIsNotFound) {
    char* line = line_at(5, " debug");
    EXPECT_EQ(bootlib::scan_option_flag(addr(line), "debug"), 0);
    line[0x10000 - 5] = 0;  // a NUL just past the window changes nothing
    EXPECT_EQ(bootlib::scan_option_flag(addr(line), "debug"), 0);
}

TEST_F(Window, FlagEndedByTheWindowsLastByteIsFound) {
    char* line = line_at(5, " debug ");
    EXPECT_EQ(bootlib::scan_option_flag(addr(line), "debug"), 0x10000 - 5 - 5);
}

TEST_F(Window, ValueIsReadUpToTheWindowEnd) {
    char* line = line_at(3, " x=value");
    char buf[16];
    EXPECT_EQ(bootlib::scan_option_value(addr(line), "x", buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "value");
}

}  // namespace
