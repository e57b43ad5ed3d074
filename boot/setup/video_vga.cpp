// The VGA card: the standard text modes, set through BIOS mode 3 (or 7)
// and then by fonts and CRT registers.
#include "boot/setup/video_cards.h"

#include "boot/setup/setup_hw.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/video_hw.h"

namespace setup {

namespace {

const video_mode_entry cga_modes[] = {{0x0f00, 80, 25, 0}};
// Id 0x0f01 means the 8-line font on either card: 350 scan lines hold 43 such rows here, the VGA's
// 400 hold 50.
const video_mode_entry ega_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
const video_mode_entry vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

constexpr uint16_t misc_output_read = 0x3cc, misc_output_write = 0x3c2;

// Vertical display end and overflow for the 480-line modes.
void set_display_end(uint8_t end_low) {
    uint16_t port = crt_port_base();
    // Bit 1 of 0x3e is bit 8 of the display end, so 0xdf stands for 0x1df = 479, the last of 480
    // lines, and 0xdb for 475, the last line of 34 rows of 14.
    crt_write(port, 0x07, 0x3e);
    crt_write(port, 0x12, end_low);
}

}  // namespace

// Bit 0 of the miscellaneous output register tells whether the CRT controller answers at the
// colour or the monochrome ports.
uint16_t crt_port_base() { return (video_hw::inb(misc_output_read) & 1) ? 0x3d4 : 0x3b4; }

uint8_t crt_read(uint16_t port, uint8_t index) {
    video_hw::outb(port, index);
    return video_hw::inb(uint16_t(port + 1));
}

void crt_write(uint16_t port, uint8_t index, uint8_t value) {
    // One 16-bit write puts the index in the port and the value in the next one: index 0x12 with
    // value 0xdf goes out as 0xdf12.
    video_hw::outw(port, uint16_t(value << 8 | index));
}

void load_font_8x8() {
    video_bios(0x1112, 0x00);
    video_bios(0x1200, 0x20);
    // Cursor emulation goes off first, so that the BIOS takes the shape below as real scan lines:
    // 6 and 7, the bottom of an 8-line cell.
    video_bios(0x1201, 0x34);
    video_bios(0x0100, 0, 0x0607);
}

void load_font_8x14() {
    video_bios(0x1111, 0x00);
    video_bios(0x1201, 0x34);
    video_bios(0x0100, 0, 0x0b0c);
}

void program_480_lines() {
    uint16_t port = crt_port_base();
    crt_write(port, 0x11, 0x0c);  // first: lifts the protection of 0-7
    crt_write(port, 0x06, 0x0b);
    crt_write(port, 0x07, 0x3e);
    crt_write(port, 0x10, 0xea);
    crt_write(port, 0x12, 0xdf);
    crt_write(port, 0x15, 0xe7);
    crt_write(port, 0x16, 0x04);
    uint8_t misc = video_hw::inb(misc_output_read);
    // Keeps the port and clock selection and sets both sync polarity bits, which announce 480
    // lines to the monitor.
    video_hw::outb(misc_output_write, uint8_t((misc & 0x0d) | 0xe2));
}

int vga_card_probe() {
    video_card& card = video_card_table[card_vga];
    uint16_t ega_bx = result_bx(video_bios(0x1200, 0x10));
    boot_params.screen.ega_info = ega_bx;
    adapter_kind_t kind = adapter_cga;
    // BL still at 0x10 means the BIOS did not answer the EGA query; the VGA test is made only when
    // it did.
    if ((ega_bx & 0xff) != 0x10) {
        kind = adapter_ega;
        if ((result_ax(video_bios(0x1a00)) & 0xff) == 0x1a) {
            kind = adapter_vga;
            boot_params.screen.display_kind = 1;
        }
    }
    adapter_kind = kind;
    switch (kind) {
    case adapter_vga:
        card.name = "VGA";
        card.modes = vga_modes;
        card.mode_count = sizeof vga_modes / sizeof vga_modes[0];
        break;
    case adapter_ega:
        card.name = "EGA";
        card.modes = ega_modes;
        card.mode_count = sizeof ega_modes / sizeof ega_modes[0];
        break;
    default:
        card.name = "CGA/MDA/HGC";
        card.modes = cga_modes;
        card.mode_count = 1;
        break;
    }
    return card.mode_count;
}

int vga_card_set(const video_mode_entry& mode) {
    uint8_t current = uint8_t(result_ax(video_bios(0x0f00)));
    // Starts from a plain BIOS text mode, keeping monochrome mode 7 if it is active.
    video_bios(current == 3 || current == 7 ? current : 3);
    screen_restore_needed = 1;
    // The 480-line modes change CRT registers directly, so capture_text_state gets the size from
    // here and not from the BIOS data area.
    forced_cols = mode.columns;
    forced_rows = mode.rows;
    switch (mode.id) {
    case 0x0f01:
        load_font_8x8();
        break;
    case 0x0f02:
        // Selects 350 scan lines, which takes effect only at the next mode set; hence mode 3 again
        // before the font.
        video_bios(0x1201, 0x30);
        video_bios(0x0003);
        load_font_8x8();
        break;
    case 0x0f03:
        load_font_8x14();
        break;
    case 0x0f05:
        program_480_lines();
        set_display_end(0xdf);
        break;
    case 0x0f06:
        program_480_lines();
        load_font_8x14();
        // Comes after the font load, because the BIOS sets the display end itself when it loads a
        // font this way.
        set_display_end(0xdb);
        break;
    case 0x0f07:
        program_480_lines();
        load_font_8x8();
        set_display_end(0xdf);
        break;
    }
    return 0;
}

void reprogram_text_height() {
    uint8_t font = hw::far_read8(0, bda::font_height);
    // A font height of 0 would program a display end of -1.
    if (font == 0) return;
    int rows = forced_rows ? forced_rows : hw::far_read8(0, bda::rows_minus_1) + 1;
    int end = rows * font - 1;
    uint16_t port = crt_port_base();
    // Bit 7 of register 0x11 write-protects registers 0 to 7, and the overflow register 7 is
    // changed below.
    crt_write(port, 0x11, crt_read(port, 0x11) & 0x7f);
    crt_write(port, 0x12, uint8_t(end));
    // The display end has 10 bits, with bits 8 and 9 kept in overflow bits 1 and 6. For 50 rows of
    // 8 lines it is 399 = 0x18f: 0x8f goes to register 0x12 and overflow bit 1 is set.
    uint8_t overflow = crt_read(port, 0x07) & 0xbd;
    if (end & 0x100) overflow |= 0x02;
    if (end & 0x200) overflow |= 0x40;
    crt_write(port, 0x07, overflow);
}

}  // namespace setup
