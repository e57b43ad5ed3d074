// The long A20 test at its full count of 2,097,152 passes, which the other
// setup tests build shorter: A20 that follows the controller on the last
// pass needs no port 0x92; one pass later, port 0x92 is tried.
#include <gtest/gtest.h>

#include "boot/setup/a20_gate.h"
#include "boot/setup/testing/fake_machine.h"

namespace {

using fake::m;

TEST(SetupA20Long, ControllerSeenUpToTheLastPass) {
    struct {
        int delay_reads;  // the saved word's read, then one per pass
        bool port92;
    } cases[] = {{1 + 2097152, false}, {1 + 2097153, true}};
    for (const auto& c : cases) {
        fake::reset();
        m.a20_by = {false, true, false, c.delay_reads};
        EXPECT_EQ(setup::open_a20_gate(), 0);
        EXPECT_EQ(m.writes_to(0x92).empty(), !c.port92) << c.delay_reads;
    }
}

}  // namespace
