// Opening A20: each mechanism, none, a missing or chatty keyboard
// controller, and the word at linear 0x200 that the test borrows.
#include <gtest/gtest.h>

#include <algorithm>

#include "boot/setup/a20_gate.h"
#include "boot/setup/testing/fake_machine.h"

namespace {

using fake::m;

// Each test sets up the simulated machine m, calls into the A20 code and then judges it by the
// return value and by the port accesses and BIOS calls that m recorded. Most go through start,
// which picks the mechanism that will work; the others reset m themselves. The recorded lists are
// shared state, so a scenario has to begin with a reset. The word at 0x200 is planted beforehand
// and read back afterwards, because the A20 test writes there.
bool any_access(uint16_t port) {
    for (const auto& p : m.ports)
        if (p.port == port) return true;
    return false;
}

// Compares the whole of EAX, so a request with stray upper bits is not counted.
int bios_2401_calls() {
    int n = 0;
    for (const auto& c : m.calls) n += c.vector == 0x15 && c.in.eax == 0x2401;
    return n;
}

constexpr uint32_t word_200 = 0xcafe1234;

void start(fake::a20_behaviour by) {
    fake::reset();
    m.a20_by = by;
    m.put32(0, 0x200, word_200);
}

TEST(SetupA20, AlreadyOnTouchesNothing) {
    start({});
    m.a20 = true;
    EXPECT_EQ(setup::open_a20_gate(), 0);
    EXPECT_TRUE(m.calls.empty());
    EXPECT_TRUE(m.ports.empty());
    EXPECT_EQ(m.get32(0x200), word_200);
}

TEST(SetupA20, ByTheBios) {
    start({true, false, false, 0});
    EXPECT_EQ(setup::open_a20_gate(), 0);
    EXPECT_EQ(bios_2401_calls(), 1);
    EXPECT_FALSE(any_access(0x64) || any_access(0x60) || any_access(0x92));
    auto call = m.calls_of(0x15)[0].in;
    setup::bios_regs want = fake::initial_regs();
    want.ax = 0x2401;
    // Comparing the whole record shows that the call changes AX and no other register.
    EXPECT_EQ(memcmp(&call, &want, sizeof want), 0);
    EXPECT_EQ(m.get32(0x200), word_200);
}

TEST(SetupA20, ByTheKeyboardController) {
    start({false, true, false, 0});
    EXPECT_EQ(setup::open_a20_gate(), 0);
    EXPECT_EQ(m.kbc_output_port, 0xdf);
    std::vector<fake::port_access> want = {{'w', 0x64, 0xd1}, {'w', 0x60, 0xdf}, {'w', 0x64, 0xff}};
    std::vector<fake::port_access> writes;
    for (const auto& p : m.ports)
        if (p.kind == 'w' && (p.port == 0x60 || p.port == 0x64)) writes.push_back(p);
    EXPECT_EQ(writes, want);
    // The 0xFF command is followed by a wait that sees the controller idle.
    auto last = std::find(m.ports.begin(), m.ports.end(), fake::port_access{'w', 0x64, 0xff});
    ASSERT_NE(last, m.ports.end());
    ASSERT_NE(last + 1, m.ports.end());
    EXPECT_EQ(last[1], (fake::port_access{'r', 0x64, 0x00}));
    EXPECT_FALSE(any_access(0x92));
    EXPECT_EQ(m.get32(0x200), word_200);
}

TEST(SetupA20, SlowKeyboardControllerSeenByTheLongTest) {
    // A check of only a20_quick_passes gives up before this delay is over. Port 0x92 staying
    // untouched shows that a longer check saw the line open before the next mechanism was tried.
    start({false, true, false, setup::a20_quick_passes * 4});
    EXPECT_EQ(setup::open_a20_gate(), 0);
    EXPECT_FALSE(any_access(0x92));
}

TEST(SetupA20, ControllerFailsPort92InTheSameAttempt) {
    start({false, false, true, 0});
    m.port92 = 0x01;  // a reset bit that must be cleared, not pulsed
    EXPECT_EQ(setup::open_a20_gate(), 0);
    EXPECT_EQ(bios_2401_calls(), 1);
    // From 0x01, bit 1 is set and bit 0 cleared in one single write, giving 0x02.
    EXPECT_EQ(m.writes_to(0x92), (std::vector<fake::port_access>{{'w', 0x92, 0x02}}));
    EXPECT_FALSE(m.writes_to(0x64).empty());
    EXPECT_EQ(m.get32(0x200), word_200);
}

TEST(SetupA20, AbsentControllerIsSkipped) {
    start({false, false, true, 0});
    m.kbc_present = false;
    EXPECT_EQ(setup::open_a20_gate(), 0);
    EXPECT_TRUE(m.writes_to(0x64).empty());
    EXPECT_TRUE(m.writes_to(0x60).empty());
    // 32 reads of 0xFF ended the wait.
    int status_reads = 0;
    for (const auto& p : m.ports) status_reads += p.kind == 'r' && p.port == 0x64;
    EXPECT_EQ(status_reads, 32);
}

TEST(SetupA20, ControllerOutputIsReadAndDropped) {
    fake::reset();
    m.kbc_output = {0xfa, 0xaa, 0x55};
    m.kbc_busy_reads = 3;
    EXPECT_EQ(setup::kbc_wait_idle(), 0);
    EXPECT_TRUE(m.kbc_output.empty());
    // 100,000 polls: idle on the last one still counts.
    fake::reset();
    m.kbc_busy_reads = 99999;
    EXPECT_EQ(setup::kbc_wait_idle(), 0);
    fake::reset();
    m.kbc_busy_reads = 100000;
    EXPECT_EQ(setup::kbc_wait_idle(), -1);
}

// The quick test's 32 passes: A20 that follows the BIOS call on the 32nd
// pass needs nothing more; on the 33rd, the controller is asked next.
TEST(SetupA20, QuickTestPasses) {
    struct {
        int delay_reads;  // the saved word's read, then one per pass
        bool controller_asked;
    } cases[] = {{1 + 32, false}, {1 + 33, true}};
    for (const auto& c : cases) {
        start({true, false, false, c.delay_reads});
        EXPECT_EQ(setup::open_a20_gate(), 0);
        EXPECT_EQ(any_access(0x64), c.controller_asked) << c.delay_reads;
    }
}

TEST(SetupA20, NothingOpensIt) {
    start({});
    EXPECT_EQ(setup::open_a20_gate(), -1);
    EXPECT_EQ(bios_2401_calls(), 255);
    EXPECT_EQ(int(m.writes_to(0x92).size()), 255);
    EXPECT_EQ(int(m.writes_to(0x64).size()), 2 * 255);
    EXPECT_EQ(m.get32(0x200), word_200);
}

TEST(SetupA20, TestSeesTheAliasAndRestoresTheWord) {
    fake::reset();
    m.put32(0, 0x200, word_200);
    EXPECT_EQ(setup::a20_is_on(setup::a20_quick_passes), 0u);
    EXPECT_EQ(m.get32(0x200), word_200);
    m.a20 = true;
    EXPECT_NE(setup::a20_is_on(setup::a20_quick_passes), 0u);
    EXPECT_EQ(m.get32(0x200), word_200);
    // With the line on, 0x100200 is a separate place; with it off, the same address wraps to
    // 0x200.
    EXPECT_EQ(m.get32(0x100200), 0u);
}

}  // namespace
