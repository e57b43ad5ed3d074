// The decompressor's console: the serial port and the text-mode screen, with
// the cursor kept in screen_info so that it carries on to the kernel.
#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/hw.h"
#include "boot/decompressor/serial_console.h"
#include "boot/decompressor/string_routines.h"

namespace decomp {

namespace {

// The text window of a VGA-compatible adapter is 32 KiB; a screen that
// screen_info describes as larger is cut to what fits there.
constexpr int text_window_bytes = 0x8000;

bool screen_usable() { return g.text_buffer && g.screen_cols >= 1 && g.screen_lines >= 1; }

int usable_lines() {
    int fit = text_window_bytes / (2 * g.screen_cols);
    return g.screen_lines < fit ? g.screen_lines : fit;
}

}  // namespace

void screen_scroll() {
    int lines = usable_lines();
    size_t line_bytes = size_t(g.screen_cols) * 2;
    bootlib::memcpy(g.text_buffer, g.text_buffer + line_bytes, size_t(lines - 1) * line_bytes);
    uint8_t* last = g.text_buffer + size_t(lines - 1) * line_bytes;
    for (int x = 0; x < g.screen_cols; ++x) last[2 * x] = ' ';
}

void console_write(const char* s) {
    if (bootlib::serial_port_base) {
        for (const char* p = s; *p; ++p) {
            if (*p == '\n') bootlib::serial_send_byte('\r');
            bootlib::serial_send_byte(uint8_t(*p));
        }
    }
    if (!screen_usable()) return;

    boot::screen_info& si = g.block->screen;
    int cols = g.screen_cols, lines = usable_lines();
    int x = si.cursor_col < cols ? si.cursor_col : cols - 1;
    int y = si.cursor_row < lines ? si.cursor_row : lines - 1;
    auto next_line = [&] {
        x = 0;
        if (y + 1 < lines)
            ++y;
        else
            screen_scroll();
    };
    for (const char* p = s; *p; ++p) {
        if (*p == '\n') {
            next_line();
            continue;
        }
        g.text_buffer[2 * (size_t(y) * cols + x)] = uint8_t(*p);
        if (++x >= cols) next_line();
    }
    si.cursor_col = uint8_t(x);
    si.cursor_row = uint8_t(y);

    unsigned pos = unsigned(y * cols + x);
    hw::outb(g.crtc_index_port, 0x0e);
    hw::outb(uint16_t(g.crtc_index_port + 1), uint8_t((pos >> 8) & 0xff));
    hw::outb(g.crtc_index_port, 0x0f);
    hw::outb(uint16_t(g.crtc_index_port + 1), uint8_t(pos & 0xff));
}

}  // namespace decomp
