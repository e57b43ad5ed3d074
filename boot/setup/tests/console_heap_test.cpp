// Character output to the BIOS and the serial port, and the setup heap.
#include <gtest/gtest.h>

#include "boot/decompressor/serial_console.h"
#include "boot/setup/console.h"
#include "boot/setup/heap.h"
#include "boot/setup/testing/fake_machine.h"

namespace {

using fake::m;

TEST(SetupConsole, NewlineIsCrLfOnBothOutputs) {
    fake::reset();
    bootlib::serial_port_base = 0x3f8;
    setup_puts("ab\ncd");
    EXPECT_EQ(m.screen, "ab\r\ncd");
    EXPECT_EQ(m.serial, "ab\r\ncd");
    setup_putchar('\n');
    EXPECT_EQ(m.serial, "ab\r\ncd\r\n");
}

// The teletype call: AH 0Eh, the byte, page 0, attribute 7, count 1, and
// nothing else set.
TEST(SetupConsole, TeletypeRecord) {
    fake::reset();
    setup_putchar(0x141);
    ASSERT_EQ(m.calls.size(), 1u);
    setup::bios_regs want = fake::initial_regs();
    want.ax = 0x0e41;
    want.bx = 0x0007;
    want.cx = 1;
    EXPECT_EQ(m.calls[0].vector, 0x10);
    EXPECT_EQ(memcmp(&m.calls[0].in, &want, sizeof want), 0);
}

TEST(SetupConsole, NoSerialPortNoSerialOutput) {
    fake::reset();
    setup_puts("x\n");
    EXPECT_EQ(m.serial, "");
    EXPECT_EQ(m.screen, "x\r\n");
}

TEST(SetupHeap, RoomAllocAndReset) {
    fake::reset();
    EXPECT_TRUE(setup::setup_heap_room(0));
    EXPECT_FALSE(setup::setup_heap_room(1));  // empty until the end is set
    setup_heap_end = 0x5000;
    setup_heap_position = 0x4fc1;
    EXPECT_TRUE(setup::setup_heap_room(0x5000 - 0x4fc1));
    EXPECT_FALSE(setup::setup_heap_room(0x5000 - 0x4fc1 + 1));
    EXPECT_EQ(setup::setup_heap_alloc(8, 2, 3), 0x4fc2u);
    EXPECT_EQ(setup_heap_position, 0x4fc2u + 24);
    EXPECT_EQ(setup::setup_heap_alloc(1, 16, 1), 0x4fe0u);
    // Past the end the room is negative, not a large unsigned number.
    setup_heap_position = 0x5010;
    EXPECT_FALSE(setup::setup_heap_room(0));
    setup::setup_heap_reset();
    EXPECT_EQ(setup_heap_position, m.image_end);
}

}  // namespace
