// The decompressor's own command line: read at the 64-bit address that the
// block gives, high half included.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/option_search.h"
#include "boot/decompressor/serial_console.h"
#include "boot/decompressor/testing/fake_hw.h"
#include "boot/decompressor/tests/console_fixture.h"
#include "boot/decompressor/testing/inplace_layout.h"

namespace {

// Above 4 GiB with the low half of the low page: a line read through the low
// half alone would be the low page's.
constexpr uintptr_t high_line = 0x130000000, low_line = 0x30000000;
// Exactly 4 GiB: the low half is 0, which alone would mean "no line".
constexpr uintptr_t four_gib = 0x100000000;

class Cmdline : public ConsoleFixture {
protected:
    // Puts text at the start of the page at address.
    void put_line(uintptr_t address, const char* text) {
        char* page = address == low_line ? fake::low_page() : fake::page_at(address);
        if (!page) throw std::runtime_error("cannot map a page at " + std::to_string(address));
        strcpy(page, text);
    }
    void point_at(uintptr_t address) {
        block->hdr.cmdline_address = uint32_t(address);
        block->cmdline_address_high = uint32_t(uint64_t(address) >> 32);
    }
};

TEST_F(Cmdline, HighHalfChoosesTheLine) {
    const struct {
        const char* high;
        const char* low;
        int port;
        unsigned divisor;
    } cases[] = {
        {"earlyprintk=serial,0x2e8,115200", "earlyprintk=serial,ttyS1", 0x2e8, 1},
        {"quiet console=uart,io,0x2e8,57600", "console=uart,io,0x2f8,9600", 0x2e8, 2},
        {"quiet", "earlyprintk=ttyS1", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.high);
        SetUp();
        put_line(low_line, c.low);
        put_line(high_line, c.high);
        point_at(high_line);
        bootlib::boot_console_setup();
        EXPECT_EQ(bootlib::serial_port_base, c.port);
        if (c.port) EXPECT_EQ(fake::m.uarts[uint16_t(c.port)].divisor(), c.divisor);
        EXPECT_EQ(0, std::count_if(fake::m.writes.begin(), fake::m.writes.end(),
                                   [](fake::port_write w) { return w.port >= 0x2f8 && w.port < 0x300; }))
            << "the low line was read";

        // The same block with the high half cleared reads the low line.
        SetUp();
        put_line(low_line, c.low);
        point_at(low_line);
        bootlib::boot_console_setup();
        EXPECT_EQ(bootlib::serial_port_base, 0x2f8);
    }
}

TEST_F(Cmdline, FlagSearchReadsTheHighLine) {
    put_line(low_line, "quiet debug");
    put_line(high_line, "debugfs debug debug");
    point_at(high_line);
    EXPECT_EQ(bootlib::find_option_flag("debug"), 9);
    point_at(low_line);
    EXPECT_EQ(bootlib::find_option_flag("debug"), 7);
}

// Only the whole address 0 means no command line.
TEST_F(Cmdline, LineAtFourGiBIsALine) {
    put_line(four_gib, "debug earlyprintk=ttyS1");
    point_at(four_gib);
    char value[32] = "";
    EXPECT_EQ(bootlib::find_option_value("earlyprintk", value, sizeof value), 5);
    EXPECT_STREQ(value, "ttyS1");
    EXPECT_EQ(bootlib::find_option_flag("debug"), 1);
    bootlib::boot_console_setup();
    EXPECT_EQ(bootlib::serial_port_base, 0x2f8);

    point_at(0);
    strcpy(value, "kept");
    EXPECT_EQ(bootlib::find_option_value("earlyprintk", value, sizeof value), -1);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(bootlib::find_option_flag("debug"), -1);
}

}  // namespace
