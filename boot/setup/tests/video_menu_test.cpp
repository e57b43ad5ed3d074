// The menu, its keyboard entry and its 30-second wait, driven by scripted
// keys and a scripted clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "boot/setup/heap.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/testing/video_fake.h"
#include "boot/setup/video_cards.h"
#include "boot/setup/video_menu.h"
#include "boot/setup/video_select.h"

namespace {

using fake::d;
using fake::m;
using namespace setup;

// These keys are queued with no delay, so they are ready at the first poll. Keys queued this way
// before video_menu() would be lost to its opening flush; tests of the whole menu use
// type_after_prompt or a delayed key instead.
void type(const std::string& keys) {
    for (char c : keys) d.keys.push_back({uint8_t(c)});
}

class VideoMenu : public ::testing::Test {
protected:
    void SetUp() override { fake::video_reset(); }
    // A clock whose seconds change at every read.
    void ticking_clock() {
        // Returning the read count makes each value differ from the one before, also where the
        // 8-bit value wraps from 255 to 0.
        d.clock = [] { return uint8_t(d.rtc_reads); };
    }
};

const char prompt[] = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
const char entry_prompt[] = "Enter a video mode or \"scan\" to scan for additional modes: ";

TEST_F(VideoMenu, TimesOutAfterThirtyChangesOfTheSeconds) {
    ticking_clock();
    EXPECT_EQ(video_menu(), 0x0f04);
    EXPECT_EQ(m.screen, prompt);
    EXPECT_EQ(d.rtc_reads, 31);  // the start value, then 30 changes
}

TEST_F(VideoMenu, SlowClockStillCountsChangesNotReads) {
    // The seconds change at every third read, so 30 changes take about 90 reads. A wait that
    // counted reads would stop after 31, where the quotient below is just 10.
    d.clock = [] { return uint8_t(d.rtc_reads / 3); };
    EXPECT_EQ(read_key_timeout(), 0);
    EXPECT_EQ(d.rtc_reads / 3, 30);
}

TEST_F(VideoMenu, StoppedClockWaitsForAKey) {
    // The second field is the number of empty polls before the key arrives. The Enter typed next
    // then ends the mode entry with nothing in it.
    d.keys.push_back({'\r', 5000});
    type("\r");
    vga_card_probe();
    // Calling the probe directly bypasses probe_card_class, so the count the menu reads is set by
    // hand.
    video_card_table[card_vga].mode_count = 7;
    EXPECT_EQ(video_menu(), 0x0f04);  // empty entry
    EXPECT_GE(d.rtc_reads, 5000);
}

TEST_F(VideoMenu, SpaceAndKeysWithoutCodeKeepTheMode) {
    for (uint8_t key : {uint8_t(' '), uint8_t(0)}) {
        SCOPED_TRACE(int(key));
        fake::video_reset();
        // One empty poll ahead of the key lets the flush finish, so the key reaches the wait
        // itself.
        d.keys.push_back({key, 1});
        EXPECT_EQ(video_menu(), 0x0f04);
        // A timeout would return 0x0f04 too; the empty queue shows that the key ended the wait.
        EXPECT_TRUE(d.keys.empty());
    }
}

TEST_F(VideoMenu, FlushesKeysTypedBeforeThePrompt) {
    type("x\r");
    // Three empty polls keep the space out of the flush that discards "x\r".
    d.keys.push_back({' ', 3});
    EXPECT_EQ(video_menu(), 0x0f04);
    EXPECT_EQ(m.screen, prompt) << "a flushed key beeped or listed";
}

TEST_F(VideoMenu, OtherKeyBeepsAndRestartsTheCount) {
    ticking_clock();
    d.keys.push_back({'x', 20});
    EXPECT_EQ(video_menu(), 0x0f04);
    // The beep does not print the prompt again.
    EXPECT_EQ(m.screen, std::string(prompt) + "\a");
    // The flush takes one of the 20 empty polls: 20 reads until the key,
    // then a fresh wait of 31.
    EXPECT_EQ(d.rtc_reads, 51);
}

struct entry_case {
    const char* keys;
    uint32_t value;
    const char* echo;
};

TEST_F(VideoMenu, ReadModeEntry) {
    // Digits add up in base 16, but letters run on past f to z: "zz" is 35 * 16 + 35 = 595. A
    // fifth character is dropped without echo, as are signs, blanks and dots. Backspace removes
    // the last digit and echoes "\b \b", or nothing when the entry is empty: "ab\b\bc" goes 0xab,
    // 0xa, 0, 0xc.
    const entry_case cases[] = {
        {"0\r", 0, "0\r\n"},
        {"a\r", 10, "a\r\n"},
        {"f01\r", 0xf01, "f01\r\n"},
        {"F01\r", 0xf01, "F01\r\n"},
        {"1950\r", 0x1950, "1950\r\n"},
        {"ABCDE\r", 0xabcd, "ABCD\r\n"},
        {"scan\r", scan_entry, "scan\r\n"},
        {"SCAN\r", scan_entry, "SCAN\r\n"},
        {"\r", 0x0f04, "\r\n"},
        {"ab\b\bc\r", 0xc, "ab\b \b\b \bc\r\n"},
        {"\b1\r", 1, "1\r\n"},
        {"-+ 1.\r", 1, "1\r\n"},
        {"zz\r", 35 * 16 + 35, "zz\r\n"},
        {"g\r", 16, "g\r\n"},
        {"1234\b5\r", 0x1235, "1234\b \b5\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        fake::video_reset();
        type(c.keys);
        EXPECT_EQ(read_mode_entry(), c.value);
        EXPECT_EQ(m.screen, c.echo);
        EXPECT_TRUE(d.keys.empty());
    }
}

TEST_F(VideoMenu, ListOfVgaModesOnOneColumn) {
    vga_card_probe();
    video_card_table[card_vga].mode_count = 7;
    print_mode_list();
    // Keys follow the position, not the id: F04 is absent, so key 4 stands beside F05.
    EXPECT_EQ(m.screen,
              "Mode: Resolution:  Type: \r\n"
              "0 F00   80x25      VGA   \r\n"
              "1 F01   80x50      VGA   \r\n"
              "2 F02   80x43      VGA   \r\n"
              "3 F03   80x28      VGA   \r\n"
              "4 F05   80x30      VGA   \r\n"
              "5 F06   80x34      VGA   \r\n"
              "6 F07   80x60      VGA   \r\n");
}

// A VESA list of `n` modes 0x0200.. with 80 columns and 10 + i rows.
void many_vesa_modes(int n) {
    std::vector<uint16_t> numbers;
    for (int i = 0; i < n; ++i) {
        // The differing row counts let a test tell from a list line which mode it shows.
        d.vbe_modes[uint16_t(i)] = {0x07, 80, uint16_t(10 + i)};
        numbers.push_back(uint16_t(i));
    }
    fake::put_vbe_list(numbers);
}

TEST_F(VideoMenu, TwentyModesGoThreeToALine) {
    // The 7 VGA modes and these 13 make 20, the smallest count listed three to a line.
    many_vesa_modes(13);
    probe_card_class(0);
    ASSERT_EQ(video_card_table[card_vesa].mode_count, 13);
    print_mode_list();
    std::string head = "Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n";
    ASSERT_EQ(m.screen.substr(0, head.size()), head);
    std::string rest = m.screen.substr(head.size());
    // Each list entry is 25 characters wide, and CR LF adds 2 to a line.
    EXPECT_EQ(rest.substr(0, 3 * 25 + 2),
              "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n");
    // 20 modes: six full lines and one of two, closed with a newline.
    size_t lines = 0;
    for (size_t i = 0; i + 1 < rest.size(); ++i) lines += rest[i] == '\r' && rest[i + 1] == '\n';
    EXPECT_EQ(lines, 7u);
    // Letters go on from 9 with a = 10, so j is position 19: 7 VGA modes, then VESA mode 12 (0x0C)
    // with 10 + 12 = 22 rows.
    EXPECT_NE(rest.find("j 20C   80x22      VESA  \r\n"), std::string::npos) << rest;
    EXPECT_EQ(rest.substr(rest.size() - 52), "i 20B   80x21      VESA  j 20C   80x22      VESA  \r\n");
}

TEST_F(VideoMenu, NineteenModesStayOnOneColumn) {
    many_vesa_modes(12);
    probe_card_class(0);
    print_mode_list();
    // 27 characters are one 25-character heading and its CR LF; a second column would put another
    // heading there.
    EXPECT_EQ(m.screen.substr(0, 27), "Mode: Resolution:  Type: \r\n");
}

TEST_F(VideoMenu, HiddenModesStillCountForThreeToALine) {
    many_vesa_modes(13);
    // Zero columns hide the mode from the list, yet it stays in the count that picks the layout.
    d.vbe_modes[5].x = 0;  // 20 modes, 19 of them shown
    probe_card_class(0);
    print_mode_list();
    EXPECT_EQ(m.screen.substr(0, 77),
              "Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n");
    EXPECT_EQ(m.screen.find(" 205 "), std::string::npos);
}

TEST_F(VideoMenu, KeysAfterZAreBlankButPositionsGoOn) {
    many_vesa_modes(40);  // 47 visible modes
    probe_card_class(0);
    print_mode_list();
    // Key z is position 35, which is VESA mode 35 - 7 = 28 (0x1C). The entries after it have a
    // blank in place of the key.
    EXPECT_NE(m.screen.find("z 21C   80x38      VESA  "), std::string::npos);
    EXPECT_NE(m.screen.find("  21D   80x39      VESA  "), std::string::npos);
    EXPECT_NE(m.screen.find("  227   80x49      VESA  "), std::string::npos);
    // The 37th visible mode is position 36: typed "24".
    type("24\r");
    // The entry is wider than 16 bits to leave room for scan_entry; a typed number has at most
    // four digits and survives the cast.
    uint16_t request = uint16_t(read_mode_entry());
    EXPECT_EQ(apply_video_request(request), 0);
    // Position 0x24 is 36, and 36 - 7 VGA modes gives VESA mode 29, or 0x1d.
    EXPECT_EQ(d.vbe_current, 0x01d);
}

TEST_F(VideoMenu, KeyShownBesideAModeSelectsThatMode) {
    // A mode that the BIOS reports with 0 columns is not listed; the key
    // shown beside the next one must select the next one.
    d.vbe_modes[0x01] = {0x07, 0, 25};
    d.vbe_modes[0x03] = {0x07, 80, 25};
    fake::put_vbe_list({0x01, 0x03});
    probe_card_class(0);
    print_mode_list();
    // The hidden mode 201 uses up no key: 7 goes to 203, the first visible mode after VGA
    // positions 0 to 6.
    EXPECT_NE(m.screen.find("7 203   80x25      VESA  "), std::string::npos) << m.screen;
    EXPECT_EQ(m.screen.find("201"), std::string::npos);
    EXPECT_EQ(apply_video_request(7), 0);
    EXPECT_EQ(d.vbe_current, 0x003);
}

TEST_F(VideoMenu, EnterListsThenAKeySelects) {
    probe_card_class(0);
    // The first Enter opens the list; "3" and the second Enter answer the entry prompt.
    fake::type_after_prompt("\r3\r");
    // The menu returns the typed position and leaves setting the mode to apply_video_request.
    EXPECT_EQ(video_menu(), 3);
    EXPECT_NE(m.screen.find(std::string(prompt) + "Mode: Resolution:  Type: \r\n0 F00"), std::string::npos);
    EXPECT_NE(m.screen.find(std::string("6 F07   80x60      VGA   \r\n") + entry_prompt + "3\r\n"), std::string::npos);
}

TEST_F(VideoMenu, ScanAddsBiosModesOnceOnTheNextList) {
    d.modes[0x54] = {132, 43, 8, true};
    // The BIOS probe returns to this mode after its trials, and bios_set_text_mode falls back to
    // it when a set fails.
    boot_params.screen.video_mode = 3;
    probe_card_class(0);
    fake::type_after_prompt("\rscan\rscan\r7\r");
    EXPECT_EQ(video_menu(), 7);
    const std::string& s = m.screen;
    // The three entry prompts split the screen text into the list before the scan, the one after
    // it and the one after the second scan.
    size_t first = s.find(entry_prompt);
    size_t second = s.find(entry_prompt, first + 1);
    size_t third = s.find(entry_prompt, second + 1);
    ASSERT_NE(third, std::string::npos);
    EXPECT_EQ(s.substr(0, first).find("BIOS"), std::string::npos);
    // BIOS ids are 0x100 plus the mode number, so 0x54 shows as 154. With no VESA modes it takes
    // position 7.
    EXPECT_NE(s.substr(first, second - first).find("7 154  132x43      BIOS  \r\n"), std::string::npos) << s;
    EXPECT_NE(s.substr(second, third - second).find("7 154  132x43      BIOS  \r\n"), std::string::npos);
    EXPECT_EQ(video_card_table[card_bios].mode_count, 1);
    // One probe: its first mode was tried once.
    EXPECT_EQ(std::count(d.mode_sets.begin(), d.mode_sets.end(), 0x14), 1);
    size_t sets = d.mode_sets.size();
    EXPECT_EQ(apply_video_request(7), 0);
    EXPECT_EQ(d.mode, 0x54);
    // One set is enough: the mode read back matches, so there is no fallback set.
    EXPECT_EQ(d.mode_sets.size(), sets + 1);
}

TEST_F(VideoMenu, ScanOnCgaAddsNothing) {
    // The BIOS probe returns 0 for adapters other than EGA and VGA before it tries a mode or
    // restores the old one, hence the empty mode_sets below.
    d.adapter = 0;
    d.modes[0x54] = {132, 43, 8, true};
    probe_card_class(0);
    fake::type_after_prompt("\rscan\r0\r");
    EXPECT_EQ(video_menu(), 0);
    EXPECT_EQ(video_card_table[card_bios].mode_count, 0);
    EXPECT_TRUE(d.mode_sets.empty());
}

}  // namespace
