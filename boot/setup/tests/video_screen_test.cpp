// The screen copy and its redraw into the new geometry, with the cursor.
#include <gtest/gtest.h>

#include "boot/setup/heap.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/testing/video_fake.h"
#include "boot/setup/video_select.h"
#include "boot/setup/video_text_state.h"

namespace {

using fake::d;
using fake::m;
using namespace setup;

// Each test plays both sides of a mode change by hand: snapshot() stores a geometry and cursor in
// screen_info and copies the screen, new_geometry() stores the geometry after the change, and
// redraw_snapshot() has to fit the one into the other.
class VideoScreen : public ::testing::Test {
protected:
    void SetUp() override { fake::video_reset(); }
    // The screen as the first capture saw it, copied.
    void snapshot(int columns, int rows, int cursor_col, int cursor_row) {
        fake::fill_screen(columns, rows);
        boot::screen_info& s = boot_params.screen;
        s.video_cols = uint8_t(columns);
        s.video_lines = uint8_t(rows);
        s.cursor_col = uint8_t(cursor_col);
        s.cursor_row = uint8_t(cursor_row);
        // snapshot_screen reads from this segment; no capture runs here to choose it.
        text_segment = 0xb800;
        snapshot_screen();
    }
    // What the second capture saw, on a cleared screen.
    void new_geometry(int columns, int rows) {
        // The marker fills the 32 KiB up to 0xc0000, so a cell the redraw did not write can be
        // told from the blank 0x0720 it uses as filler.
        for (uint32_t a = 0xb8000; a < 0xc0000; a += 2) m.put16(0xb800, uint16_t(a - 0xb8000), 0x5555);
        boot_params.screen.video_cols = uint8_t(columns);
        boot_params.screen.video_lines = uint8_t(rows);
    }
};

TEST_F(VideoScreen, SnapshotCopiesTheScreenToTheHeap) {
    uint32_t start = setup_heap_position;
    snapshot(80, 25, 3, 4);
    // The copy starts at an even offset: a start of 0x7001 would give 0x7002, and an even start
    // stays as it is.
    EXPECT_EQ(screen_snapshot.copy, (start + 1) & ~1u);
    EXPECT_EQ(setup_heap_position, screen_snapshot.copy + 80 * 25 * 2);
    EXPECT_EQ(screen_snapshot.columns, 80);
    EXPECT_EQ(screen_snapshot.rows, 25);
    EXPECT_EQ(screen_snapshot.cursor_col, 3);
    EXPECT_EQ(screen_snapshot.cursor_row, 4);
    // The last cell has index 1999 and sits at byte 3998 of the 4000. get32 fetches four bytes,
    // and the mask keeps the two of this cell.
    EXPECT_EQ(m.get32(m.linear(m.segment, uint16_t(screen_snapshot.copy + 2 * (80 * 24 + 79)))) & 0xffff,
              fake::fill_value(79, 24));
}

TEST_F(VideoScreen, NoCopyWithoutRoomForItAnd512More) {
    // One byte short of 4000 for the cells plus 512 to spare. A copy offset of 0 means that
    // nothing was saved; with one byte more the copy is made.
    setup_heap_end = setup_heap_position + 80 * 25 * 2 + 511;
    snapshot(80, 25, 0, 0);
    EXPECT_EQ(screen_snapshot.copy, 0u);
    setup_heap_end = setup_heap_position + 80 * 25 * 2 + 512;
    snapshot(80, 25, 0, 0);
    EXPECT_NE(screen_snapshot.copy, 0u);
}

struct redraw_case {
    int old_cols, old_rows, new_cols, new_rows;
};

TEST_F(VideoScreen, RedrawIntoEachGeometry) {
    const redraw_case cases[] = {
        {80, 25, 80, 25}, {80, 25, 80, 50}, {80, 25, 40, 25}, {40, 25, 80, 25},
        {79, 25, 80, 25},  // an odd pad: one cell, then pairs
        {77, 25, 80, 30}, {80, 50, 80, 25}, {132, 43, 80, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.old_cols << "x" << c.old_rows << " -> " << c.new_cols << "x" << c.new_rows);
        SetUp();
        snapshot(c.old_cols, c.old_rows, 0, 0);
        new_geometry(c.new_cols, c.new_rows);
        redraw_snapshot();
        for (int y = 0; y < c.new_rows; ++y)
            for (int x = 0; x < c.new_cols; ++x) {
                // A cell keeps its column and row, not its offset: going from 80 to 40 columns
                // drops the right half, going from 40 to 80 leaves columns 40 to 79 blank.
                uint16_t want = (x < c.old_cols && y < c.old_rows) ? fake::fill_value(x, y) : 0x0720;
                ASSERT_EQ(fake::cell(x, y, c.new_cols), want) << x << "," << y;
            }
        // Nothing past the new screen.
        EXPECT_EQ(fake::cell(0, c.new_rows, c.new_cols), 0x5555);
    }
}

struct cursor_case {
    int col, row, new_cols, new_rows;
    uint8_t want_col, want_row;
};

TEST_F(VideoScreen, CursorClippedToTheNewScreen) {
    const cursor_case cases[] = {
        {10, 5, 80, 25, 10, 5},
        {10, 40, 80, 25, 10, 24},  // saved at row 40, back with 25 lines
        {79, 24, 40, 25, 39, 24},
        {90, 30, 80, 25, 79, 24},
        {5, 5, 0, 25, 0, 5},       // a dimension of 0: never -1
        {5, 5, 80, 0, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.col << "," << c.row << " in " << c.new_cols << "x" << c.new_rows);
        SetUp();
        snapshot(80, 25, c.col, c.row);
        // The saved cursor is set directly, so it may lie outside the 80x25 screen just copied.
        // Saved at 90,30 it must come back at 79,24, the last column and row.
        screen_snapshot.cursor_col = c.col;
        screen_snapshot.cursor_row = c.row;
        new_geometry(c.new_cols, c.new_rows);
        redraw_snapshot();
        EXPECT_EQ(d.cursor_col, c.want_col);
        EXPECT_EQ(d.cursor_row, c.want_row);
        // And read back into screen_info.
        EXPECT_EQ(boot_params.screen.cursor_col, c.want_col);
        EXPECT_EQ(boot_params.screen.cursor_row, c.want_row);
    }
}

TEST_F(VideoScreen, CursorOffFromItsShape) {
    const struct {
        uint16_t shape;  // CH start, CL end, as INT 10h AH=03h returns them
        uint8_t off;
    } cases[] = {
        {0x0d0e, 0},
        {0x0707, 0},
        {0x2607, 1},  // bit 5: disabled
        {0x0e0d, 1},  // start below end
        {0xcd0e, 0},  // bits above the line number are no part of it
        {0x0dec, 1},  // start 13 below end 12
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.shape);
        for (uint8_t before : {0, 1}) {
            boot_params.screen.video_flags = before;
            d.cursor_shape = c.shape;
            read_cursor_state();
            // Set here, never cleared.
            EXPECT_EQ(boot_params.screen.video_flags, before | c.off);
        }
    }
}

