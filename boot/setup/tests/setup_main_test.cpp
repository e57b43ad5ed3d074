// The main sequence: header copy, old command-line protocol, debug notice,
// heap end, the order of the steps, and the stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/decompressor/option_search.h"
#include "boot/setup/cmdline.h"
#include "boot/setup/heap.h"
#include "boot/setup/setup_main.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/testing/fake_machine.h"

namespace {

using fake::m;
using setup::boot_params;

// The header runs from here up to, but not including, 0x268, which is 119 bytes.
constexpr uint16_t hdr_at = 0x1f1;

// Fills the CPUID leaves that the CPU check reads, as EAX, EBX, ECX, EDX, so that setup_main gets
// past it. Leaf 0x80000000 must report 0x80000001 as available, or the long-mode bit there would
// not count.
void fit_cpu() {
    auto v = boot::cpu::make_vendor_id("GenuineIntel");
    m.leaves[0] = {1, v.ebx, v.ecx, v.edx};
    m.leaves[1] = {0x0663, 0, 0, boot::cpu::required_word0};
    m.leaves[0x80000000] = {0x80000001, 0, 0, 0};
    m.leaves[0x80000001] = {0, 0, 0, boot::cpu::feature_lm};
}

// A machine as a loader leaves it: the header in the setup segment, A20 on.
void loaded(uint8_t load_flags, uint32_t cmdline_address = 0, const char* cmdline = nullptr) {
    // The reset has to come first, since it would undo the settings that follow.
    fake::reset();
    fit_cpu();
    m.a20 = true;
    uint32_t base = uint32_t(m.segment) * 16;
    for (uint32_t i = 0; i < 0x1f1; ++i) m.byte(base + i) = uint8_t(0xa5 ^ i);  // boot sector junk
    // Each header byte holds the low byte of its own offset, so a copy that is shifted by even one
    // byte shows up. The fields set below then replace part of this pattern.
    for (uint32_t i = hdr_at; i < 0x268; ++i) m.byte(base + i) = uint8_t(i);
    m.byte(base + 0x211) = load_flags;
    m.put16(m.segment, 0x212, 0x8000);  // setup_move_bytes
    m.put32(m.segment, 0x228, cmdline_address);
    // Left as the pattern, this field would be a nonzero hook address and the switch would call
    // it.
    m.put32(m.segment, 0x208, 0);       // no hook
    m.put16(m.segment, 0x224, 0xfe00);  // heap_end_offset
    // The loop runs to strlen inclusive, so the terminating zero is stored too.
    if (cmdline)
        for (size_t i = 0; i <= strlen(cmdline); ++i) m.byte(cmdline_address + i) = uint8_t(cmdline[i]);
}

// Turns the jump that ends setup_main into a return value. A halt is not caught here, which is why
// the halt test calls setup_main directly.
fake::jumped run_main() {
    try {
        setup_main();
    } catch (const fake::jumped& j) {
        return j;
    }
    ADD_FAILURE() << "setup_main did not jump";
    return {0, 0};
}

TEST(SetupMain, HeaderCopyIsExactlyTheHeader) {
    loaded(0x81);
    setup::copy_header();
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&boot_params);
    uint32_t base = uint32_t(m.segment) * 16;
    // The whole 4 KiB block is compared: outside the header it must be zero, so neither boot
    // sector junk nor bytes past 0x268 may leak in.
    for (uint32_t i = 0; i < 0x1000; ++i) {
        uint8_t want = (i >= hdr_at && i < 0x268) ? m.byte(base + i) : 0;
        ASSERT_EQ(raw[i], want) << std::hex << i;
    }
}

