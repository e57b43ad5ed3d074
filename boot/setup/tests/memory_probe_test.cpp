// Memory map and sizes, keyboard, configuration table and performance-state
// queries against a scripted BIOS.
#include <gtest/gtest.h>

#include <vector>

#include "boot/setup/cpu_check.h"
#include "boot/setup/memory_probe.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/testing/fake_machine.h"

namespace {

using fake::m;
using setup::bios_regs;
using setup::boot_params;

// Each test resets the machine, most install a function in m.bios that plays the BIOS, and then a
// probe runs and boot_params and the recorded input registers are compared with what was scripted.
// A script reports success by clearing the carry flag, so returning early means a refusal.
// probe_memory makes three different queries in one run, which is why the memory scripts first
// filter on the function number and leave the others unanswered.
constexpr uint32_t smap = 0x534d4150;

// Registers other than the named ones hold what bios_regs_init left.
void expect_only(const bios_regs& in, const bios_regs& named) {
    // The whole record counts, including registers the message does not print, so the expected one
    // has to be built from fake::initial_regs().
    EXPECT_EQ(memcmp(&in, &named, sizeof in), 0) << std::hex << "eax " << in.eax << " ebx " << in.ebx << " ecx "
                                                  << in.ecx << " edx " << in.edx << " edi " << in.edi;
}

struct e820_bios {
    std::vector<boot::e820_range> records;
    int carry_on_call = -1;      // 1-based; -1 never
    int bad_signature_on = -1;   // 1-based
    bool last_continuation_zero = true;
    uint32_t bytes_written = 20;  // 24: an ACPI 3.0 BIOS, whatever ECX asked
    int calls = 0;
    void operator()(uint8_t vector, bios_regs& r) {
        if (vector != 0x15 || r.ax != 0xe820) return;
        ++calls;
        size_t index = r.ebx;
        if (calls == carry_on_call) return;  // carry stays set
        r.eflags &= ~setup::eflags_carry;
        r.eax = calls == bad_signature_on ? 0x12345678 : smap;
        if (index < records.size()) {
            void* to = m.near_pointer(uint16_t(r.edi));
            ASSERT_NE(to, nullptr);
            memcpy(to, &records[index], 20);
            if (bytes_written == 24) memcpy(static_cast<uint8_t*>(to) + 20, "\x01\0\0\0", 4);
        }
        r.ecx = bytes_written;
        r.ebx = (index + 1 < records.size() || !last_continuation_zero) ? uint32_t(index + 1) : 0;
    }
};

// Start and size differ from record to record, so one that is stored in the wrong place shows up.
// Record 5 starts at 0x500000, has size 0x1005 and type 1 + 5 % 4 = 2.
std::vector<boot::e820_range> make_records(int n) {
    std::vector<boot::e820_range> v;
    for (int i = 0; i < n; ++i) v.push_back({0x100000ull * i, 0x1000ull + i, uint32_t(1 + i % 4)});
    return v;
}

std::vector<fake::bios_call_record> e820_calls() {
    std::vector<fake::bios_call_record> out;
    for (const auto& c : m.calls_of(0x15))
        if (c.in.ax == 0xe820) out.push_back(c);
    return out;
}

int run_e820(e820_bios& bios) {
    // Captured by reference, so the call count builds up in the caller's object. The function
    // stays in m.bios after the return and must not be called once that object is gone.
    m.bios = [&bios](uint8_t vector, bios_regs& r) { bios(vector, r); };
    setup::probe_memory();
    return int(e820_calls().size());
}

TEST(SetupE820, RecordsAsTheBiosGaveThem) {
    // A BIOS that writes 24 bytes into the buffer (past it, were it only
    // 20 long) still gives 20-byte records.
    for (uint32_t written : {20u, 24u}) {
        fake::reset();
        e820_bios bios;
        bios.records = make_records(7);
        bios.bytes_written = written;
        EXPECT_EQ(run_e820(bios), 7) << written;
        ASSERT_EQ(boot_params.e820_count, 7) << written;
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(memcmp(&boot_params.e820_table[i], &bios.records[i], 20), 0) << written << " " << i;
    }
    // The first request: AX E820h, ECX 20, EDX "SMAP", DI the buffer, EBX 0;
    // later ones carry the continuation value and nothing else changes.
    auto calls = e820_calls();
    bios_regs want = fake::initial_regs();
    want.eax = 0xe820;
    want.ecx = 20;
    want.edx = smap;
    want.edi = calls[0].in.edi;
    expect_only(calls[0].in, want);
    EXPECT_EQ(m.near_pointer(uint16_t(want.edi)), &setup::e820_buffer);
    want.ebx = 3;
    expect_only(calls[3].in, want);
}

TEST(SetupE820, FailureCases) {
    struct {
        const char* what;
        int records, carry_on, bad_on;
        bool continuation_zero;
        int calls, count;
    } cases[] = {
        {"carry on the first call", 5, 1, -1, true, 1, 0},
        {"carry on the fifth call", 9, 5, -1, true, 5, 4},
        {"bad signature after three records", 9, -1, 4, true, 4, 0},
        {"200 records", 200, -1, -1, true, 128, 128},
        {"a BIOS that never ends its list", 3, -1, -1, false, 128, 128},
        {"last record with continuation 0", 1, -1, -1, true, 1, 1},
    };
    // Carry ends the list but keeps what came before: failing on call five leaves four records. A
    // bad signature drops the whole list, so three good records count as 0. Collection stops at
    // 128, both for 200 records and for a BIOS that goes on for ever.
    for (const auto& c : cases) {
        fake::reset();
        e820_bios bios;
        bios.records = make_records(c.records);
        bios.carry_on_call = c.carry_on;
        bios.bad_signature_on = c.bad_on;
        bios.last_continuation_zero = c.continuation_zero;
        EXPECT_EQ(run_e820(bios), c.calls) << c.what;
        EXPECT_EQ(boot_params.e820_count, c.count) << c.what;
    }
}

TEST(SetupE820, RejectedListKeepsItsBytesButNoCount) {
    fake::reset();
    e820_bios bios;
    bios.records = make_records(5);
    bios.bad_signature_on = 4;
    run_e820(bios);
    EXPECT_EQ(boot_params.e820_count, 0);
    // The three records were copied before the fourth answer was rejected; only the count is
    // withdrawn.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(memcmp(&boot_params.e820_table[i], &bios.records[i], 20), 0) << i;
    fake::reset();
    // The old object has already counted its calls, so a carry on call 1 would not match any more.
    bios = e820_bios{};
    bios.records = make_records(5);
    bios.carry_on_call = 1;
    run_e820(bios);
    static const uint8_t zero[sizeof boot_params.e820_table] = {};
    EXPECT_EQ(memcmp(boot_params.e820_table, zero, sizeof zero), 0);
}

struct e801_case {
    uint16_t ax, bx, cx, dx;
    bool carry;
    uint32_t alt;
};

// AX and CX count KiB from 1 MiB to 16 MiB, BX and DX 64 KiB blocks above that. A full 0x3c00 KiB
// joins the upper part: 0x3c00 + 0x100 * 64 = 0x7c00. With 0x2000 there is a gap below 16 MiB, so
// the upper part is left out, and 0x3c01 is more than fits and gives 0. The 0xffff row needs more
// than 16 bits: 0x3c00 + 0x3fffc0 = 0x403bc0.
TEST(SetupE801, Pairs) {
    const e801_case cases[] = {
        {0x3c00, 0x0100, 0, 0, false, 0x7c00},
        {0x2000, 0x0100, 0, 0, false, 0x2000},
        {0x3c01, 0x0100, 0, 0, false, 0},
        {0, 0, 0x3c00, 0x0200, false, 0xbc00},
        {0x3c00, 0xffff, 0, 0, false, 0x403bc0},
        {0x3c00, 0x0100, 0, 0, true, 0},
        {0x1000, 0x0100, 0x3c00, 0, false, 0x3c00},  // CX/DX taken together
    };
    for (const auto& c : cases) {
        fake::reset();
        m.bios = [&c](uint8_t vector, bios_regs& r) {
            if (vector != 0x15 || r.ax != 0xe801) return;
            // The filter above looks at AX only; this also catches stray bits in the upper half of
            // EAX.
            EXPECT_EQ(r.eax, 0xe801u);
            EXPECT_EQ(r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp, 0u);
            r.ax = c.ax;
            r.bx = c.bx;
            r.cx = c.cx;
            r.dx = c.dx;
            if (!c.carry) r.eflags &= ~setup::eflags_carry;
        };
        setup::probe_memory();
        EXPECT_EQ(boot_params.alt_mem_kib, c.alt) << std::hex << c.ax << " " << c.bx << " " << c.cx << " " << c.dx;
    }
}

TEST(SetupExtendedMemory, AxIsTakenOnlyWithoutCarry) {
    for (bool carry : {false, true}) {
        fake::reset();
        m.bios = [carry](uint8_t vector, bios_regs& r) {
            if (vector != 0x15 || r.ah != 0x88) return;
            EXPECT_EQ(r.eax, 0x8800u);
            r.ax = 0xfc00;
            if (!carry) r.eflags &= ~setup::eflags_carry;
        };
        setup::probe_memory();
        // On a carry AX is an error code, not a size.
        EXPECT_EQ(boot_params.screen.ext_mem_kib, carry ? 0 : 0xfc00) << carry;
    }
}

TEST(SetupProbe, OrderE820ThenE801Then88) {
    fake::reset();
    // No script is installed here, and each query is still made exactly once.
    setup::probe_memory();
    std::vector<uint32_t> order;
    for (const auto& c : m.calls) order.push_back(c.in.eax);
    EXPECT_EQ(order, (std::vector<uint32_t>{0xe820, 0xe801, 0x8800}));
}

TEST(SetupConfigTable, CopiesUpToItsLengthWord) {
    struct {
        uint16_t length;
        bool carry;
        int copied;
    } cases[] = {{8, false, 8}, {0x20, false, 16}, {0, false, 0}, {8, true, 0}, {16, false, 16}};
    // The length is counted from the table's start, its own word included: 8 copies that word and
    // six bytes more, 0x20 is cut to 16, and 0 copies nothing, not even the word.
    for (const auto& c : cases) {
        fake::reset();
        // The table at F000:E6F5, length word first, then bytes 0x11, 0x12...
        m.put16(0xf000, 0xe6f5, c.length);
        // F000:E6F5 is linear 0xfe6f5. These bytes are non-zero, so one copied too many differs
        // from the zero expected there.
        for (int i = 2; i < 0x22; ++i) m.byte(0xfe6f5 + i) = uint8_t(0x10 + i - 1);
        m.bios = [&c](uint8_t vector, bios_regs& r) {
            if (vector != 0x15 || r.ah != 0xc0) return;
            EXPECT_EQ(r.eax, 0xc000u);
            r.es = 0xf000;
            r.bx = 0xe6f5;
            if (!c.carry) r.eflags &= ~setup::eflags_carry;
        };
        setup::read_system_config_table();
        for (int i = 0; i < 16; ++i) {
            uint8_t want = i >= c.copied ? 0 : m.byte(0xfe6f5 + i);
            EXPECT_EQ(boot_params.system_config_table[i], want) << c.length << " byte " << i;
        }
    }
}

TEST(SetupKeyboard, StatusThenFastestRepeat) {
    fake::reset();
    m.bios = [](uint8_t vector, bios_regs& r) {
        if (vector == 0x16 && r.ah == 0x02) r.al = 0x20;  // num lock
    };
    setup::read_keyboard_state();
    EXPECT_EQ(boot_params.keyboard_status, 0x20);
    auto calls = m.calls_of(0x16);
    ASSERT_EQ(calls.size(), 2u);
    bios_regs want = fake::initial_regs();
    want.ah = 0x02;
    expect_only(calls[0].in, want);
    // AH 03h with AL 05h sets the repeat rate. BX stays 0, which selects the shortest delay and
    // the fastest rate.
    want.ax = 0x0305;
    expect_only(calls[1].in, want);
}

TEST(SetupSpeedstep, FourRegistersWhateverTheCarry) {
    fake::reset();
    setup::cpu_probe.level = 64;
    m.bios = [](uint8_t vector, bios_regs& r) {
        if (vector != 0x15 || r.ax != 0xe980) return;
        EXPECT_EQ(r.edx, 0x47534943u);
        r.eax = 0x8680;
        r.ebx = 2;
        // Returns with carry still set and EDX as it came in, so the fourth stored word is the
        // request's own value.
        r.ecx = 3;
    };
    setup::read_speedstep_info();
    EXPECT_EQ(boot_params.speedstep_info[0], 0x8680u);
    EXPECT_EQ(boot_params.speedstep_info[1], 2u);
    EXPECT_EQ(boot_params.speedstep_info[2], 3u);
    EXPECT_EQ(boot_params.speedstep_info[3], 0x47534943u);
    // Not below level 6.
    fake::reset();
    // Set after the reset; the level decides whether the BIOS is asked at all.
    setup::cpu_probe.level = 5;
    setup::read_speedstep_info();
    EXPECT_TRUE(m.calls.empty());
}

}  // namespace
