// The formatter: conversions, flags, widths and precisions, the bytes it
// stores, and setup_printf's own buffer.
#include <gtest/gtest.h>

#include <string>

#include "boot/decompressor/serial_console.h"
#include "boot/setup/printf.h"
#include "boot/setup/testing/fake_machine.h"

namespace {

// Runs single directives through setup_vsprintf and compares the text, then tries format_number,
// setup_sprintf and setup_printf directly. The helper fills its 256 bytes with 0x5a first, so a
// missing NUL shows, and requires the returned count to equal the length of the text. Results must
// therefore fit in 255 characters and hold no NUL. The setup_printf tests reset the fake machine,
// since they read its screen and serial text.
std::string format(const char* f, ...) {
    char buffer[256];
    memset(buffer, 0x5a, sizeof buffer);
    va_list args;
    va_start(args, f);
    int n = setup::setup_vsprintf(buffer, f, args);
    va_end(args);
    EXPECT_EQ(size_t(n), strlen(buffer)) << f;
    return buffer;
}

TEST(SetupFormat, Integers) {
    struct {
        std::string got, want;
    } cases[] = {
        {format("%5d", -42), "  -42"},
        {format("%05d", -42), "-0042"},
        {format("%-5d|", -42), "-42  |"},
        {format("%d %i", 0, 2147483647), "0 2147483647"},
        {format("%d", int(0x80000000u)), "-2147483648"},
        {format("%u", 4294967295u), "4294967295"},
        {format("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
        {format("%#X", 0xabc), "0XABC"},
        {format("%#x", 0), "0x0"},
        {format("%#o %#o %o", 8, 0, 8), "010 00 10"},
        {format("%.0d", 0), "0"},
        {format("%08.3d", 5), "00000005"},
        {format("%.3d", 5), "005"},
        {format("%8.3d|", 5), "     005|"},
        {format("%+d % d %+u", 5, 5, 5), "+5  5 5"},
        {format("%+d", -5), "-5"},
        {format("%hd %hu", 0xffff, 0x10000), "-1 0"},
        {format("%hx", 0x12345), "2345"},
        {format("%ld %lu %Lx", 7, 8u, 0xa), "7 8 a"},
        {format("%#6x|%-#6x|", 0x1f, 0x1f), "  0x1f|0x1f  |"},
        {format("%#06x", 0x1f), "0x001f"},
    };
    // Some rows fix rules that differ from standard C: zero with precision 0 still prints a digit,
    // the 0 flag keeps padding when a precision is given, so 5 under %08.3d fills eight places,
    // and %#x puts a prefix on zero too.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SetupFormat, CharactersStringsPointers) {
    struct {
        std::string got, want;
    } cases[] = {
        {format("%3c|", 'x'), "  x|"},
        {format("%-3c|", 'x'), "x  |"},
        {format("%c", 0x141), "A"},
        {format("%.2s|", "abc"), "ab|"},
        {format("%5s|", "abc"), "  abc|"},
        {format("%-5s|", "abc"), "abc  |"},
        {format("%.*s|", 1, "abc"), "a|"},
        {format("%.*s|", -1, "abc"), "|"},
        {format("%s", ""), ""},
        {format("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
        {format("%#p", reinterpret_cast<void*>(0xab)), "0X0000AB"},
        {format("%4p", reinterpret_cast<void*>(0x1234)), "1234"},
    };
    // A pointer defaults to eight digits padded with zeros; the prefix of %#p counts towards those
    // eight, and an explicit width replaces them. A negative precision from a star counts as 0 for
    // strings, so nothing is printed. %c keeps the low byte: 0x141 gives 0x41, "A".
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SetupFormat, StarsAndOddDirectives) {
    // A negative star width means left alignment in its absolute width.
    EXPECT_EQ(format("%*d|", -4, 7), "7   |");
    EXPECT_EQ(format("%*d|", 4, 7), "   7|");
    EXPECT_EQ(format("%.*d|", -3, 7), "7|");
    EXPECT_EQ(format("%y"), "%y");
    // A second length letter is an unknown conversion: the argument stays
    // unread, so the next directive gets it.
    EXPECT_EQ(format("%lld %d", 5), "%ld 5");
    EXPECT_EQ(format("100%%"), "100%");
    EXPECT_EQ(format("end %"), "end %");
    EXPECT_EQ(format("%5"), "%");
    // An unknown conversion prints the percent sign and its letter; flags, width and precision are
    // dropped.
    EXPECT_EQ(format("%-08.3y"), "%y");
}

TEST(SetupFormat, CountDirective) {
    int at = -1, second = -1;
    EXPECT_EQ(format("abc%n%5d%n", &at, 1, &second), "abc    1");
    EXPECT_EQ(at, 3);
    // Padding counts: 3 characters plus a field of 5.
    EXPECT_EQ(second, 8);
}

TEST(SetupFormat, NumberConverterReturnsEnd) {
    char out[32] = {};
    char* end = setup::format_number(out, 0x2a, 16, 6, -1, setup::fmt::special | setup::fmt::small);
    EXPECT_EQ(std::string(out, end), "  0x2a");
    // The buffer still holds the earlier text, so only the returned end tells where the new number
    // stops.
    end = setup::format_number(out, 0, 10, -1, -1, 0);
    EXPECT_EQ(std::string(out, end), "0");
}

TEST(SetupFormat, SprintfCountsWithoutTheNul) {
    char buffer[16];
    EXPECT_EQ(setup::setup_sprintf(buffer, "i%d86", 6), 4);
    EXPECT_STREQ(buffer, "i686");
}

TEST(SetupPrintf, WritesTheTextToBothOutputs) {
    fake::reset();
    bootlib::serial_port_base = 0x3f8;
    // The newline counts as one character, although both outputs receive CR LF for it.
    EXPECT_EQ(setup_printf("a%db\n", 5), 4);
    EXPECT_EQ(fake::m.screen, "a5b\r\n");
    EXPECT_EQ(fake::m.serial, "a5b\r\n");
}

// The buffer is not on the stack and a longer text is cut at its end: the
// sanitiser would see a write past it.
TEST(SetupPrintf, LongTextIsCutAtTheBuffer) {
    fake::reset();
    std::string text(3000, 'x');
    // The full text would be 3005 characters. The result is the length after the cut, one less
    // than the buffer to leave room for the NUL.
    EXPECT_EQ(setup_printf("%s%d", text.c_str(), 12345), int(setup::printf_buffer_size - 1));
    EXPECT_EQ(fake::m.screen, std::string(setup::printf_buffer_size - 1, 'x'));
    // A short text afterwards shows that the cut one leaves nothing behind.
    EXPECT_EQ(setup_printf("ok"), 2);
}

}  // namespace
