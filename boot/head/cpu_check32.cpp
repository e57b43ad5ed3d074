// The 32-bit processor check as the head calls it: one self-contained,
// position-independent routine (no data, no absolute addresses) that is cut
// out of this object as raw bytes and placed into the head.
//
// check_cpu_requirements: called in 32-bit protected mode on a valid stack;
// EAX = 0 fit, 1 unfit; keeps ESI, EBP and the other callee-saved registers,
// and EFLAGS exactly as found (the wrapper's PUSHF/POPF covers flags the
// compiled body may touch after its own restore).
#include <stdint.h>

#include "boot/head/cpu_check.h"
#include "boot/head/cpu_instructions.h"

namespace {

struct hw_cpu {
    boot::cpu::cpuid_regs cpuid(uint32_t leaf) { return boot::cpu::cpuid_instruction(leaf); }
    uint64_t rdmsr(uint32_t msr) { return boot::cpu::rdmsr_instruction(msr); }
    void wrmsr(uint32_t msr, uint64_t value) { boot::cpu::wrmsr_instruction(msr, value); }
    uint32_t read_eflags() { return boot::cpu::read_eflags_instruction(); }
    void write_eflags(uint32_t v) { boot::cpu::write_eflags_instruction(v); }
};

}  // namespace

extern "C" __attribute__((used, noinline)) uint32_t check_cpu_requirements_body() {
    hw_cpu cpu;
    return boot::cpu::check_cpu_requirements(cpu);
}

// The entry comes first in the cut-out bytes (see cpu_check32.ld).
asm(R"(
    .pushsection .text.cpu_check_entry, "ax", @progbits
    .globl check_cpu_requirements
    .type check_cpu_requirements, @function
check_cpu_requirements:
    pushfl
    call check_cpu_requirements_body
    popfl
    ret
    .size check_cpu_requirements, . - check_cpu_requirements
    .popsection
)");
