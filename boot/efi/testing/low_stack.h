// Runs a function on a stack below 4 GiB whose every byte is garbage
// (0xa5), the way the stub runs under 32-bit firmware: pointers to its
// locals must fit 32 bits, and an output slot it forgot to clear shows.
#pragma once

#include <functional>

namespace efi_sim {

constexpr unsigned char stack_garbage = 0xa5;
void run_on_low_stack(const std::function<void()>& body);
// Refills the unused part of the low stack (below the caller's frames) with
// garbage, so that a slot a later frame forgets to clear holds garbage.
void scribble_below_here();

}  // namespace efi_sim
