/*
 * Queries the BIOS for the cursor, mode and page, and its data area for the font height and text
 * size, and stores them in the boot parameters. The mode has to be read before the text segment
 * can be chosen from it. Non-zero forced_cols and forced_rows, left by a mode set, take precedence
 * over the data area.
 */
#include "boot/setup/video_text_state.h"

#include "boot/setup/bios_call.h"
#include "boot/setup/setup_hw.h"
#include "boot/setup/setup_state.h"

namespace setup {

uint16_t text_segment;
adapter_kind_t adapter_kind;
uint16_t forced_cols;
uint16_t forced_rows;

namespace {
// BIOS data area, segment 0.
constexpr uint16_t bda_columns = 0x44a, bda_rows_minus_1 = 0x484, bda_font_height = 0x485;
}  // namespace

void read_video_mode();

void read_cursor_state() {
    bios_regs out;
    bios_regs_init(&out);
    out.ah = 0x03;
    out.bh = 0;
    bios_call(0x10, &out, &out);
    boot::screen_info& s = boot_params.screen;
    s.cursor_col = out.dl;
    s.cursor_row = out.dh;
    // The cursor is hidden when bit 5 of its start line is set or when it starts below its end, as
    // with start 7 and end 6.
    if ((out.ch & 0x20) || (out.ch & 0x1f) > (out.cl & 0x1f)) s.video_flags |= 1;
}

// Its own function: its record and the cursor query's never share the stack.
__attribute__((noinline)) void read_video_mode() {
    bios_regs out;
    bios_regs_init(&out);
    out.ah = 0x0f;
    bios_call(0x10, &out, &out);
    boot::screen_info& s = boot_params.screen;
    // Bit 7 only tells whether the screen was kept at the mode set; without the mask, 0x87 would
    // not compare equal to 7 later.
    s.video_mode = out.al & 0x7f;
    s.video_page = out.bh;
}

void capture_text_state() {
    read_cursor_state();
    read_video_mode();
    boot::screen_info& s = boot_params.screen;
    text_segment = s.video_mode == 7 ? 0xb000 : 0xb800;
    s.font_height = hw::far_read16(0, bda_font_height);
    uint16_t cols = forced_cols ? forced_cols : hw::far_read16(0, bda_columns);
    // The data area holds the last row's number, so 24 gives 25 rows; it is not consulted for the
    // CGA kind.
    uint16_t rows = forced_rows             ? forced_rows
                    : adapter_kind == adapter_cga ? 25
                                                  : uint16_t(hw::far_read8(0, bda_rows_minus_1) + 1);
    s.video_cols = uint8_t(cols);
    s.video_lines = uint8_t(rows);
}

}  // namespace setup
