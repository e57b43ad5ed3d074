// The screen's contents kept across a mode change: copied to the heap
// before, written back into the new geometry after.
#include "boot/setup/bios_call.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/heap.h"
#include "boot/setup/setup_hw.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/video_hw.h"
#include "boot/setup/video_select.h"
#include "boot/setup/video_text_state.h"

namespace setup {

screen_snapshot_t screen_snapshot;

namespace {

constexpr uint16_t blank_cell = 0x0720;
// What a text segment holds: nothing is written past it.
constexpr uint32_t text_window_bytes = 0x8000;

// count blank cells from `offset`; returns the offset after them.
uint32_t write_blanks(uint32_t offset, uint32_t count) {
    if (count & 1) {
        video_hw::far_write16(text_segment, uint16_t(offset), blank_cell);
        offset += 2;
    }
    for (uint32_t i = 0; i < count / 2; ++i, offset += 4)
        hw::far_write32(text_segment, uint16_t(offset), uint32_t(blank_cell) << 16 | blank_cell);
    return offset;
}

__attribute__((noinline)) void set_cursor(uint8_t col, uint8_t row) {
    bios_regs r;
    bios_regs_init(&r);
    r.ah = 0x02;
    r.bh = 0;
    r.dx = uint16_t(row << 8 | col);
    bios_call(0x10, &r, nullptr);
}

// A position at or past the end of a dimension goes to its last place;
// with nothing in that dimension, to 0.
int clip(int position, int size) {
    if (position < size) return position;
    return size > 0 ? size - 1 : 0;
}

// Cell by cell: the copy is of 16-bit cells.
void copy_to_far(uint16_t segment, uint16_t offset, const void* src, uint32_t count) {
    const auto* s = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i + 1 < count; i += 2)
        video_hw::far_write16(segment, uint16_t(offset + i), uint16_t(s[i] | s[i + 1] << 8));
}

}  // namespace

void snapshot_screen() {
    const boot::screen_info& s = boot_params.screen;
    screen_snapshot.columns = s.video_cols;
    screen_snapshot.rows = s.video_lines;
    screen_snapshot.cursor_col = s.cursor_col;
    screen_snapshot.cursor_row = s.cursor_row;
    uint32_t bytes = uint32_t(s.video_cols) * s.video_lines * 2;
    if (!setup_heap_room(bytes + 512)) return;
    screen_snapshot.copy = setup_heap_alloc(2, 2, uint32_t(s.video_cols) * s.video_lines);
    copy_from_far(video_hw::near_pointer(screen_snapshot.copy), text_segment, 0, bytes);
}

void redraw_snapshot() {
    const boot::screen_info& s = boot_params.screen;
    uint32_t xs = s.video_cols, ys = s.video_lines;
    uint32_t sx = uint32_t(screen_snapshot.columns), sy = uint32_t(screen_snapshot.rows);
    // The BIOS data area may claim more than the text window holds.
    if (xs && ys * xs * 2 > text_window_bytes) ys = text_window_bytes / (xs * 2);
    const auto* src = static_cast<const uint8_t*>(video_hw::near_pointer(screen_snapshot.copy));
    uint32_t dst = 0;
    for (uint32_t y = 0; y < ys; ++y) {
        if (y < sy) {
            uint32_t n = xs < sx ? xs : sx;
            copy_to_far(text_segment, uint16_t(dst), src, n * 2);
            dst += n * 2;
            src += sx * 2;
            if (xs > sx) dst = write_blanks(dst, xs - sx);
        } else {
            dst = write_blanks(dst, xs);
        }
    }
    set_cursor(uint8_t(clip(screen_snapshot.cursor_col, int(s.video_cols))),
               uint8_t(clip(screen_snapshot.cursor_row, int(s.video_lines))));
    read_cursor_state();
}

}  // namespace setup
