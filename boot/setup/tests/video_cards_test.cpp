// The three card drivers over the simulated display.
#include <gtest/gtest.h>

#include "boot/setup/heap.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/testing/video_fake.h"
#include "boot/setup/video_bios_probe.h"
#include "boot/setup/video_cards.h"
#include "boot/setup/video_hw.h"
#include "boot/setup/video_vesa.h"

namespace {

using fake::d;
using fake::m;
using namespace setup;

// The part of an INT 10h call that the sequences below compare; other registers are ignored.
struct call {
    uint16_t ax, bx, cx;
    bool operator==(const call& o) const { return ax == o.ax && bx == o.bx && cx == o.cx; }
};
// Lets a failed comparison of call lists print its registers in hex.
std::ostream& operator<<(std::ostream& os, const call& c) {
    return os << std::hex << "{ax " << c.ax << " bx " << c.bx << " cx " << c.cx << "}";
}

// Takes the registers as they were on entry to the BIOS, in call order, so the lists compared
// below check the sequence as well as the values.
std::vector<call> video_calls() {
    std::vector<call> out;
    for (const auto& c : m.calls_of(0x10)) out.push_back({c.in.ax, c.in.bx, c.in.cx});
    return out;
}

class VideoCards : public ::testing::Test {
protected:
    void SetUp() override { fake::video_reset(); }
};

// What vga_card_probe must return and record for one simulated adapter.
struct probe_case {
    int adapter;
    int count;
    const char* name;
    int kind;
    int display_kind;
};

TEST_F(VideoCards, VgaProbeTellsTheAdapterKinds) {
    const probe_case cases[] = {
        {2, 7, "VGA", adapter_vga, 1},
        {1, 2, "EGA", adapter_ega, 0},
        {0, 1, "CGA/MDA/HGC", adapter_cga, 0},
    };
    for (const auto& c : cases) {
        // The probe writes shared state (the card table, adapter_kind, boot_params), so each case
        // starts afresh.
        fake::video_reset();
        d.adapter = c.adapter;
        // EGA and VGA give the same answer to the first call, so that call alone cannot tell them
        // apart.
        d.ega_info = 0x0103;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vga_card_probe(), c.count);
        EXPECT_STREQ(video_card_table[card_vga].name, c.name);
        EXPECT_EQ(video_card_table[card_vga].mode_count, c.count);
        EXPECT_EQ(int(adapter_kind), c.kind);
        EXPECT_EQ(boot_params.screen.display_kind, c.display_kind);
        // BX as the BIOS returned it, also BL = 0x10 when nothing answered.
        EXPECT_EQ(boot_params.screen.ega_info, c.adapter ? 0x0103 : 0x0010);
        // Only the registers the call names are set.
        auto calls = m.calls_of(0x10);
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ(calls[0].in.ax, 0x1200);
        // The full 32-bit register is compared, so junk in the upper half would show.
        EXPECT_EQ(calls[0].in.ebx, 0x10u);
        EXPECT_EQ(calls[0].in.ecx | calls[0].in.edx | calls[0].in.esi | calls[0].in.edi, 0u);
        // When an adapter answers, a second call tells EGA from VGA. With no answer there is
        // nothing more to ask.
        EXPECT_EQ(calls.size(), c.adapter ? 2u : 1u);
    }
}

TEST_F(VideoCards, VgaModeListsByKind) {
    vga_card_probe();
    const video_card& card = video_card_table[card_vga];
    // 0x0f04 is missing from the run because it names no listed mode: the menu returns it to keep
    // the current one.
    const uint16_t ids[] = {0x0f00, 0x0f01, 0x0f02, 0x0f03, 0x0f05, 0x0f06, 0x0f07};
    const uint16_t rows[] = {25, 50, 43, 28, 30, 34, 60};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(card.modes[i].id, ids[i]);
        EXPECT_EQ(card.modes[i].columns, 80);
        EXPECT_EQ(card.modes[i].rows, rows[i]);
        EXPECT_EQ(card.modes[i].depth, 0);
    }
    fake::video_reset();
    d.adapter = 1;
    vga_card_probe();
    EXPECT_EQ(video_card_table[card_vga].modes[1].id, 0x0f01);
    // The same id 0x0f01 means 43 rows on an EGA and 50 on a VGA, so the rows must come from the
    // entry, not from the id.
    EXPECT_EQ(video_card_table[card_vga].modes[1].rows, 43);
}

