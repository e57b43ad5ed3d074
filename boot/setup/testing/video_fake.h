// A simulated display for the video code's host tests, on top of the
// setup's fake machine: VGA registers behind their ports (CRT controller
// with its write protection, attribute controller with its index/data
// flip-flop and palette-address-source bit, graphics controller,
// miscellaneous output), and a video BIOS with modes that write the BIOS
// data area and the text buffer, VBE 4F00h/4F01h/4F02h with a mode list in
// far memory, INT 16h keys and an INT 1Ah clock.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/setup/testing/fake_machine.h"

namespace fake {

struct vga_io {
    char kind;  // 'r' byte read, 'b' byte write, 'w' 16-bit write
    uint16_t port;
    uint16_t value;
    bool operator==(const vga_io& o) const { return kind == o.kind && port == o.port && value == o.value; }
};

struct vga_registers {
    uint8_t misc = 0x67;  // bit 0: CRT and input status 1 at 0x3Dx, else 0x3Bx (mode 7 clears it)
    uint8_t crtc[0x40] = {};
    uint8_t crtc_index = 0;
    uint8_t gc[0x10] = {};
    uint8_t gc_index = 0;
    uint8_t attr[0x20] = {};
    uint8_t attr_index = 0x20;
    bool attr_data_next = false;  // the flip-flop: the next 0x3C0 write is data
    bool blanked = false;         // an index was written without bit 5
    std::vector<vga_io> io;
    // Writes (both widths) to the CRT index port, as index/value pairs.
    std::vector<std::pair<uint8_t, uint8_t>> crt_writes() const;
};

// What a mode set leaves in the three registers the BIOS card's probe
// reads; -1 takes the value of a text (or graphics) mode.
struct bios_mode {
    uint8_t columns, rows, font;
    bool text;
    int attr_mode = -1;     // attribute 0x10
    int gc_misc = -1;       // graphics controller 6
    int cursor_low = -1;    // CRT 0x0F
};

struct vbe_mode {
    uint16_t attributes;
    uint16_t x, y;
    bool sets = true;  // 4F02h succeeds
    // What 4F01h writes of the record; the rest keeps what the buffer held.
    uint16_t info_bytes = 256;
};

struct key_press {
    uint8_t code;
    int polls_before = 0;  // INT 16h AH=01h polls that still see nothing
};

struct out_of_keys {};
struct endless_walk {};  // far more 4F01h queries than any list holds

struct display {
    vga_registers vga;
    int adapter = 2;  // 0 CGA/MDA/HGC (no answers), 1 EGA, 2 VGA
    uint16_t ega_info = 0x0003;
    std::map<uint8_t, bios_mode> modes;
    uint8_t mode = 3;
    int next_scan_lines = 400;  // INT 10h AX=1201h BL=30h asks for 350
    uint8_t cursor_col = 0, cursor_row = 0;
    uint16_t cursor_shape = 0x0d0e;
    std::vector<uint8_t> mode_sets;  // AL of every INT 10h AH=00h

    bool vbe = true;
    uint16_t vbe_version = 0x0300;
    char vbe_signature[4] = {'V', 'E', 'S', 'A'};
    uint16_t vbe_list_segment = 0x3000, vbe_list_offset = 0x0100;
    std::map<uint16_t, vbe_mode> vbe_modes;
    uint32_t vbe_info_bytes = 512;  // what 4F00h writes
    uint16_t vbe_current = 0xffff;  // set by 4F02h
    int vbe_mode_queries = 0;

    std::deque<key_press> keys;
    std::function<uint8_t()> clock = [] { return uint8_t(0x42); };
    int rtc_reads = 0;
    int idle_polls = 0;  // polls with no key at all: a test waiting for ever
};

extern display d;

// A fresh machine and display (VGA in BIOS mode 3, 80x25, blank screen,
// heap end at 0xF000) and fresh video state.
void video_reset();
// Keys typed after the menu's prompt has flushed what was typed before.
void type_after_prompt(const std::string& keys);
// Writes the VBE mode list (0xFFFF appended when `terminate`).
void put_vbe_list(const std::vector<uint16_t>& numbers, bool terminate = true);
// The text cell at column x, row y of the buffer at `segment`.
uint16_t cell(int x, int y, int columns, uint16_t segment = 0xb800);
void fill_screen(int columns, int rows, uint16_t segment = 0xb800);
// What the fill put at that place.
uint16_t fill_value(int x, int y);

}  // namespace fake
