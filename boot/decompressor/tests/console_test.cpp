// Serial set-up from the command line and the text screen, over the fake UART
// and text buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/hw.h"
#include "boot/decompressor/serial_console.h"
#include "boot/decompressor/testing/fake_hw.h"
#include "boot/decompressor/tests/console_fixture.h"
#include "boot/decompressor/testing/inplace_layout.h"

namespace {

// Checks which UART the command line selects, how it is programmed, and where text and cursor land
// when console_write scrolls or gets nonsense geometry. Results are read back from the fake
// machine: UART registers, the log of port writes, the text window and its guards. set_cmdline,
// screen and the cursor fields build on the zeroed block from SetUp, so they come after it. Screen
// tests skip boot_console_setup and fill the decompressor's globals through screen().
class Console : public ConsoleFixture {
protected:
    // Stores 32 bits of the address, which is enough because the page lies below 4 GiB and the
    // block's high half is zero after SetUp. The text must fit in one page with its terminating
    // zero.
    void set_cmdline(const char* text) {
        char* line = fake::low_page();
        strcpy(line, text);
        block->hdr.cmdline_address = uint32_t(uintptr_t(line));
    }
    // Mode 7 takes the monochrome window with CRTC index port 0x3b4, other modes the colour window
    // with 0x3d4. The cursor stays as the block has it, (0, 0) after SetUp.
    void screen(int mode, int cols, int lines) {
        block->screen.video_mode = uint8_t(mode);
        decomp::g.text_buffer = hw::text_memory(mode == 7 ? fake::mono_text : fake::colour_text);
        for (size_t i = 0; i < fake::text_window; i += 2) {
            decomp::g.text_buffer[i] = ' ';
            decomp::g.text_buffer[i + 1] = attribute;
        }
        fake::m.text_mapped.clear();
        decomp::g.crtc_index_port = mode == 7 ? 0x3b4 : 0x3d4;
        decomp::g.screen_cols = cols;
        decomp::g.screen_lines = lines;
    }
    // Every attribute byte of the window still holds what screen() put there.
    bool attributes_untouched() const {
        for (size_t i = 1; i < fake::text_window; i += 2)
            if (decomp::g.text_buffer[i] != attribute) return false;
        return true;
    }
    // Differs from the space, 0x20, so a blank written into an attribute byte is noticed.
    static constexpr uint8_t attribute = 0x1e;
};

struct serial_case {
    const char* cmdline;
    int port;     // 0: none set up
    unsigned divisor;
};

// Divisors are 115200 / rate: 12 stands for 9600, the fallback, and 2 for 57600. In the row with
// 0X2e8 the capital X does not mark a port, so the port stays 0x3f8, yet the same text read as the
// rate gives 0x2e8 = 744 and a divisor of 115200 / 744 = 154.
TEST_F(Console, SerialSetupTable) {
    const serial_case cases[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=ttyS1", 0x2f8, 12},
        {"earlyprintk=serial,ttyS2", 0x3f8, 12},
        {"earlyprintk=ttyS", 0x3f8, 12},
        {"earlyprintk=serial,0x2e8,115200", 0x2e8, 1},
        {"earlyprintk=serial,0x0", 0x3f8, 12},
        {"earlyprintk=serial,0x0,115200", 0x3f8, 12},  // the rate is read from "0x0,...": none
        {"earlyprintk=serial,0X2e8", 0x3f8, 115200 / 744},
        {"earlyprintk=vga", 0, 0},
        {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
        {"console=ttyS0,115200", 0, 0},
        {"earlyprintk=serial console=uart,io,0x2f8", 0x3f8, 12},
        {"console=uart,io,0x2f8 earlyprintk=serial", 0x3f8, 12},
        {"console=uart,io,0x2f8,9600 console=uart,io,0x2e8,57600", 0x2e8, 2},
        // Above 115200 there is no divisor: the fallback rate.
        {"earlyprintk=serial,ttyS0,230400", 0x3f8, 12},
        {"console=uart,io,0x2f8,115201", 0x2f8, 12},
        {"console=uart,io,0x2f8,115200", 0x2f8, 1},
        {"console=uart,io,0", 0, 0},
        // Of repeated values the last counts, also when it names no port or is empty.
        {"earlyprintk=serial,ttyS1 earlyprintk=serial,0x2e8", 0x2e8, 12},
        {"earlyprintk=serial,ttyS1 earlyprintk=vga console=uart,io,0x2e8,57600", 0x2e8, 2},
        {"earlyprintk=serial,ttyS1 earlyprintk=", 0, 0},
        {"earlyprintk=ttyS1 earlyprintk xearlyprintk=serial", 0x2f8, 12},
        {"console=uart,io,0x2f8 console=ttyS0", 0, 0},
        // A base whose eight registers are not all I/O ports sets up nothing,
        // rather than some other device's ports cut to 16 bits.
        {"console=uart8250,io,0x7FFFFFFF", 0, 0},
        {"console=uart,io,0x102f8", 0, 0},
        {"console=uart,io,0xfff9,9600", 0, 0},
        {"console=uart,io,0xfff8,9600", 0xfff8, 12},
        {"console=uart,io,0x80000000", 0, 0},
        {"earlyprintk=serial,0x102f8", 0, 0},
        {"earlyprintk=serial,0xfff9,9600", 0, 0},
        {"earlyprintk=serial,0xfff8,115200", 0xfff8, 1},
        {"earlyprintk=serial,0xffffffff", 0, 0},
        // No port from "earlyprintk": "console" counts.
        {"earlyprintk=serial,0x102f8 console=uart,io,0x2e8,57600", 0x2e8, 2},
    };
    for (const auto& c : cases) {
        // Rows must not share state: the write log of the row before would spoil those that expect
        // no writes.
        SetUp();
        fake::m.add_uart(0xfff8);  // the highest base with all its registers in the I/O space
        set_cmdline(c.cmdline);
        bootlib::boot_console_setup();
        EXPECT_EQ(bootlib::serial_port_base, c.port) << c.cmdline;
        if (c.port) {
            const fake::uart& u = fake::m.uarts[uint16_t(c.port)];
            EXPECT_EQ(u.divisor(), c.divisor) << c.cmdline;
            // 0x03 is eight data bits, no parity and one stop bit, with bit 7 clear again; left
            // set, data bytes would go to the divisor latch.
            EXPECT_EQ(u.lcr, 0x03) << c.cmdline;
            EXPECT_EQ(u.mcr, 0x03) << c.cmdline;
            EXPECT_EQ(u.ier, 0x00) << c.cmdline;
        } else {
            EXPECT_TRUE(fake::m.writes.empty()) << c.cmdline;
        }
    }
}

// "ttyS" at the very end: the rate is read from the terminating zero on,
// never from past it.
TEST_F(Console, PortNameAtTheEndOfTheValue) {
    // Two literals, since \0 directly followed by 115200 would be read as the octal escape \011. A
    // parser that stepped over the zero would find the rate 115200 and set divisor 1.
    const char value[] = "ttyS\0" "115200";
    bootlib::setup_from_earlyprintk(value);
    EXPECT_EQ(bootlib::serial_port_base, 0x3f8);
    EXPECT_EQ(fake::m.uarts[0x3f8].divisor(), 12u);
}

TEST_F(Console, ProgrammingOrder) {
    bootlib::serial_port_init(0x3f8, 9600);
    // Port 0x3f9 is the interrupt enable register in the second write but the divisor's high byte
    // in the seventh: from 0x83 until the last 0x03, bit 7 of 0x3fb puts the latch on the first
    // two ports. 115200 / 9600 = 12 fits in the low byte.
    std::vector<fake::port_write> expected = {{0x3fb, 0x03}, {0x3f9, 0x00}, {0x3fa, 0x00}, {0x3fc, 0x03},
                                              {0x3fb, 0x83}, {0x3f8, 12},   {0x3f9, 0},    {0x3fb, 0x03}};
    EXPECT_EQ(fake::m.writes, expected);
}

// A rate the console option cannot give (none, 0 or a trailing comma) keeps
// the UART's own; an unprogrammed latch reads as 9600.
TEST_F(Console, RateReadBackFromTheUart) {
    // A latch of 6 means 115200 / 6 = 19200 baud, which is programmed back as 6. The last rate is
    // 2^32, zero in its low 32 bits, and is expected to count as no rate.
    const struct {
        const char* cmdline;
        unsigned latch;
        unsigned divisor;
    } cases[] = {
        {"console=uart,io,0x2f8", 12, 12},
        {"console=uart,io,0x2f8,0", 6, 6},
        {"console=uart,io,0x2f8,", 3, 3},
        {"console=uart,io,0x2f8", 0, 12},
        {"console=uart,io,0x2f8,4294967296", 2, 2},
    };
    for (const auto& c : cases) {
        SetUp();
        fake::m.uarts[0x2f8].dll = uint8_t(c.latch);
        set_cmdline(c.cmdline);
        bootlib::boot_console_setup();
        EXPECT_EQ(bootlib::serial_port_base, 0x2f8) << c.cmdline;
        EXPECT_EQ(fake::m.uarts[0x2f8].divisor(), c.divisor) << c.cmdline;
    }
}

TEST_F(Console, NoCommandLineSetsUpNothing) {
    bootlib::boot_console_setup();
    EXPECT_EQ(bootlib::serial_port_base, 0);
    EXPECT_TRUE(fake::m.writes.empty());
}

TEST_F(Console, SendWaitsForTheTransmitterWithinABound) {
    bootlib::serial_port_base = 0x3f8;
    fake::m.uarts[0x3f8].busy_reads = 10;
    bootlib::serial_send_byte('a');
    EXPECT_EQ(fake::m.uarts[0x3f8].lsr_reads, 11);
    fake::m.uarts[0x3f8] = fake::uart{};
    fake::m.uarts[0x3f8].busy_reads = -1;  // stuck
    bootlib::serial_send_byte('b');
    // A transmitter that stays busy costs 65535 polls, after which the byte is sent anyway, so
    // output cannot hang.
    EXPECT_EQ(fake::m.uarts[0x3f8].lsr_reads, 65535);
    EXPECT_EQ(fake::m.serial(), "b");
}

TEST_F(Console, SerialGetsCarriageReturnsAndComesFirst) {
    bootlib::serial_port_base = 0x3f8;
    screen(3, 80, 25);
    decomp::console_write("a\nb");
    EXPECT_EQ(fake::m.serial(), "a\r\nb");
    EXPECT_EQ(fake::m.screen_row(fake::colour_text, 1, 80, 1), "b");
}

TEST_F(Console, NewlineOnTheLastLineScrolls) {
    screen(3, 4, 3);
    // The third newline comes on row 2, the last, so the rows move up by one, ab is lost and gh
    // goes on the same row 2.
    decomp::console_write("ab\ncd\nef\ngh");
    EXPECT_EQ(fake::m.screen_row(fake::colour_text, 0, 4, 4), "cd  ");
    EXPECT_EQ(fake::m.screen_row(fake::colour_text, 1, 4, 2), "ef");
    EXPECT_EQ(fake::m.screen_row(fake::colour_text, 2, 4, 4), "gh  ");
    EXPECT_EQ(block->screen.cursor_col, 2);
    EXPECT_EQ(block->screen.cursor_row, 2);
    EXPECT_TRUE(attributes_untouched());
    EXPECT_TRUE(fake::m.guards_intact());
}

TEST_F(Console, LastColumnWrapsAndScrollsOnTheLastLine) {
    screen(3, 4, 2);
    block->screen.cursor_row = 1;
    block->screen.cursor_col = 3;
    // The character is stored at row 1, column 3 before the wrap scrolls, so it ends up in row 0
    // and the freed row must be blanked.
    decomp::console_write("x");
    EXPECT_EQ(block->screen.cursor_col, 0);
    EXPECT_EQ(block->screen.cursor_row, 1);
    EXPECT_EQ(fake::m.screen_row(fake::colour_text, 0, 4, 4).substr(3), "x");
    EXPECT_EQ(fake::m.screen_row(fake::colour_text, 1, 4, 4), "    ");
    EXPECT_TRUE(attributes_untouched());
}

TEST_F(Console, CursorLocationIsProgrammedEvenForAnEmptyString) {
    screen(3, 80, 25);
    block->screen.cursor_row = 3;
    decomp::console_write("\n");
    EXPECT_EQ(block->screen.cursor_row, 4);
    // Row 4, column 0 is cell 320 = 0x140, sent as 0x01 to register 0x0e and 0x40 to 0x0f. No
    // serial port is set up, so the log holds nothing else.
    unsigned pos = 4 * 80;
    std::vector<fake::port_write> expected = {
        {0x3d4, 0x0e}, {0x3d5, uint8_t(pos >> 8)}, {0x3d4, 0x0f}, {0x3d5, uint8_t(pos)}};
    EXPECT_EQ(fake::m.writes, expected);
    fake::m.writes.clear();
    decomp::console_write("");
    EXPECT_EQ(fake::m.writes, expected);
}

// screen_info from a loader may be nonsense; the screen is then left alone
// or its writes kept inside the text buffer.
TEST_F(Console, BadGeometryStaysInsideTheBuffer) {
    const struct {
        int cols, lines, col, row;
        bool used;
    } cases[] = {
        {80, 0, 0, 0, false}, {0, 25, 0, 0, false}, {80, 25, 200, 200, true}, {255, 255, 254, 254, true},
    };
    for (const auto& c : cases) {
        SetUp();
        screen(3, c.cols, c.lines);
        block->screen.cursor_col = uint8_t(c.col);
        block->screen.cursor_row = uint8_t(c.row);
        decomp::console_write("hello, world\nagain and again and again");
        EXPECT_TRUE(fake::m.guards_intact()) << c.cols << "x" << c.lines;
        EXPECT_EQ(!fake::m.writes.empty(), c.used) << c.cols << "x" << c.lines;
        if (c.used) {
            // Rows that fit in the window at two bytes a cell: 255 columns take 510 bytes a row,
            // so the cursor row must stay below text_window / 510 if that is less than 255.
            int fit = int(fake::text_window) / (2 * c.cols);
            EXPECT_LT(block->screen.cursor_col, c.cols);
            EXPECT_LT(block->screen.cursor_row, std::min(c.lines, fit));
        }
    }
}

}  // namespace
