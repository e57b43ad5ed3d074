// The switch: what is done to the machine, in which order, and where it
// jumps, with and without the loader's hook.
#include <gtest/gtest.h>

#include <vector>

#include "boot/setup/protected_mode.h"
#include "boot/setup/setup_hw.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/testing/fake_machine.h"

namespace {

using fake::m;

// Port writes other than the A20 mechanisms', in order.
std::vector<fake::port_access> switch_writes() {
    std::vector<fake::port_access> out;
    // The A20 ports are left out so that the expected list does not depend on which mechanism
    // opens the gate.
    for (const auto& p : m.ports)
        if (p.kind == 'w' && p.port != 0x60 && p.port != 0x64 && p.port != 0x92) out.push_back(p);
    return out;
}

// The fake machine reports the final jump by throwing fake::jumped with the entry and parameter
// addresses. A halt throws another type, passes through here and fails the test.
fake::jumped run_switch() {
    try {
        setup::enter_protected_mode();
    } catch (const fake::jumped& j) {
        return j;
    }
    ADD_FAILURE() << "no jump";
    return {0, 0};
}

TEST(SetupSwitch, DescriptorTable) {
    // Two null descriptors, then flat 4 GiB code (0x9b) and data (0x93), then a task segment with
    // base 0x1000 and limit 0x67.
    const uint8_t want[40] = {
        0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
        0xff, 0xff, 0, 0, 0, 0x9b, 0xcf, 0,
        0xff, 0xff, 0, 0, 0, 0x93, 0xcf, 0,
        0x67, 0, 0, 0x10, 0, 0x89, 0, 0,
    };
    EXPECT_EQ(memcmp(setup::switch_gdt, want, sizeof want), 0);
}

TEST(SetupSwitch, WithoutHook) {
    // Two load segments show that the linear addresses follow the segment: 0x1000 gives a base of
    // 0x10000, 0x9000 gives 0x90000.
    for (uint16_t segment : {0x1000, 0x9000}) {
        fake::reset();
        m.segment = segment;
        m.a20 = true;
        setup::boot_params.hdr.entry32_address = 0x100000;
        fake::jumped j = run_switch();
        EXPECT_TRUE(m.interrupts_off);
        EXPECT_TRUE(m.hook_calls.empty());
        std::vector<fake::port_access> want = {
            {'w', 0x70, 0x80}, {'w', 0xf0, 0}, {'w', 0xf1, 0}, {'w', 0xa1, 0xff}, {'w', 0x21, 0xfb}};
        EXPECT_EQ(switch_writes(), want);
        EXPECT_EQ(m.delays, 5 + 1);  // after each write, and the one pass that finds A20 on
        EXPECT_TRUE(m.idt_null_loaded);
        // The limit is the table size less one: 5 * 8 - 1 = 39 = 0x27.
        EXPECT_EQ(m.gdt_limit, 0x27);
        EXPECT_EQ(m.gdt_base, segment * 16u + setup::hw::near_offset(setup::switch_gdt));
        EXPECT_EQ(j.entry, 0x100000u);
        EXPECT_EQ(j.params, segment * 16u + setup::hw::near_offset(&setup::boot_params));
    }
}

TEST(SetupSwitch, LoaderHookTakesOverInterruptsAndNmi) {
    fake::reset();
    m.a20 = true;
    setup::boot_params.hdr.real_mode_hook = 0x12345678;
    setup::boot_params.hdr.entry32_address = 0x2000000;  // moved by the loader
    fake::jumped j = run_switch();
    EXPECT_EQ(m.hook_calls, std::vector<uint32_t>{0x12345678});
    // The hook is responsible for interrupts and NMI, so the switch must not touch either once it
    // has called it.
    EXPECT_FALSE(m.interrupts_off);
    EXPECT_TRUE(m.writes_to(0x70).empty());
    EXPECT_EQ(j.entry, 0x2000000u);
}

TEST(SetupSwitch, A20ThatStaysOffHalts) {
    fake::reset();
    EXPECT_THROW(setup::enter_protected_mode(), fake::halted);
    EXPECT_EQ(m.screen, "A20 gate not responding, unable to boot...\r\n");
    // The halt comes before the interrupt controllers are masked.
    EXPECT_TRUE(m.writes_to(0x21).empty());
}

}  // namespace
