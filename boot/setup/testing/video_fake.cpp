#include "boot/setup/testing/video_fake.h"

#include <gtest/gtest.h>
#include <string.h>

#include "boot/setup/heap.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/video_cards.h"
#include "boot/setup/video_hw.h"
#include "boot/setup/video_select.h"
#include "boot/setup/video_text_state.h"
#include "boot/setup/video_vesa.h"

namespace fake {

display d;

namespace {

// Bit 0 of the miscellaneous output register moves the CRT controller between the colour and the
// monochrome ports.
uint16_t crt_base() { return (d.vga.misc & 1) ? 0x3d4 : 0x3b4; }

// The last scan line has ten bits: the low eight in register 0x12, bit 8 in bit 1 and bit 9 in bit
// 6 of register 7.
int display_end() {
    const uint8_t* c = d.vga.crtc;
    return c[0x12] | (c[0x07] & 0x02) << 7 | (c[0x07] & 0x40) << 3;
}

void set_display_end(int end) {
    uint8_t* c = d.vga.crtc;
    c[0x12] = uint8_t(end);
    // The mask 0xbd clears just bits 1 and 6. For end 399, or 0x18f, register 0x12 gets 0x8f and
    // bit 1 of register 7 is set. The arrays are written directly, so the write protection in
    // write_byte does not matter here.
    c[0x07] = uint8_t((c[0x07] & 0xbd) | (end & 0x100) >> 7 | (end & 0x200) >> 3);
}

// Stores the row count less one, as the BIOS does, and takes the mode from d.mode, which set_mode
// must therefore update first.
void write_bda(uint8_t columns, uint8_t rows, uint8_t font) {
    m.put16(0, 0x44a, columns);
    m.byte(0x484) = uint8_t(rows - 1);
    m.put16(0, 0x485, font);
    m.byte(0x449) = d.mode;
}

void set_mode(uint8_t al) {
    d.mode_sets.push_back(al);
    uint8_t n = al & 0x7f;
    auto it = d.modes.find(n);
    int lines = d.next_scan_lines;
    d.next_scan_lines = 400;
    if (it == d.modes.end()) return;  // the BIOS stays where it was
    const bios_mode& bm = it->second;
    d.mode = n;
    uint8_t font = bm.font, rows = bm.rows;
    if (n == 3 && lines == 350) font = 14;
    write_bda(bm.columns, rows, font);
    // The monochrome mode moves the CRT controller to 0x3B4.
    d.vga.misc = uint8_t(n == 7 ? d.vga.misc & ~1 : d.vga.misc | 1);
    d.vga.attr[0x10] = uint8_t(bm.attr_mode >= 0 ? bm.attr_mode : bm.text ? 0x0c : 0x41);
    d.vga.gc[0x06] = uint8_t(bm.gc_misc >= 0 ? bm.gc_misc : bm.text ? 0x0e : 0x05);
    d.vga.crtc[0x0f] = uint8_t(bm.cursor_low >= 0 ? bm.cursor_low : 0);
    d.vga.crtc[0x11] = 0x8e;
    d.vga.crtc[0x07] = 0x1f;
    set_display_end(rows * font - 1);
    d.cursor_col = d.cursor_row = 0;
    if (!(al & 0x80) && bm.text) {
        uint16_t seg = n == 7 ? 0xb000 : 0xb800;
        for (int i = 0; i < bm.columns * bm.rows; ++i) m.put16(seg, uint16_t(2 * i), 0x0720);
    }
}

void load_font(uint8_t font) {
    int rows = (display_end() + 1) / font;
    m.put16(0, 0x485, font);
    m.byte(0x484) = uint8_t(rows - 1);
    set_display_end(rows * font - 1);
}

void put16_near(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void vbe_call(setup::bios_regs& r) {
    if (!d.vbe) return;
    if (r.ax == 0x4f00) {
        auto* p = static_cast<uint8_t*>(m.near_pointer(r.di));
        ASSERT_NE(p, nullptr) << "4F00h buffer is no setup variable";
        memset(p, 0, d.vbe_info_bytes);
        memcpy(p, d.vbe_signature, 4);
        put16_near(p + 4, d.vbe_version);
        put16_near(p + 0x0e, d.vbe_list_offset);
        put16_near(p + 0x10, d.vbe_list_segment);
        r.ax = 0x004f;
    } else if (r.ax == 0x4f01) {
        if (++d.vbe_mode_queries > 100000) throw endless_walk{};
        auto* p = static_cast<uint8_t*>(m.near_pointer(r.di));
        ASSERT_NE(p, nullptr) << "4F01h buffer is no setup variable";
        auto it = d.vbe_modes.find(r.cx);
        if (it == d.vbe_modes.end()) {
            r.ax = 0x014f;
            return;
        }
        uint8_t record[256] = {};
        put16_near(record, it->second.attributes);
        put16_near(record + 0x12, it->second.x);
        put16_near(record + 0x14, it->second.y);
        memcpy(p, record, it->second.info_bytes);
        r.ax = 0x004f;
    } else if (r.ax == 0x4f02) {
        auto it = d.vbe_modes.find(r.bx & 0x1ff);
        if (it == d.vbe_modes.end() || !it->second.sets) {
            r.ax = 0x014f;
            return;
        }
        d.vbe_current = r.bx;
        write_bda(uint8_t(it->second.x), uint8_t(it->second.y), 16);
        if (!(r.bx & 0x8000))
            for (int i = 0; i < it->second.x * it->second.y; ++i) m.put16(0xb800, uint16_t(2 * i), 0x0720);
        r.ax = 0x004f;
    }
}

void int10(setup::bios_regs& r) {
    switch (r.ah) {
    case 0x00: set_mode(r.al); break;
    case 0x01: d.cursor_shape = r.cx; break;
    case 0x02:
        EXPECT_EQ(r.bh, 0) << "cursor page";
        d.cursor_col = r.dl;
        d.cursor_row = r.dh;
        break;
    case 0x03:
        r.dl = d.cursor_col;
        r.dh = d.cursor_row;
        r.cx = d.cursor_shape;
        break;
    case 0x0f:
        r.al = d.mode;
        r.ah = m.byte(0x44a);
        r.bh = 0;
        break;
    case 0x11:
        // Adapter 0 ignores the font and EGA calls, leaving BX as the caller set it; that is what
        // tells it from the later adapters.
        if (d.adapter == 0) break;
        if (r.al == 0x12) load_font(8);
        if (r.al == 0x11) load_font(14);
        break;
    case 0x12:
        if (d.adapter == 0) break;
        if (r.al == 0x00 && r.bl == 0x10) r.bx = d.ega_info;
        // Takes effect at the next mode set, not at once.
        if (r.al == 0x01 && r.bl == 0x30) d.next_scan_lines = 350;
        break;
    case 0x1a:
        if (d.adapter == 2 && r.al == 0x00) {
            r.al = 0x1a;
            r.bx = 0x0008;
        }
        break;
    case 0x4f: vbe_call(r); break;
    }
}

void int16(setup::bios_regs& r) {
    if (r.ah == 0x01) {
        // An empty queue can not fill by itself, so a long poll ends in an exception instead of
        // hanging the test.
        if (d.keys.empty() && ++d.idle_polls > 1000000) throw out_of_keys{};
        bool ready = false;
        if (!d.keys.empty()) {
            // A key with polls_before 1 answers one poll with "no key" and is ready at the next.
            if (d.keys.front().polls_before > 0)
                --d.keys.front().polls_before;
            else
                ready = true;
        }
        if (ready) {
            r.eflags &= ~setup::eflags_zero;
            // A poll shows the key without removing it; the blocking read, AH=00h, takes it off
            // the queue.
            r.ax = d.keys.front().code;
        } else {
            r.eflags |= setup::eflags_zero;
        }
    } else if (r.ah == 0x00) {
        if (d.keys.empty()) throw out_of_keys{};
        r.ax = d.keys.front().code;
        d.keys.pop_front();
    }
}

// Every call starts from bios_regs_init and sets only the registers its
// function names: the others must arrive as zero.
void check_named_registers(uint8_t vector, const setup::bios_regs& r) {
    bool bx = false, cx = false, dx = false, di = false;
    if (vector == 0x10) {
        switch (r.ah) {
        case 0x01: cx = true; break;
        case 0x02: bx = dx = true; break;
        case 0x03: bx = true; break;
        case 0x0e: bx = cx = true; break;
        case 0x11: case 0x12: bx = true; break;
        case 0x4f:
            // The VBE functions differ: 4F00h names DI, 4F01h CX and DI, 4F02h BX.
            bx = r.al == 0x02;
            cx = r.al == 0x01;
            di = r.al == 0x00 || r.al == 0x01;
            break;
        }
    }
    const char* what = vector == 0x10 ? "INT 10h" : vector == 0x16 ? "INT 16h" : "INT 1Ah";
    EXPECT_EQ(r.eax >> 16, 0u) << what << " AX=" << std::hex << r.ax;
    if (!bx) EXPECT_EQ(r.ebx, 0u) << what << " AX=" << std::hex << r.ax << ": BX not named";
    if (!cx) EXPECT_EQ(r.ecx, 0u) << what << " AX=" << std::hex << r.ax << ": CX not named";
    if (!dx) EXPECT_EQ(r.edx, 0u) << what << " AX=" << std::hex << r.ax << ": DX not named";
    if (!di) EXPECT_EQ(r.edi, 0u) << what << " AX=" << std::hex << r.ax << ": DI not named";
    EXPECT_EQ(r.esi, 0u) << what;
    EXPECT_EQ(r.ebp, 0u) << what;
}

void bios(uint8_t vector, setup::bios_regs& r) {
    if (vector == 0x10 || vector == 0x16 || vector == 0x1a) check_named_registers(vector, r);
    if (vector == 0x10) int10(r);
    if (vector == 0x16) int16(r);
    if (vector == 0x1a && r.ah == 0x02) {
        ++d.rtc_reads;
        // DH carries the seconds, taken from d.clock, so a test controls how time passes.
        r.dh = d.clock();
    }
}

}  // namespace

std::vector<std::pair<uint8_t, uint8_t>> vga_registers::crt_writes() const {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (size_t i = 0; i < io.size(); ++i) {
        const vga_io& a = io[i];
        if (a.kind == 'w' && (a.port == 0x3d4 || a.port == 0x3b4)) out.push_back({uint8_t(a.value), uint8_t(a.value >> 8)});
        // A data byte is paired with the byte write logged right before it, whose value is the
        // index. A word write holds both: 0x0e11 gives register 0x11 and value 0x0e.
        if (a.kind == 'b' && (a.port == 0x3d5 || a.port == 0x3b5) && i > 0 && io[i - 1].kind == 'b')
            out.push_back({uint8_t(io[i - 1].value), uint8_t(a.value)});
    }
    return out;
}

void video_reset() {
    // Has to come first, since it replaces m, and with it the memory and the handler that the
    // later lines set up.
    reset();
    d = display{};
    d.modes = {{0x03, {80, 25, 16, true}}, {0x07, {80, 25, 14, true}}, {0x13, {40, 25, 8, false}},
               {0x01, {40, 25, 16, true}}};
    set_mode(3);
    put_vbe_list({});
    // The set-up's own mode set is removed from the logs, so a test finds just what its code did.
    d.mode_sets.clear();
    d.vga.io.clear();
    setup_heap_end = 0xf000;
    for (auto& c : setup::video_card_table) {
        // The card table is global and would otherwise carry modes found in one test into the
        // next.
        c.modes = nullptr;
        c.mode_count = 0;
    }
    setup::video_card_table[setup::card_vga].name = "VGA";
    setup::screen_restore_needed = 0;
    setup::card_class_probed[0] = setup::card_class_probed[1] = 0;
    setup::screen_snapshot = {};
    memset(setup::vbe_controller_info, 0, sizeof setup::vbe_controller_info);
    memset(setup::vbe_mode_info, 0, sizeof setup::vbe_mode_info);
    m.bios = bios;
}

void type_after_prompt(const std::string& keys) {
    bool first = true;
    for (char c : keys) {
        // The first key stays hidden for one poll, so code that empties the keyboard before its
        // prompt does not swallow it.
        d.keys.push_back({uint8_t(c), first ? 1 : 0});
        first = false;
    }
}

// Two numbers take offsets 0 and 2 from the list start, and the end mark 0xffff goes to offset 4.
// Without the mark a reader runs on into the memory behind the list.
void put_vbe_list(const std::vector<uint16_t>& numbers, bool terminate) {
    uint16_t off = d.vbe_list_offset;
    for (uint16_t n : numbers) {
        m.put16(d.vbe_list_segment, off, n);
        off = uint16_t(off + 2);
    }
    if (terminate) m.put16(d.vbe_list_segment, off, 0xffff);
}

uint16_t cell(int x, int y, int columns, uint16_t segment) {
    // A cell is two bytes, character then attribute: column 3 of row 2 on 80 columns is at offset
    // 2 * 163 = 326.
    uint32_t a = m.linear(segment, uint16_t(2 * (y * columns + x)));
    return uint16_t(m.byte(a) | m.byte(a + 1) << 8);
}

// Neighbours in a row or column get different letters, so text moved by one cell is noticed.
uint16_t fill_value(int x, int y) { return uint16_t(0x1e00 | ('A' + (x + y) % 26)); }

void fill_screen(int columns, int rows, uint16_t segment) {
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) m.put16(segment, uint16_t(2 * (y * columns + x)), fill_value(x, y));
}

}  // namespace fake