// One VGA mode with the BIOS calls and CRT writes it must cause, and the state it must leave
// behind.
struct vga_set_case {
    uint16_t id;
    uint8_t rows;  // what the BIOS data area reports afterwards (0x0F05: the BIOS never learns of 30)
    uint8_t font;
    std::vector<call> calls;  // after the basic mode
    std::vector<std::pair<uint8_t, uint8_t>> crt;
    uint8_t end_low, overflow;  // CRT 0x12 and 0x07 at the end
};

TEST_F(VideoCards, VgaSetRegisterSequences) {
    const std::vector<call> font8 = {{0x1112, 0, 0}, {0x1200, 0x20, 0}, {0x1201, 0x34, 0}, {0x0100, 0, 0x0607}};
    const std::vector<call> font14 = {{0x1111, 0, 0}, {0x1201, 0x34, 0}, {0x0100, 0, 0x0b0c}};
    // Register 0x11 comes first because its bit 7 write-protects CRT registers 0 to 7. With the
    // bit still set, the writes to 0x06 and 0x07 would have no effect.
    const std::vector<std::pair<uint8_t, uint8_t>> lines480 = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                                                              {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};
    // Takes the first list by value, so the shared 480-line list stays unchanged.
    auto plus = [](std::vector<std::pair<uint8_t, uint8_t>> a, std::vector<std::pair<uint8_t, uint8_t>> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<call> f02 = {{0x1201, 0x30, 0}, {0x0003, 0, 0}};
    f02.insert(f02.end(), font8.begin(), font8.end());
    // The display end is rows * font - 1, with its low byte in register 0x12 and bit 8 in bit 1 of
    // register 0x07. 28 rows of 14 lines end at 391 = 0x187; 34 rows of 14 end at 475 = 0x1db. The
    // 480-line modes first program an end of 0xdf and then write 0x07 and 0x12 again for their own
    // height.
    const vga_set_case cases[] = {
        {0x0f00, 25, 16, {}, {}, 0x8f, 0x1f},
        {0x0f01, 50, 8, font8, {}, 0x8f, 0x1f},
        {0x0f02, 43, 8, f02, {}, 0x57, 0x1f},
        {0x0f03, 28, 14, font14, {}, 0x87, 0x1f},
        {0x0f05, 25, 16, {}, plus(lines480, {{0x07, 0x3e}, {0x12, 0xdf}}), 0xdf, 0x3e},
        {0x0f06, 34, 14, font14, plus(lines480, {{0x07, 0x3e}, {0x12, 0xdb}}), 0xdb, 0x3e},
        {0x0f07, 60, 8, font8, plus(lines480, {{0x07, 0x3e}, {0x12, 0xdf}}), 0xdf, 0x3e},
    };
    for (const auto& c : cases) {
        fake::video_reset();
        SCOPED_TRACE(::testing::Message() << std::hex << c.id);
        vga_card_probe();
        const video_mode_entry* e = nullptr;
        for (int i = 0; i < 7; ++i)
            if (video_card_table[card_vga].modes[i].id == c.id) e = &video_card_table[card_vga].modes[i];
        ASSERT_NE(e, nullptr);
        // Drops what the probe did, so that the comparisons see vga_card_set alone.
        m.calls.clear();
        d.vga.io.clear();
        EXPECT_EQ(vga_card_set(*e), 0);
        // Whatever the mode, the current mode is read first and mode 3 set as the base.
        std::vector<call> expected = {{0x0f00, 0, 0}, {0x0003, 0, 0}};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(video_calls(), expected);
        EXPECT_EQ(d.vga.crt_writes(), c.crt);
        EXPECT_EQ(d.vga.crtc[0x12], c.end_low);
        EXPECT_EQ(d.vga.crtc[0x07], c.overflow);
        // The BIOS, recomputing from the registers, agrees with the record.
        EXPECT_EQ(m.byte(0x484) + 1, c.rows);
        EXPECT_EQ(m.byte(0x485), c.font);
        EXPECT_EQ(forced_cols, 80);
        // The forced rows come from the entry. For 0x0f05 that is 30, while the BIOS data area
        // still says 25.
        EXPECT_EQ(forced_rows, e->rows);
        EXPECT_EQ(screen_restore_needed, 1);
        // The mask 0x0d keeps the colour/monochrome address bit and the clock bits, and 0xe2 sets
        // the sync polarities for 480 lines: 0x67 becomes 0x05 | 0xe2 = 0xe7.
        if (c.id >= 0x0f05) EXPECT_EQ(d.vga.misc, (0x67 & 0x0d) | 0xe2);
    }
}

TEST_F(VideoCards, VgaSetKeepsModeSevenAndLeavesGraphics) {
    // Mode 7 is kept because a monochrome display needs it. Graphics mode 0x13 and the 40-column
    // mode 1 both give way to mode 3.
    const struct {
        uint8_t current, set;
    } cases[] = {{3, 3}, {7, 7}, {0x13, 3}, {1, 3}};
    for (const auto& c : cases) {
        fake::video_reset();
        // Bit 0 of the miscellaneous output register is clear on monochrome, which puts the CRT
        // controller at 0x3b4.
        d.vga.misc = c.current == 7 ? 0x66 : 0x67;
        d.mode = c.current;
        video_mode_entry e = {0x0f00, 80, 25, 0};
        EXPECT_EQ(vga_card_set(e), 0);
        EXPECT_EQ(d.mode_sets, std::vector<uint8_t>{c.set});
        EXPECT_EQ(forced_cols, 80);
        EXPECT_EQ(forced_rows, 25);
    }
}

TEST_F(VideoCards, CrtPortFollowsTheMiscOutputRegister) {
    d.vga.misc = 0x67;
    EXPECT_EQ(crt_port_base(), 0x3d4);
    d.vga.misc = 0x66;
    EXPECT_EQ(crt_port_base(), 0x3b4);
    d.vga.io.clear();
    // Run with the monochrome setting, the sequence must look the port up and not assume 0x3d4.
    program_480_lines();
    for (const auto& a : d.vga.io)
        if (a.kind == 'w') EXPECT_EQ(a.port, 0x3b4);
    // Bit 0 survives the update (0x66 becomes 0xe6), so the CRT registers do not move to the other
    // port.
    EXPECT_EQ(d.vga.misc, (0x66 & 0x0d) | 0xe2);
}

// A text height and the display end it must produce, split into the low byte and the two bits kept
// in the overflow register.
struct height_case {
    int forced_rows;
    uint8_t bda_rows_minus_1, font;
    uint8_t end_low;
    bool bit8, bit9;
};

TEST_F(VideoCards, ReprogramTextHeight) {
    // Nonzero forced_rows takes precedence; otherwise the rows are the data area's value plus one.
    // The end is rows * font - 1: (49 + 1) * 8 - 1 = 399 = 0x18f, so low byte 0x8f with bit 8 set.
    // 25 * 8 - 1 = 199 fits in the low byte, and 64 * 16 - 1 = 1023 = 0x3ff needs both upper bits.
    const height_case cases[] = {
        {50, 24, 8, 0x8f, true, false},   // 399
        {0, 49, 8, 0x8f, true, false},    // from the data area
        {0, 24, 16, 0x8f, true, false},   // 399
        {60, 24, 8, 0xdf, true, false},   // 479
        {25, 24, 8, 0xc7, false, false},  // 199
        {64, 0, 16, 0xff, true, true},    // 1023
    };
    for (const auto& c : cases) {
        fake::video_reset();
        SCOPED_TRACE(c.forced_rows * 1000 + c.font);
        forced_rows = uint16_t(c.forced_rows);
        m.byte(0x484) = c.bda_rows_minus_1;
        m.byte(0x485) = c.font;
        // Bit 7 is set here, so the overflow register is write-protected until the code clears it.
        d.vga.crtc[0x11] = 0x8e;
        d.vga.crtc[0x07] = 0xff;
        reprogram_text_height();
        EXPECT_EQ(d.vga.crtc[0x11], 0x0e);
        EXPECT_EQ(d.vga.crtc[0x12], c.end_low);
        // Bits 1 and 6 of the overflow register carry bits 8 and 9 of the display end. The rest
        // belong to other CRT values and must come through unchanged: starting from 0xff, an end
        // of 199 leaves 0xbd and 1023 leaves 0xff.
        EXPECT_EQ(d.vga.crtc[0x07], (0xff & 0xbd) | (c.bit8 ? 0x02 : 0) | (c.bit9 ? 0x40 : 0));
    }
}

TEST_F(VideoCards, ReprogramTextHeightLeavesRegistersAloneWithoutFont) {
    // With no font height the product is 0 and the end would come out as -1, so the function has
    // to stop before it writes.
    m.byte(0x485) = 0;
    d.vga.crtc[0x11] = 0x8e;
    d.vga.crtc[0x12] = 0x8f;
    d.vga.crtc[0x07] = 0x1f;
    reprogram_text_height();
    for (const auto& a : d.vga.io) EXPECT_NE(a.kind, 'w') << "register written";
    EXPECT_EQ(d.vga.crtc[0x12], 0x8f);
    EXPECT_EQ(d.vga.crtc[0x07], 0x1f);
    // Even the write protection is left on.
    EXPECT_EQ(d.vga.crtc[0x11], 0x8e);
}

// --- VESA -------------------------------------------------------------

// A mode of the card's list as the menu shows it.
struct listed {
    uint16_t id, columns, rows;
    bool operator==(const listed& o) const { return id == o.id && columns == o.columns && rows == o.rows; }
};
std::ostream& operator<<(std::ostream& os, const listed& l) {
    return os << std::hex << "{" << l.id << std::dec << " " << l.columns << "x" << l.rows << "}";
}

class VesaCard : public VideoCards {
protected:
    void SetUp() override {
        VideoCards::SetUp();
        d.vbe_modes = {{0x003, {0x0f, 80, 25}}, {0x108, {0x07, 80, 60}}, {0x013, {0x1b, 320, 200}},
                       {0x0101, {0x1b, 640, 480}}};
    }
    std::vector<listed> listed_modes() {
        std::vector<listed> modes;
        const video_card& c = video_card_table[card_vesa];
        for (int i = 0; i < c.mode_count; ++i) modes.push_back({c.modes[i].id, c.modes[i].columns, c.modes[i].rows});
        return modes;
    }
    std::vector<uint16_t> listed_ids() {
        std::vector<uint16_t> ids;
        for (const listed& m : listed_modes()) ids.push_back(m.id);
        return ids;
    }
    int probe() { return video_card_table[card_vesa].mode_count = vesa_card_probe(); }
};

TEST_F(VesaCard, ListsTextModesAndSkipsHighNumbersUnasked) {
    d.vbe_modes[0x213] = {0x07, 80, 25};
    // 0x1f has both the BIOS-output bit and the graphics bit, so testing for BIOS output alone
    // would let this mode in.
    d.vbe_modes[0x105] = {0x1f, 1024, 768};  // BIOS output in a graphics mode
    fake::put_vbe_list({0x0003, 0x0108, 0x0213, 0x0013, 0x0105});
    // Read before the probe, which takes its list from the heap and moves the position.
    uint32_t start = setup_heap_position;
    EXPECT_EQ(probe(), 2);
    // An id is the VBE number plus 0x200: 0x003 becomes 0x0203 and 0x108 becomes 0x0308.
    EXPECT_EQ(listed_ids(), (std::vector<uint16_t>{0x0203, 0x0308}));
    const video_mode_entry* e = video_card_table[card_vesa].modes;
    EXPECT_EQ(e[1].columns, 80);
    EXPECT_EQ(e[1].rows, 60);
    EXPECT_EQ(e[1].depth, 0);
    // The list starts at the heap position, aligned to 2.
    EXPECT_EQ(static_cast<const void*>(e), setup::video_hw::near_pointer((start + 1) & ~1u));
    // A high number is passed over without even a mode query (4F01h).
    for (const auto& c : m.calls_of(0x10, 0x4f))
        if (c.in.ax == 0x4f01) EXPECT_NE(c.in.cx, 0x213);
}

TEST_F(VesaCard, DuplicatesAreKept) {
    fake::put_vbe_list({0x0003, 0x0003});
    EXPECT_EQ(probe(), 2);
    EXPECT_EQ(listed_ids(), (std::vector<uint16_t>{0x0203, 0x0203}));
}

TEST_F(VesaCard, NoModesWithoutAnAnsweringVbe) {
    fake::put_vbe_list({0x0003});
    // Each failing case breaks one condition of the controller answer. Version 1.2 is the lowest
    // that is accepted.
    const struct {
        const char* what;
        std::function<void()> arrange;
        int count;
    } cases[] = {
        {"no VBE", [] { d.vbe = false; }, 0},
        {"signature", [] { d.vbe_signature[0] = 'X'; }, 0},
        {"version 1.1", [] { d.vbe_version = 0x0101; }, 0},
        {"version 1.2", [] { d.vbe_version = 0x0102; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::video_reset();
        // SetUp resets the display again, so the list and the case's own change have to come after
        // it.
        SetUp();
        fake::put_vbe_list({0x0003});
        c.arrange();
        EXPECT_EQ(probe(), c.count);
    }
}

TEST_F(VesaCard, ControllerInfoTakesWhatVbe2Writes) {
    // A later BIOS writes 512 bytes into the 4F00h buffer.
    d.vbe_info_bytes = 512;
    fake::put_vbe_list({0x0003});
    EXPECT_EQ(probe(), 1);
    // A smaller buffer would let the BIOS write over whatever follows it in memory.
    EXPECT_EQ(sizeof vbe_controller_info, 512u);
}

TEST_F(VesaCard, UnterminatedListEndsWithItsSegment) {
    d.vbe_list_segment = 0x3000;
    // 0xfff0 plus eight 2-byte numbers is exactly 0x10000, so the walk has to stop at the
    // segment's end.
    d.vbe_list_offset = 0xfff0;
    // Eight numbers up to the end of the segment, none 0xFFFF, and the
    // segment's start holds more (a wrapping walk would go on there).
    for (uint16_t off = 0; off < 0x100; off += 2) m.put16(0x3000, off, 0x0003);
    fake::put_vbe_list({0x0003, 0x0003, 0x0003, 0x0003, 0x0003, 0x0003, 0x0003, 0x0003}, false);
    EXPECT_EQ(probe(), 8);
}

TEST_F(VesaCard, HeapFullStopsTheList) {
    fake::put_vbe_list({0x0003, 0x0108, 0x0003});
    setup_heap_position = 0x6000;
    // A list entry takes 8 bytes. 15 bytes hold one entry but not a second, although two more
    // modes are waiting.
    setup_heap_end = 0x6000 + 8 + 7;
    EXPECT_EQ(probe(), 1);
    // With no room at all the probe returns 0 and does not fail.
    setup_heap_end = setup_heap_position = 0x6000;
    EXPECT_EQ(probe(), 0);
}

TEST_F(VesaCard, SetChecksTheModeThenSetsIt) {
    // The id less 0x200 is the VBE number: 0x0205 asks for mode 5, which is not simulated, and
    // 0x0301 for 0x101, a graphics mode. Both must fail before 4F02h is called.
    const struct {
        uint16_t id;
        int result;
        uint16_t set;  // BX of 4F02h, 0 = not called
    } cases[] = {
        {0x0203, 0, 0x0003},   // text mode
        {0x0205, -1, 0},       // 4F01h fails
        {0x0301, -1, 0},       // graphics
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        fake::video_reset();
        SetUp();
        // A marker value: success replaces it with 0, failure must leave it alone.
        forced_cols = 7;
        video_mode_entry e = {c.id, 0, 0, 0};
        EXPECT_EQ(vesa_card_set(e), c.result);
        auto sets = m.calls_of(0x10, 0x4f);
        bool called = false;
        for (const auto& s : sets)
            if (s.in.ax == 0x4f02) {
                called = true;
                EXPECT_EQ(s.in.bx, c.set);
            }
        EXPECT_EQ(called, c.set != 0);
        EXPECT_EQ(forced_cols, c.result ? 7 : 0);
        EXPECT_EQ(screen_restore_needed, c.result ? 0 : 1);
    }
    fake::video_reset();
    SetUp();
    // The query succeeds but the mode set fails. The entry's 25 rows must not reach forced_rows,
    // which would then describe a screen that never came up.
    d.vbe_modes[0x003].sets = false;
    video_mode_entry e = {0x0203, 80, 25, 0};
    EXPECT_EQ(vesa_card_set(e), -1);
    EXPECT_EQ(forced_rows, 0);
}

// A BIOS whose 4F01h answers success but writes only the start of the
// record, after mode 0x108 (text, 80x60) has filled it: what it leaves
// unwritten must read as zero, not as the other mode's values.
TEST_F(VesaCard, ModeRecordIsClearedBeforeEachQuery) {
    const struct {
        const char* what;
        fake::vbe_mode mode;  // 0x105, queried after 0x108
        std::vector<listed> list;
        int set;  // vesa_card_set for 0x0305 afterwards
    } cases[] = {
        {"nothing written: no attributes, not a text mode", {0x1b, 1024, 768, true, 0}, {{0x0308, 80, 60}}, -1},
        {"attributes only: no screen size", {0x07, 132, 43, true, 2}, {{0x0308, 80, 60}, {0x0305, 0, 0}}, 0},
        {"up to the columns: no rows", {0x07, 132, 43, true, 0x14}, {{0x0308, 80, 60}, {0x0305, 132, 0}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::video_reset();
        SetUp();
        d.vbe_modes[0x105] = c.mode;
        fake::put_vbe_list({0x0108, 0x0105});
        probe();
        EXPECT_EQ(listed_modes(), c.list);
        // The set queries 0x108 first, so the record is full again.
        video_mode_entry text = {0x0308, 80, 60, 0}, partial = {0x0305, 0, 0, 0};
        ASSERT_EQ(vesa_card_set(text), 0);
        EXPECT_EQ(vesa_card_set(partial), c.set);
    }
}

// --- BIOS -------------------------------------------------------------

class BiosCard : public VideoCards {
protected:
    void SetUp() override {
        VideoCards::SetUp();
        d.modes[0x54] = {132, 43, 8, true};
        d.modes[0x20] = {80, 25, 16, false};  // graphics
        d.modes[0x6a] = {100, 37, 16, true};
        // This is the mode the probe has to return to after trying the others.
        boot_params.screen.video_mode = 3;
        // The BIOS probe depends on the adapter kind that this call records.
        vga_card_probe();
    }
    int probe() { return video_card_table[card_bios].mode_count = bios_card_probe(); }
};

TEST_F(BiosCard, KeepsModesThatComeUpAsText) {
    EXPECT_EQ(probe(), 2);
    const video_mode_entry* e = video_card_table[card_bios].modes;
    // An id is the BIOS mode number plus 0x100. The graphics mode 0x20 comes up when tried but is
    // not listed.
    EXPECT_EQ(e[0].id, 0x0154);
    EXPECT_EQ(e[0].columns, 132);
    EXPECT_EQ(e[0].rows, 43);
    EXPECT_EQ(e[1].id, 0x016a);
    EXPECT_EQ(e[1].rows, 37);
    // Back in the remembered mode.
    EXPECT_EQ(d.mode, 3);
    EXPECT_EQ(d.mode_sets.back(), 3);
    // The trials start at 0x14, above the standard modes.
    EXPECT_EQ(d.mode_sets.front(), 0x14);
}

TEST_F(BiosCard, EachTextTestTurnsAModeAway) {
    d.modes[0x30] = {80, 25, 16, true, -1, 0x0f};        // graphics controller: graphics
    d.modes[0x31] = {80, 25, 16, true, -1, -1, 0x50};    // cursor location low not 0
    d.modes[0x32] = {80, 25, 16, true, 0x0d};            // attribute: graphics
    d.modes[0x7f] = {90, 30, 16, true};                  // the last mode tried
    EXPECT_EQ(probe(), 3);
    const video_mode_entry* e = video_card_table[card_bios].modes;
    EXPECT_EQ(e[0].id, 0x0154);
    EXPECT_EQ(e[1].id, 0x016a);
    EXPECT_EQ(e[2].id, 0x017f);
    EXPECT_EQ(e[2].columns, 90);
    EXPECT_EQ(e[2].rows, 30);
}

TEST_F(BiosCard, ColourModesProbedFromMonochrome) {
    // Entered in mode 7: the CRT controller sits at 0x3B4 until a colour
    // mode moves it to 0x3D4.
    d.mode = 7;
    d.vga.misc = 0x66;
    boot_params.screen.video_mode = 7;
    d.vga.io.clear();
    EXPECT_EQ(probe(), 2);
    const video_mode_entry* e = video_card_table[card_bios].modes;
    EXPECT_EQ(e[0].id, 0x0154);
    EXPECT_EQ(e[1].id, 0x016a);
    EXPECT_EQ(d.mode, 7);
    EXPECT_FALSE(d.vga.attr_data_next) << "flip-flop left on data";
    int mono = 0;
    for (const auto& a : d.vga.io) mono += a.port >= 0x3b0 && a.port <= 0x3bf;
    EXPECT_EQ(mono, 0) << "monochrome ports used in colour modes";
}

TEST_F(BiosCard, HeapFullStillReturnsToTheRememberedMode) {
    setup_heap_position = 0x6000;
    // Room for one 8-byte entry, so 0x54 is kept and 0x6a no longer fits. Running out of heap must
    // not skip the return to the old mode.
    setup_heap_end = 0x6000 + 8;
    EXPECT_EQ(probe(), 1);
    EXPECT_EQ(d.mode, 3);
    EXPECT_EQ(d.mode_sets.back(), 3);
}

TEST_F(BiosCard, NothingOnCga) {
    fake::video_reset();
    d.adapter = 0;
    d.modes[0x54] = {132, 43, 8, true};
    vga_card_probe();
    // Clears the VGA probe's own calls, so that one call or port access by the BIOS probe would be
    // seen.
    m.calls.clear();
    d.vga.io.clear();
    EXPECT_EQ(probe(), 0);
    EXPECT_TRUE(m.calls.empty());
    EXPECT_TRUE(d.vga.io.empty());
}

TEST_F(BiosCard, AttributeReadKeepsTheScreenOnWhateverTheFlipFlop) {
    // Index and data share one port of the attribute controller, and a flip-flop decides which of
    // them a write means. The reader cannot know its state, so both are tried.
    for (bool data_next : {false, true}) {
        SCOPED_TRACE(data_next);
        // 0x33 is register 0x13 plus bit 5, the palette-address-source bit. If that bit is lost in
        // an index write, the screen goes dark.
        d.vga.attr_index = 0x33;
        d.vga.attr_data_next = data_next;
        d.vga.blanked = false;
        d.vga.attr[0x10] = 0x0c;
        d.vga.attr[0x13] = 0x08;
        EXPECT_EQ(read_attribute_register(0x3d4, 0x10), 0x0c);
        EXPECT_FALSE(d.vga.blanked) << "index written without the palette-address-source bit";
        EXPECT_EQ(d.vga.attr_index, 0x33) << "index not restored";
        EXPECT_FALSE(d.vga.attr_data_next) << "flip-flop left on data";
        // An index written while the flip-flop stands on data would land in the register selected
        // before, here 0x13.
        EXPECT_EQ(d.vga.attr[0x13], 0x08) << "a register was overwritten";
        EXPECT_EQ(d.vga.attr[0x10], 0x0c);
    }
}

TEST_F(BiosCard, SetTextModeResultsAndFallback) {
    // Success means that the requested mode really came up. If the display ends in a mode that is
    // neither that one nor the captured one, the captured mode is set again, and the result is
    // still -1.
    const struct {
        uint8_t captured;
        uint8_t mode;
        int result;
        std::vector<uint8_t> sets;
    } cases[] = {
        {3, 0x54, 0, {0x54}},
        {3, 0x55, -1, {0x55}},       // stays in 3, the captured mode
        {7, 0x55, -1, {0x55, 0x07}}, // stays in 3: back to 7
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode) * 100 + c.captured);
        SetUp();
        // SetUp runs afresh for each case, and just the mode sets of the call under test are
        // compared.
        d.mode_sets.clear();
        screen_restore_needed = 0;
        boot_params.screen.video_mode = c.captured;
        EXPECT_EQ(bios_set_text_mode(c.mode), c.result);
        EXPECT_EQ(d.mode_sets, c.sets);
        // The flag is set on failure as well, since even a failed attempt may have disturbed the
        // screen.
        EXPECT_EQ(screen_restore_needed, 1);
    }
    // The BIOS mode number is the low byte of the id: 0x0154 sets 0x54.
    video_mode_entry e = {0x0154, 0, 0, 0};
    EXPECT_EQ(bios_card_set(e), 0);
    EXPECT_EQ(d.mode, 0x54);
}

TEST_F(VideoCards, ModeIdListedScansUpToTheCounts) {
    vga_card_probe();
    EXPECT_EQ(mode_id_listed(0x0f07), 1);
    EXPECT_EQ(mode_id_listed(0x0f04), 0);
    // The entry for 0x0f07 is still in the list at index 6, but a count of 6 puts it out of reach.
    video_card_table[card_vga].mode_count = 6;
    EXPECT_EQ(mode_id_listed(0x0f07), 0);
}

}  // namespace
