// Graphics output discovery: GOP choice, pixel layouts, UGA fall-back.
#include <cstring>

#include "boot/efi/graphics.h"
#include "boot/efi/tests/stub_fixture.h"

namespace efi_test {
namespace {

using efi_sim::gop;
using efi_sim::uga;

// Runs the discovery on a fresh firmware built from cfg and returns a copy of the resulting
// record. The checks made here therefore apply to every test below: buffers given back, nothing
// printed, no rule of the simulator broken.
boot::screen_info discover(config cfg, std::string* violations = nullptr) {
    auto fw = boot_firmware(cfg);
    boot::boot_params* bp = fw->loader_block();
    // Filled with a non-zero pattern, so a field that reads 0 afterwards was cleared by the
    // discovery and not left over.
    std::memset(&bp->screen, 0x5c, sizeof bp->screen);
    with_call_layer(*fw, [&] { efi_setup_graphics(bp); });
    EXPECT_TRUE(fw->pool.empty());
    EXPECT_EQ(fw->console(), "");
    if (violations)
        for (auto& v : fw->violations) *violations += v + "\n";
    EXPECT_EQ(fw->violations, std::vector<std::string>{});
    return bp->screen;
}

// Compares bytes and not fields, so padding counts as well; the fill in discover covers the whole
// record.
bool all_zero(const boot::screen_info& si) {
    auto* p = reinterpret_cast<const uint8_t*>(&si);
    for (size_t i = 0; i < sizeof si; ++i)
        if (p[i]) return false;
    return true;
}

// Scan lines are as long as the visible width here. Tests that need padding, another pixel format
// or a failure change the returned object; the rest keeps the defaults of gop.
gop mode(uint32_t w, uint32_t h, uint64_t fb, bool console = false) {
    gop g;
    g.width = w;
    g.height = h;
    g.pixels_per_line = w;
    g.frame_buffer = fb;
    g.console = console;
    return g;
}

TEST(Graphics, NothingToDescribeLeavesZeros) {
    for (bool wide : {true, false}) {
        config c;
        c.wide = wide;
        EXPECT_TRUE(all_zero(discover(c)));
        // Only unusable devices.
        c.gops = {mode(800, 600, 0x80000000)};
        // The GOP fails its query and the UGA reports a 0 by 0 mode, so neither may leave a trace
        // in the record.
        c.gops[0].query_fails = true;
        c.ugas = {uga{}};
        c.ugas[0].width = c.ugas[0].height = 0;
        EXPECT_TRUE(all_zero(discover(c)));
    }
}

// The scan follows handle order and remembers the first GOP that answers, but one that carries the
// console replaces it and ends the scan. A GOP that fails on the way is passed over even if it has
// the console, so the choice falls back to the remembered one.
TEST(Graphics, GopChoice) {
    struct {
        const char* what;
        std::vector<gop> gops;
        uint16_t width;
        uint32_t base;
    } cases[] = {
        {"second carries the console", {mode(640, 480, 0x90000000), mode(1024, 768, 0xa0000000, true)}, 1024,
         0xa0000000},
        {"neither: the first that answers", {mode(640, 480, 0x90000000), mode(1024, 768, 0xa0000000)}, 640,
         0x90000000},
        {"console GOP whose QueryMode fails is never described",
         {mode(640, 480, 0x90000000), mode(1024, 768, 0xa0000000, true), mode(800, 600, 0xb0000000)}, 640,
         0x90000000},
        {"first fails HandleProtocol", {mode(640, 480, 0x90000000), mode(1280, 1024, 0xc0000000)}, 1280,
         0xc0000000},
        {"console found third: scan ends there",
         {mode(640, 480, 0x90000000), mode(800, 600, 0xb0000000), mode(1280, 1024, 0xc0000000, true),
          mode(320, 200, 0xd0000000, true)},
         1280, 0xc0000000},
        {"first gives QueryMode no record", {mode(640, 480, 0x90000000), mode(1024, 768, 0xa0000000)}, 1024,
         0xa0000000},
        {"console GOP whose record is short is never described",
         {mode(640, 480, 0x90000000), mode(1024, 768, 0xa0000000, true)}, 640, 0x90000000},
    };
    // The failures are attached by position in the table above, so a case inserted before one of
    // these needs the indices adjusted.
    cases[2].gops[1].query_fails = true;
    cases[3].gops[0].handle_protocol_fails = true;
    cases[5].gops[0].null_info = true;
    // The record ends at PixelsPerScanLine (0x20 + 4).
    cases[6].gops[1].info_size = 0x23;
    for (bool wide : {true, false}) {
        for (auto& c : cases) {
            config cfg;
            cfg.wide = wide;
            cfg.gops = c.gops;
            boot::screen_info si = discover(cfg);
            SCOPED_TRACE(std::string(c.what) + (wide ? " 64" : " 32"));
            EXPECT_EQ(si.display_kind, 0x70);
            EXPECT_EQ(si.fb_width, c.width);
            EXPECT_EQ(si.fb_base, c.base);
            EXPECT_EQ(si.fb_pages, 1);
            EXPECT_EQ(si.fb_capabilities, 1u);
            EXPECT_EQ(si.fb_depth, 32);
            // Four bytes per pixel and no padding: 1024 pixels give 4096 bytes a line, and 768
            // lines give a size of 3145728.
            EXPECT_EQ(si.fb_line_length, c.width * 4);
            EXPECT_EQ(si.fb_size, uint32_t(si.fb_line_length) * si.fb_height);
            // Fields that graphics has no value for must be zero too, in spite of the pattern that
            // discover puts there.
            EXPECT_EQ(si.cursor_col, 0);
            EXPECT_EQ(si.cmdline_magic, 0);
        }
    }
}

TEST(Graphics, PixelLayouts) {
    struct {
        const char* what;
        uint32_t format;
        uint32_t masks[4];
        // The line length follows pps and not width: 832 pixels a line give 3328 bytes though only
        // 800 are visible.
        uint32_t pps, width;
        uint16_t depth, line;
        uint8_t fields[8];  // red, green, blue, reserved as size/position
    } cases[] = {
        {"RGB reserved", 0, {}, 800, 800, 32, 3200, {8, 0, 8, 8, 8, 16, 8, 24}},
        {"BGR reserved", 1, {}, 832, 800, 32, 3328, {8, 16, 8, 8, 8, 0, 8, 24}},
        {"bit mask, 8 bits each", 2, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}, 800, 800, 32, 3200,
         {8, 16, 8, 8, 8, 0, 8, 24}},
        {"bit mask 5-6-5", 2, {0xf800, 0x07e0, 0x001f, 0}, 800, 800, 16, 1600, {5, 11, 6, 5, 5, 0, 0, 0}},
        {"bit mask with a gap and a full mask", 2, {0x0f0f, 0, 0, 0xffffffff}, 100, 100, 36, 450,
         {4, 0, 0, 0, 0, 0, 32, 0}},
        {"blit only", 3, {}, 1024, 1024, 4, 512, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"unknown format", 9, {}, 640, 640, 4, 320, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        config cfg;
        gop g = mode(c.width, 768, 0x80000000);
        g.format = c.format;
        std::memcpy(g.masks, c.masks, sizeof g.masks);
        // Replaces the value that mode took from the width.
        g.pixels_per_line = c.pps;
        cfg.gops = {g};
        boot::screen_info si = discover(cfg);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(si.fb_depth, c.depth);
        EXPECT_EQ(si.fb_line_length, c.line);
        EXPECT_EQ(si.fb_size, uint32_t(c.line) * 768);
        // Same order as the fields column, so one compare covers all sizes and positions.
        uint8_t got[8] = {si.red_size,  si.red_pos,  si.green_size,    si.green_pos,
                          si.blue_size, si.blue_pos, si.reserved_size, si.reserved_pos};
        EXPECT_EQ(std::memcmp(got, c.fields, 8), 0);
        EXPECT_EQ(si.fb_pages, 1);
        EXPECT_EQ(si.fb_capabilities, 1u);
    }
}

TEST(Graphics, FrameBufferThatTheFieldsCannotNameIsNotDescribed) {
    // fb_base has 32 bits and fb_line_length 16.
    config above;
    // This base needs 33 bits and would be cut to 0. The UGA device could be described, yet the
    // record stays zero: a GOP that was found but does not fit does not lead to the UGA path.
    above.gops = {mode(800, 600, 0x100000000ull)};
    above.ugas = {uga{}};
    EXPECT_TRUE(all_zero(discover(above)));
    config wide_line;
    // 20000 pixels of 4 bytes make 80000 bytes a line, more than the 65535 that fit.
    wide_line.gops = {mode(20000, 10, 0x80000000)};
    EXPECT_TRUE(all_zero(discover(wide_line)));
}

TEST(Graphics, HandleListIsReadOnlyAsFarAsItWasFilled) {
    // Longer than its buffer: a handle read past the buffer reaches
    // HandleProtocol, a violation. Shorter than the size query asked room
    // for: the handle past the filled part is stale, and would win if read.
    uga plain, stale_pci;
    stale_pci.width = 1600;
    // A PCI device is preferred over a plain one, so reading this stale handle would change the
    // width from 640 to 1600.
    stale_pci.pci = true;
    const struct {
        const char* what;
        int handles_more;  // reported beyond what was written, in handles
        std::vector<gop> gops;
        std::vector<uga> ugas;
        uint16_t width;
    } cases[] = {
        {"GOP list longer than its buffer", 1, {mode(1024, 768, 0xa0000000)}, {}, 1024},
        {"UGA list longer than its buffer", 1, {}, {uga{}}, 640},
        {"GOP list shorter than asked: the stale console GOP is not taken", -1,
         {mode(1024, 768, 0xa0000000), mode(1280, 1024, 0xc0000000, true)}, {}, 1024},
        {"UGA list shorter than asked: the stale PCI device is not taken", -1, {}, {plain, stale_pci}, 640},
    };
    for (bool wide : {true, false}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.what) + (wide ? " (64-bit)" : " (32-bit)"));
            config c;
            c.wide = wide;
            // A handle is as wide as a firmware pointer, so the byte count for one handle depends
            // on the width.
            c.handle_size_excess = k.handles_more * (wide ? 8 : 4);
            c.gops = k.gops;
            c.ugas = k.ugas;
            EXPECT_EQ(discover(c).fb_width, k.width);
        }
    }
}

