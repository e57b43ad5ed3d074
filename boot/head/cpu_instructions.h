// The processor instructions the two processor checks need, for 32-bit code
// and for the 16-bit setup alike (its compiler emits the same instructions
// with operand-size prefixes).
#pragma once

#include <stdint.h>

#include "boot/head/cpu_check.h"

namespace boot::cpu {

#define BOOT_CPU_INSN inline __attribute__((always_inline))

BOOT_CPU_INSN cpuid_regs cpuid_instruction(uint32_t leaf) {
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
    return r;
}

BOOT_CPU_INSN uint64_t rdmsr_instruction(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return uint64_t(hi) << 32 | lo;
}

BOOT_CPU_INSN void wrmsr_instruction(uint32_t msr, uint64_t value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}

BOOT_CPU_INSN uint32_t read_eflags_instruction() {
    uint32_t v;
    asm volatile("pushfl\n\tpopl %0" : "=r"(v) : : "memory");
    return v;
}

BOOT_CPU_INSN void write_eflags_instruction(uint32_t v) {
    asm volatile("pushl %0\n\tpopfl" : : "r"(v) : "memory", "cc");
}

#undef BOOT_CPU_INSN

}  // namespace boot::cpu