TEST(SetupMain, OldCommandLineProtocol) {
    struct {
        uint32_t cmdline_address;
        uint16_t magic, offset;
        uint32_t want;
    } cases[] = {
        {0, 0xa33f, 0x0100, 0x10100},
        {0, 0xa33f, 0x9000, 0x99000},
        {0, 0xa33f, 0x7fff, 0x17fff},
        {0, 0xa33f, 0x8000, 0x98000},  // setup_move_bytes itself: segment 0x9000
        {0x20000, 0xa33f, 0x0100, 0x20000},
        {0, 0xa33e, 0x0100, 0},
    };
    for (const auto& c : cases) {
        loaded(0x81, c.cmdline_address);
        m.put16(m.segment, 0x20, c.magic);
        m.put16(m.segment, 0x22, c.offset);
        setup::copy_header();
        setup::apply_old_cmdline_protocol();
        EXPECT_EQ(boot_params.hdr.cmdline_address, c.want) << std::hex << c.offset;
    }
}

TEST(SetupMain, HeapEndArithmetic) {
    struct {
        uint16_t heap_end_offset;
        uint32_t sp, want;
    } cases[] = {
        {0xfe00, 0xfff0, 0xfdf0},  // below the stack's room
        {0x8e00, 0x9000, 0x8e00},  // the loader's end
        {0x9000, 0xfff0, 0x9200},
        {0x9000, 0x91f0, 0x8ff0},
        {0xffff, 0xfffc, 0xfdfc},  // 32-bit: no wrap at 64 KiB
        // A stack pointer below the stack's room leaves no heap; it must
        // not wrap into a heap end past the segment.
        {0xfe00, 0x100, 0},
        {0xffff, 0x1fc, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(setup::heap_end_for(c.heap_end_offset, c.sp), c.want) << std::hex << c.sp;
}

TEST(SetupMain, AncientLoaderGetsAWarningAndNoHeap) {
    // Bit 7 of the load flags is clear, so heap_end_offset must not be believed, although loaded()
    // has filled it in.
    loaded(0x01);
    // Moved off the image end so that the step back to it can be seen.
    setup_heap_position = m.image_end + 0x40;
    setup::copy_header();
    setup::set_heap_end();
    EXPECT_EQ(m.screen, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    EXPECT_EQ(setup_heap_end, m.image_end);
    EXPECT_EQ(setup_heap_position, m.image_end);
    loaded(0x81);
    m.sp = 0xfff0;
    setup::copy_header();
    setup::set_heap_end();
    EXPECT_EQ(m.screen, "");
    // 0xfe00 + 0x200 = 0x10000 lies above 0xfff0 - 0x200 = 0xfdf0, so the stack sets the end.
    EXPECT_EQ(setup_heap_end, 0xfdf0u);
}

TEST(SetupMain, DebugNotice) {
    const char notice[] = "early console in setup code\r\n";
    // The option must be a word of its own: neither "nodebug" nor "debug=1" counts.
    struct {
        uint32_t address;
        const char* line;
        bool notice;
    } cases[] = {
        {0x20000, "quiet debug", true},
        {0x20000, "debug", true},
        {0x20000, "nodebug debug=1", false},
        {0, nullptr, false},
        {0x100000, "debug", false},  // beyond real mode's reach
        {0x9ffff, "debug", true},
    };
    for (const auto& c : cases) {
        loaded(0x81, c.address, c.line);
        run_main();
        // The notice has to be the very first output. When it is absent find returns npos, which
        // is not 0 either.
        EXPECT_EQ(m.screen.find(notice) == 0, c.notice) << (c.line ? c.line : "(none)") << ": " << m.screen;
    }
}

TEST(SetupMain, StepsInOrderThenTheJump) {
    loaded(0x81, 0x20000, "earlyprintk=serial,ttyS0,115200");
    // The entry address goes into the loader's header, not into boot_params, where the header copy
    // would overwrite it.
    m.put32(m.segment, 0x214, 0x100000);
    fake::jumped j = run_main();
    EXPECT_EQ(j.entry, 0x100000u);
    // INT 15h EC00h (BX = 2) after the CPU check, then memory, keyboard,
    // configuration table, speedstep, the screen state.
    std::vector<std::pair<int, uint32_t>> order;
    // Teletype output and the BIOS A20 call are dropped, as they are not steps of the sequence.
    // INT 15h is recorded with the whole of AX because its functions differ in AL too; the others
    // need AH alone.
    for (const auto& c : m.calls)
        if (!(c.vector == 0x10 && c.in.ah == 0x0e) && !(c.vector == 0x15 && c.in.ax == 0x2401))
            order.push_back({c.vector, c.vector == 0x15 ? c.in.ax : c.in.ah});
    // Three memory calls stand in a row because each of the three interfaces is asked.
    std::vector<std::pair<int, uint32_t>> want = {
        {0x15, 0xec00}, {0x15, 0xe820}, {0x15, 0xe801}, {0x15, 0x8800}, {0x16, 0x02}, {0x16, 0x03},
        {0x15, 0xc000}, {0x15, 0xe980}, {0x10, 0x03},   {0x10, 0x0f},
    };
    EXPECT_EQ(order, want);
    EXPECT_EQ(m.calls_of(0x15, 0xec)[0].in.bx, 2);
    // The mask drops bit 7, the divisor latch switch, and leaves 0x03: eight data bits, no parity,
    // one stop bit.
    EXPECT_EQ(m.uart_lcr & 0x7f, 0x03);  // the serial console was set up
    EXPECT_EQ(m.screen, "");
}

// The ancient-loader warning comes before the CPU check's words.
TEST(SetupMain, UnfitCpuHalts) {
    const struct {
        uint8_t load_flags;
        const char* before;
    } cases[] = {
        {0x81, ""},
        {0x01, "WARNING: Ancient bootloader, some functionality may be limited!\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.load_flags));
        loaded(c.load_flags);
        m.leaves[0x80000001] = {0, 0, 0, 0};
        EXPECT_THROW(setup_main(), fake::halted);
        EXPECT_EQ(m.screen, std::string(c.before) +
                                "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
                                "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
        EXPECT_TRUE(m.calls_of(0x15, 0xec).empty());
    }
}

TEST(SetupMain, TextScreenAsTheBiosHasIt) {
    loaded(0x81);
    // Column count and font height come from the BIOS data area at 0x44a and 0x485.
    m.put16(0, 0x44a, 80);
    m.put16(0, 0x485, 16);
    m.byte(0x484) = 49;  // not read: no card probed, 25 rows
    m.bios = [](uint8_t vector, setup::bios_regs& r) {
        if (vector == 0x10 && r.ah == 0x03) {
            // DH is the row and DL the column: 0x0c05 is row 12, column 5.
            r.dx = 0x0c05;
            r.cx = 0x2607;  // cursor off
        } else if (vector == 0x10 && r.ah == 0x0f) {
            // Bit 7 is the "do not clear the screen" flag and has to be stripped: 0x83 becomes
            // mode 3.
            r.al = 0x83;
            r.bh = 1;
        }
    };
    run_main();
    const boot::screen_info& s = boot_params.screen;
    EXPECT_EQ(s.cursor_col, 5);
    EXPECT_EQ(s.cursor_row, 12);
    EXPECT_EQ(s.video_flags, 1);
    EXPECT_EQ(s.video_mode, 3);
    EXPECT_EQ(s.video_page, 1);
    EXPECT_EQ(s.font_height, 16);
    EXPECT_EQ(s.video_cols, 80);
    EXPECT_EQ(s.video_lines, 25);
    // The pattern bytes 0xfa and 0xfb at offsets 0x1fa and 0x1fb read back as 0xfbfa.
    EXPECT_EQ(boot_params.hdr.video_request, uint16_t(0x1fa | 0x1fb << 8));  // left as the loader set it
}

// The steps' order as a loader sees it: an old-protocol command line is in
// place before the console looks for its option and before the debug
// notice.
TEST(SetupMain, OldProtocolLineReachesTheConsole) {
    loaded(0x81);
    const char line[] = "earlyprintk=serial,ttyS0,115200 debug";
    m.put16(m.segment, 0x20, 0xa33f);
    m.put16(m.segment, 0x22, 0x0100);
    for (size_t i = 0; i < sizeof line; ++i) m.byte(m.segment * 16u + 0x100 + i) = uint8_t(line[i]);
    run_main();
    EXPECT_EQ(m.uart_lcr & 0x7f, 0x03);
    EXPECT_EQ(m.serial, "early console in setup code\r\n");
}

}  // namespace
