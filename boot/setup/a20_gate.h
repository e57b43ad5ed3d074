// Opening the A20 line by BIOS, keyboard controller and port 0x92, each
// judged only by whether memory 1 MiB up stops aliasing memory at 0.
#pragma once

#include <stdint.h>

namespace setup {

constexpr int a20_quick_passes = 32;
#ifndef SETUP_A20_LONG_PASSES
#define SETUP_A20_LONG_PASSES 0x200000
#endif
constexpr int a20_long_passes = SETUP_A20_LONG_PASSES;
constexpr int a20_attempts = 255;
constexpr int kbc_poll_limit = 100000;
constexpr int kbc_absent_reads = 32;

// 0 once A20 is on, -1 when it stays off through every attempt.
int open_a20_gate();
// Non-zero when A20 is on.
uint32_t a20_is_on(int passes);
// 0 when the controller's input buffer is empty, -1 when it stays full or
// the controller is absent.
int kbc_wait_idle();

}  // namespace setup
