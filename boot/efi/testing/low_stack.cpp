#include "boot/efi/testing/low_stack.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace efi_sim {

namespace {

constexpr size_t stack_size = 1 << 20;
const std::function<void()>* current_body;
ucontext_t caller, callee;

void trampoline() { (*current_body)(); }

}  // namespace

void run_on_low_stack(const std::function<void()>& body) {
    static void* stack = [] {
        void* p = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) std::abort();
        return p;
    }();
    std::memset(stack, stack_garbage, stack_size);
    current_body = &body;
    getcontext(&callee);
    callee.uc_stack.ss_sp = stack;
    callee.uc_stack.ss_size = stack_size;
    callee.uc_link = &caller;
    makecontext(&callee, trampoline, 0);
    swapcontext(&caller, &callee);
}

}  // namespace efi_sim
