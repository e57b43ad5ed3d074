/*
 * Maps one stack, switches to it with ucontext to run the given body, and switches back when the
 * body returns. The stack is kept between runs and filled again before each. While a body runs,
 * running_stack holds its base, which tells scribble_below_here whether there is a stack to fill
 * and where it ends.
 */
#include "boot/efi/testing/low_stack.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace efi_sim {

namespace {

constexpr size_t stack_size = 1 << 20;
// makecontext passes int arguments, so the body reaches trampoline through this pointer.
const std::function<void()>* current_body;
void* running_stack = nullptr;
ucontext_t caller, callee;

void trampoline() { (*current_body)(); }

}  // namespace

void run_on_low_stack(const std::function<void()>& body) {
    static void* const stack = [] {
        void* p = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) std::abort();
        return p;
    }();
    std::memset(stack, stack_garbage, stack_size);
    current_body = &body;
    getcontext(&callee);
    callee.uc_stack.ss_sp = stack;
    callee.uc_stack.ss_size = stack_size;
    // When trampoline returns, control resumes in caller, just after swapcontext.
    callee.uc_link = &caller;
    makecontext(&callee, trampoline, 0);
    running_stack = stack;
    swapcontext(&caller, &callee);
    running_stack = nullptr;
}

__attribute__((noinline)) void scribble_below_here() {
    if (!running_stack) return;
    char here;
    uintptr_t sp = reinterpret_cast<uintptr_t>(&here) & ~uintptr_t(7);
    uintptr_t base = reinterpret_cast<uintptr_t>(running_stack);
    // Does nothing when called from another stack or with less than 1 KiB left.
    if (sp < base + 1024 || sp > base + stack_size) return;
    // Plain stores (no call that would push below us), over the 64 KiB that
    // the next frames of the caller reuse.
    uintptr_t from = sp - base > (64 << 10) ? sp - (64 << 10) : base;
    uint64_t garbage;
    std::memset(&garbage, stack_garbage, sizeof garbage);
    // The top 128 bytes are spared, as this function's own locals may lie there.
    for (auto* p = reinterpret_cast<volatile uint64_t*>(from); uintptr_t(p) < sp - 128; ++p) *p = garbage;
}

}  // namespace efi_sim
