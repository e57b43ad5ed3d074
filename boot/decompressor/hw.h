// The decompressor's only contact with the machine. On the target these are
// single instructions; the host tests link a fake UART, a fake text buffer and
// a halt that unwinds back into the test.
#pragma once

#include <stdint.h>

namespace hw {

uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);
// Spin-wait hint while polling a device.
void cpu_pause();
// Stops the processor for good.
[[noreturn]] void halt_forever();
// The text-mode screen memory at a physical address (identity-mapped here).
uint8_t* text_memory(uint64_t physical);

}  // namespace hw
