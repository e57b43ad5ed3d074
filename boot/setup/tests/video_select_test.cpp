// apply_video_request and choose_video_mode over the simulated display:
// the three ways of matching, the extra id ranges, the request written
// back and the screen state recorded.
#include <gtest/gtest.h>

#include <string>

#include "boot/setup/heap.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/testing/video_fake.h"
#include "boot/setup/video_cards.h"
#include "boot/setup/video_hw.h"
#include "boot/setup/video_select.h"

namespace {

using fake::d;
using fake::m;
using namespace setup;

class VideoSelect : public ::testing::Test {
protected:
    void SetUp() override {
        fake::video_reset();
        d.modes[0x54] = {132, 43, 8, true};
        d.vbe_modes = {{0x003, {0x0f, 80, 25}}, {0x005, {0x07, 80, 25}}, {0x108, {0x07, 132, 60}},
                       {0x1ff, {0x07, 80, 25}}};
        fake::put_vbe_list({0x0003, 0x0108});
        boot_params.screen.video_mode = 3;
    }
};

struct apply_case {
    uint16_t request;
    int result;
    const char* set;  // what was set: "vga F0x", "vesa n", "bios n", "" for nothing
    bool reprogrammed;
    int display_end = -1;  // CRT display end afterwards; -1: not checked
};

// Tells the card from the traces it leaves. The VESA check comes first, because 0xffff there means
// that no VESA mode is set. Otherwise the list of mode sets must have grown since sets_before, and
// any mode but 0x54 is reported by the size the VGA card forced.
std::string what_was_set(const std::vector<uint8_t>& sets_before) {
    if (d.vbe_current != 0xffff) return "vesa " + std::to_string(d.vbe_current);
    if (d.mode_sets.size() > sets_before.size()) {
        if (d.mode == 0x54) return "bios 84";
        char buf[16];
        snprintf(buf, sizeof buf, "vga %u/%u", forced_cols, forced_rows);
        return buf;
    }
    return "";
}

TEST_F(VideoSelect, ApplyMatchesPositionsIdsResolutionsAndRanges) {
    const apply_case cases[] = {
        {0xffff, 0, "vga 80/25", false},
        {0xfffe, 0, "vga 80/50", false},
        {0x0f04, 0, "", false},
        {0x0000, 0, "vga 80/25", false},   // position 0
        {0x0006, 0, "vga 80/60", false},   // position 6
        {0x0007, 0, "vesa 3", false},      // position 7: the first VESA mode
        {0x0008, 0, "vesa 264", false},    // position 8
        {0x0f01, 0, "vga 80/50", false},   // id
        {0x0308, 0, "vesa 264", false},    // id
        {0x1950, 0, "vga 80/25", false},   // 25 x 256 + 80: the first such mode
        {0x3250, 0, "vga 80/50", false},   // 50 rows
        {0x3c84, 0, "vesa 264", false},    // 132 x 60
        {0x0205, 0, "vesa 5", false},      // unlisted VESA id
        {0x03ff, 0, "vesa 511", false},    // the last id of the VESA range
        {0x0154, 0, "bios 84", false},     // unlisted BIOS id
        {0x0180, -1, "", false},           // in no range
        {0x0400, -1, "", false},
        {0x0f04 | 0x8000, -1, "", false},  // 0x0F04 is never listed
        {0x0206, -1, "", false},           // VESA refuses it
        {0x8f01, 0, "vga 80/50", true},
        {0x8000, 0, "vga 80/25", true},    // position 0 with the height
        // The height of the mode just set (60 rows of 16 lines), not of
        // the one before it: VBE leaves the CRT registers as they were.
        {0x8308, 0, "vesa 264", true, 60 * 16 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.request);
        SetUp();
        probe_card_class(0);
        ASSERT_EQ(video_card_table[card_vesa].mode_count, 2);
        auto before = d.mode_sets;
        m.byte(0x485) = 8;
        d.vga.io.clear();
        EXPECT_EQ(apply_video_request(c.request), c.result);
        EXPECT_EQ(what_was_set(before), c.set);
        // Only the height's reprogramming reads CRT 0x11.
        bool read_protect = false;
        for (size_t i = 0; i + 1 < d.vga.io.size(); ++i)
            read_protect |= d.vga.io[i] == fake::vga_io{'b', 0x3d4, 0x11} && d.vga.io[i + 1].kind == 'r';
        EXPECT_EQ(read_protect, c.reprogrammed);
        if (c.display_end >= 0) {
            const uint8_t* crt = d.vga.crtc;
            EXPECT_EQ(crt[0x12] | (crt[0x07] & 0x02) << 7 | (crt[0x07] & 0x40) << 3, c.display_end);
        }
    }
}

TEST_F(VideoSelect, NormalOnVgaRestoresScreenAndCursor) {
    fake::fill_screen(80, 25);
    // Placed before the call, so the first capture records it and the redraw has to bring it back
    // after the mode set.
    d.cursor_col = 10;
    d.cursor_row = 5;
    boot_params.hdr.video_request = 0xffff;
    choose_video_mode();
    EXPECT_EQ(d.mode_sets, std::vector<uint8_t>{3});
    EXPECT_EQ(boot_params.hdr.video_request, 0xffff);
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 80; ++x) ASSERT_EQ(fake::cell(x, y, 80), fake::fill_value(x, y)) << x << "," << y;
    EXPECT_EQ(d.cursor_col, 10);
    EXPECT_EQ(d.cursor_row, 5);
    const boot::screen_info& s = boot_params.screen;
    EXPECT_EQ(s.cursor_col, 10);
    EXPECT_EQ(s.cursor_row, 5);
    EXPECT_EQ(s.video_cols, 80);
    EXPECT_EQ(s.video_lines, 25);
    EXPECT_EQ(s.video_mode, 3);
    EXPECT_EQ(s.display_kind, 1);
    EXPECT_EQ(s.font_height, 16);
}

