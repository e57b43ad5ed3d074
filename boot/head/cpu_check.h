// The head's silent processor check: fit or unfit, with the vendor repairs
// that make a hidden feature visible again. Written once over a small CPU
// interface so that the target (inline assembly) and the host tests (a fake
// processor) run the same logic.
//
// Cpu provides:
//   cpuid_regs cpuid(uint32_t leaf);
//   uint64_t rdmsr(uint32_t msr);
//   void wrmsr(uint32_t msr, uint64_t value);
//   uint32_t read_eflags();
//   void write_eflags(uint32_t value);
#pragma once

#include <stdint.h>

#include "boot/head/cpu_requirements.h"

namespace boot::cpu {

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

constexpr uint32_t cpu_fit = 0;
constexpr uint32_t cpu_unfit = 1;

// Intel parts from family 6 model 13 on may have XD hidden by the firmware.
constexpr bool intel_may_hide_xd(uint32_t signature) {
    uint32_t family = (signature >> 8) & 0xf;
    uint32_t ext_family = (signature >> 20) & 0xff;
    uint32_t model = (signature >> 4) & 0xf;
    uint32_t ext_model = (signature >> 16) & 0xf;
    return ext_family != 0 || family > 6 || (family == 6 && (ext_model != 0 || model >= 13));
}

template <class Cpu>
inline __attribute__((always_inline)) bool has_cpuid(Cpu& cpu) {
    uint32_t before = cpu.read_eflags();
    cpu.write_eflags(before ^ eflags_id);
    uint32_t after = cpu.read_eflags();
    return ((before ^ after) & eflags_id) != 0;
}

template <class Cpu>
inline __attribute__((always_inline)) uint32_t assess_cpu_32(Cpu& cpu) {
    if (!has_cpuid(cpu)) return cpu_unfit;

    cpuid_regs leaf0 = cpu.cpuid(leaf_vendor);
    if (leaf0.eax < leaf_features) return cpu_unfit;
    vendor_id vendor{leaf0.ebx, leaf0.edx, leaf0.ecx};
    bool amd = same_vendor(vendor, vendor_amd);

    if (same_vendor(vendor, vendor_intel) && intel_may_hide_xd(cpu.cpuid(leaf_features).eax)) {
        uint64_t misc = cpu.rdmsr(msr_misc_enable);
        if (misc & misc_enable_xd_disable) cpu.wrmsr(msr_misc_enable, misc & ~misc_enable_xd_disable);
    }

    if ((cpu.cpuid(leaf_features).edx & required_word0_base) != required_word0_base) return cpu_unfit;

    if (cpu.cpuid(leaf_ext_max).eax < leaf_ext_features) return cpu_unfit;
    if ((cpu.cpuid(leaf_ext_features).edx & required_word1) != required_word1) return cpu_unfit;

    // SSE and SSE2 last: only AMD can switch them back on, and only once.
    for (int attempt = 0;; ++attempt) {
        if ((cpu.cpuid(leaf_features).edx & required_word0_sse) == required_word0_sse) return cpu_fit;
        if (!amd || attempt != 0) return cpu_unfit;
        cpu.wrmsr(msr_amd_hwcr, cpu.rdmsr(msr_amd_hwcr) & ~amd_hwcr_sse_disable);
    }
}

// 0 when the processor is fit, 1 when it is not. EFLAGS runs as 0 during the
// check and is given back as found.
template <class Cpu>
inline __attribute__((always_inline)) uint32_t check_cpu_requirements(Cpu& cpu) {
    uint32_t saved = cpu.read_eflags();
    cpu.write_eflags(0);
    uint32_t result = assess_cpu_32(cpu);
    cpu.write_eflags(saved);
    return result;
}

}  // namespace boot::cpu