using fake::d;
using fake::m;

namespace setup::video_hw {

uint8_t inb(uint16_t port) {
    fake::vga_registers& v = d.vga;
    uint8_t value = 0xff;
    uint16_t crt = fake::crt_base();
    if (port == 0x3cc) value = v.misc;
    else if (port == crt + 1) value = v.crtc[v.crtc_index & 0x3f];
    else if (port == crt + 6) {
        // Reading the input status register makes the next write to port 0x3c0 an index again.
        v.attr_data_next = false;
        value = 0;
    } else if (port == 0x3c0) value = v.attr_index;
    else if (port == 0x3c1) value = v.attr[v.attr_index & 0x1f];
    else if (port == 0x3cf) value = v.gc[v.gc_index & 0x0f];
    v.io.push_back({'r', port, value});
    return value;
}

namespace {
void write_byte(uint16_t port, uint8_t value) {
    fake::vga_registers& v = d.vga;
    uint16_t crt = fake::crt_base();
    if (port == 0x3c2) v.misc = value;
    else if (port == crt) v.crtc_index = value;
    else if (port == crt + 1) {
        uint8_t i = v.crtc_index & 0x3f;
        bool locked = v.crtc[0x11] & 0x80;
        if (locked && i < 7) return;
        // Under protection only bit 4 of register 7 can change: writing 0 over 0x1f leaves 0x0f.
        if (locked && i == 7) v.crtc[7] = uint8_t((v.crtc[7] & ~0x10) | (value & 0x10));
        else v.crtc[i] = value;
    } else if (port == 0x3c0) {
        if (!v.attr_data_next) {
            v.attr_index = value & 0x3f;
            // An index without bit 5 turns the display off. The flag is not cleared here, so it
            // also shows a blanking that was later undone.
            if (!(value & 0x20)) v.blanked = true;
        } else {
            v.attr[v.attr_index & 0x1f] = value;
        }
        v.attr_data_next = !v.attr_data_next;
    } else if (port == 0x3ce) v.gc_index = value;
    else if (port == 0x3cf) v.gc[v.gc_index & 0x0f] = value;
}
}  // namespace

void outb(uint16_t port, uint8_t value) {
    d.vga.io.push_back({'b', port, value});
    write_byte(port, value);
}

void outw(uint16_t port, uint16_t value) {
    d.vga.io.push_back({'w', port, value});
    // The low byte goes to the port and the high byte to the next one, so one word write selects a
    // register and then sets it.
    write_byte(port, uint8_t(value));
    write_byte(uint16_t(port + 1), uint8_t(value >> 8));
}

void far_write16(uint16_t segment, uint16_t offset, uint16_t value) { m.put16(segment, offset, value); }

void* near_pointer(uint32_t offset) {
    EXPECT_LT(offset, 0x10000u) << "heap offset outside the setup segment";
    // Heap offsets lead into the simulated memory, unlike machine::near_pointer, which returns
    // host variables. The pointer is good until the next reset replaces that memory.
    return &m.byte(m.linear(m.segment, uint16_t(offset)));
}

}  // namespace setup::video_hw