TEST_F(VideoSelect, KeepSetsNothingAndDrawsNothing) {
    fake::fill_screen(80, 25);
    boot_params.hdr.video_request = 0x0f04;
    choose_video_mode();
    EXPECT_TRUE(d.mode_sets.empty());
    // Nothing was set, so the screen is intact and the redraw, which would also move the cursor,
    // is skipped.
    EXPECT_EQ(screen_restore_needed, 0);
    EXPECT_EQ(boot_params.hdr.video_request, 0x0f04);
    EXPECT_TRUE(m.calls_of(0x10, 0x02).empty()) << "cursor moved";
}

TEST_F(VideoSelect, RequestIsStoredAsGivenNotAsTheModeId) {
    const struct {
        uint16_t request;
        const char* keys;
        uint16_t stored;
        uint8_t lines;
    } cases[] = {
        {0xfffe, "", 0xfffe, 50},
        {0x8f01, "", 0x8f01, 50},
        {0x3250, "", 0x3250, 50},
        {0x0001, "", 0x0001, 50},
        {0xfffd, "\r1\r", 0x0001, 50},
        {0xfffd, " ", 0x0f04, 25},
        {0x0205, "", 0x0205, 25},  // unlisted VESA: rows from the data area
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.request);
        SetUp();
        // The keys must arrive after the prompt, since video_menu flushes whatever was typed
        // before it. In "\r1\r" the first Enter asks for the list and 1 selects position 1, which
        // is stored as 0x0001 and not as the id 0x0f01.
        fake::type_after_prompt(c.keys);
        boot_params.hdr.video_request = c.request;
        choose_video_mode();
        EXPECT_EQ(boot_params.hdr.video_request, c.stored);
        EXPECT_EQ(boot_params.screen.video_lines, c.lines);
        EXPECT_TRUE(d.keys.empty());
    }
}

TEST_F(VideoSelect, UndefinedNumberShowsTheMessageThenTheMenu) {
    // Enter opens the list, then five letters are typed. The entry holds four, so E is neither
    // echoed nor counted and the value is 0xabcd, undefined again. The space added below leaves
    // the second menu with 0x0f04.
    fake::type_after_prompt("\rABCDE\r");
    d.keys.push_back({uint8_t(' '), 1});
    boot_params.hdr.video_request = 0x0180;
    choose_video_mode();
    const std::string& s = m.screen;
    size_t a = s.find("Undefined video mode number: 180\r\nPress <ENTER>");
    ASSERT_NE(a, std::string::npos) << s;
    size_t b = s.find("ABCD\r\nUndefined video mode number: abcd\r\nPress <ENTER>", a);
    EXPECT_NE(b, std::string::npos) << s;
    EXPECT_EQ(boot_params.hdr.video_request, 0x0f04);
}

TEST_F(VideoSelect, FiftyLinesAtEntryKeepTheFirstTwentyFive) {
    // The BIOS shows 80x50 already; the first capture still counts 25.
    m.byte(0x484) = 49;
    m.put16(0, 0x485, 8);
    fake::fill_screen(80, 50);
    boot_params.hdr.video_request = 0xfffe;
    choose_video_mode();
    EXPECT_EQ(screen_snapshot.rows, 25);
    EXPECT_EQ(boot_params.screen.video_lines, 50);
    // Row 24 is the last one copied; rows 25 and 49 are the first and last of the blank part.
    for (int x = 0; x < 80; ++x) {
        EXPECT_EQ(fake::cell(x, 24, 80), fake::fill_value(x, 24));
        EXPECT_EQ(fake::cell(x, 25, 80), 0x0720);
        EXPECT_EQ(fake::cell(x, 49, 80), 0x0720);
    }
}

TEST_F(VideoSelect, EmptyHeapStillSetsVgaModesAndRanges) {
    setup_heap_end = m.image_end;
    for (uint16_t request : {uint16_t(0x0f07), uint16_t(0x0205)}) {
        SCOPED_TRACE(request);
        SetUp();
        // With the end of the heap at the end of the image no byte is free: there is no screen
        // copy, and the VESA list stays empty. 0x0f07 is still found, and 0x0205 is still accepted
        // by its range.
        setup_heap_end = m.image_end;
        fake::fill_screen(80, 25);
        boot_params.hdr.video_request = request;
        choose_video_mode();
        EXPECT_EQ(video_card_table[card_vesa].mode_count, 0);
        EXPECT_EQ(screen_snapshot.copy, 0u);
        EXPECT_EQ(boot_params.hdr.video_request, request);
        EXPECT_EQ(fake::cell(0, 0, 80), 0x0720) << "no copy, nothing redrawn";
        EXPECT_TRUE(m.calls_of(0x10, 0x02).empty()) << "cursor moved";
    }
    EXPECT_EQ(d.vbe_current, 0x005);
}

TEST_F(VideoSelect, ModeListsAreTheOnlyHeapContents) {
    setup_heap_position = 0x7000;  // left by earlier steps
    boot_params.hdr.video_request = 0x0f04;
    choose_video_mode();
    // The heap was reset: the copy starts at E.
    EXPECT_EQ(screen_snapshot.copy, m.image_end);
    // The VESA list follows the 4000 bytes of the copy directly, so the VGA modes take no heap
    // space.
    EXPECT_EQ(static_cast<const void*>(video_card_table[card_vesa].modes),
              setup::video_hw::near_pointer(m.image_end + 80 * 25 * 2));
}

}  // namespace