TEST_F(VideoScreen, RedrawStaysInsideTheTextWindow) {
    // A mode that left 200 columns and 255 rows in the data area: more
    // than the 32 KiB from the text segment hold.
    snapshot(80, 25, 0, 0);
    // A row takes 400 bytes, so 255 rows would need 102000 where 32768 are available.
    new_geometry(200, 255);
    // Offset 0x8000 is linear 0xc0000, just behind the window. new_geometry stops short of it, so
    // these two cells need a marker of their own.
    m.put16(0xb800, 0x8000, 0x1234);
    m.put16(0xb800, 0x8002, 0x1234);
    redraw_snapshot();
    EXPECT_EQ(m.byte(0xc0000) | m.byte(0xc0001) << 8, 0x1234) << "written past the text window";
    EXPECT_EQ(m.byte(0xc0002) | m.byte(0xc0003) << 8, 0x1234);
    EXPECT_EQ(fake::cell(0, 0, 200), fake::fill_value(0, 0));
    // The last whole row that fits: 0x8000 / 400 = 81 rows.
    EXPECT_EQ(fake::cell(199, 80, 200), 0x0720);
    // 81 rows take 32400 bytes; the 368 left are less than a row, so row 81 is not even begun.
    EXPECT_EQ(fake::cell(0, 81, 200), 0x5555);
}

TEST_F(VideoScreen, MonochromeScreenUsesItsSegment) {
    d.vga.misc = 0x66;
    d.mode = 7;
    fake::fill_screen(80, 25, 0xb000);
    capture_text_state();
    EXPECT_EQ(text_segment, 0xb000);
    snapshot_screen();
    // Wipes the screen, so the cell checked below can come only from the copy.
    for (int i = 0; i < 80 * 25; ++i) m.put16(0xb000, uint16_t(2 * i), 0);
    redraw_snapshot();
    EXPECT_EQ(fake::cell(79, 24, 80, 0xb000), fake::fill_value(79, 24));
}

}  // namespace