// Used when there is no GOP. The PCI device wins although it is listed second.
TEST(Graphics, UgaFallBack) {
    for (bool wide : {true, false}) {
        config c;
        c.wide = wide;
        uga first, second;
        first.width = 640;
        first.height = 480;
        second.width = 1600;
        second.height = 1200;
        second.pci = true;
        c.ugas = {first, second};
        boot::screen_info si = discover(c);
        EXPECT_EQ(si.display_kind, 0x70);
        EXPECT_EQ(si.fb_width, 1600);
        EXPECT_EQ(si.fb_height, 1200);
        // The pixel layout is fixed here: four fields of 8 bits with blue lowest.
        EXPECT_EQ(si.fb_depth, 32);
        EXPECT_EQ(si.red_size, 8);
        EXPECT_EQ(si.red_pos, 16);
        EXPECT_EQ(si.green_pos, 8);
        EXPECT_EQ(si.blue_pos, 0);
        EXPECT_EQ(si.reserved_pos, 24);
        // UGA yields a mode but no frame buffer address, so all that describes the buffer stays
        // zero.
        EXPECT_EQ(si.fb_base, 0u);
        EXPECT_EQ(si.fb_line_length, 0);
        EXPECT_EQ(si.fb_size, 0u);
        EXPECT_EQ(si.fb_pages, 0);
        EXPECT_EQ(si.fb_capabilities, 0u);

        // Without a PCI device the first one counts.
        c.ugas[1].pci = false;
        // The changed config is passed by value into a new firmware, so nothing of the first
        // discovery remains.
        EXPECT_EQ(discover(c).fb_width, 640);
    }
}

// Three different widths tell the possible errors apart: 640 would mean the PCI device was not
// preferred, 1024 that the scan went on and the last PCI device won.
TEST(Graphics, UgaScanEndsAtTheFirstPciDevice) {
    uga plain, pci, later;
    pci.width = 1600;
    pci.pci = true;
    later.width = 1024;
    later.pci = true;
    for (bool wide : {true, false}) {
        config c;
        c.wide = wide;
        c.ugas = {plain, pci, later};
        EXPECT_EQ(discover(c).fb_width, 1600) << wide;
    }
}

}  // namespace
}  // namespace efi_test
