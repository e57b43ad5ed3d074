// What the kernel needs from the processor, and the vendor registers that can
// hide a feature. Shared by both variants of the processor check (the silent
// 32-bit one run by the head and the reporting one of the 16-bit setup), so it
// holds only constants: no code, no addresses, usable from -m16, -m32 and the host.
#pragma once

#include <stdint.h>

namespace boot::cpu {

// Feature words in the order of CPUID leaves: word 0 = leaf 1 EDX,
// word 1 = leaf 0x80000001 EDX, word 4 = leaf 1 ECX, word 6 = leaf 0x80000001 ECX.
constexpr int feature_word_count = 13;

// Word 0: FPU, PSE, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2.
constexpr uint32_t required_word0 = 0x07008169;
// Word 1: LM.
constexpr uint32_t required_word1 = 0x20000000;

constexpr uint32_t required_words[feature_word_count] = {
    required_word0, required_word1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// A 64-bit processor.
constexpr int required_level = 64;

// Word 0 bits.
constexpr uint32_t feature_sse = 1u << 25;
constexpr uint32_t feature_sse2 = 1u << 26;
// Word 1 bits.
constexpr uint32_t feature_lm = 1u << 29;

// The word-0 bits that a vendor register can hide (SSE, SSE2) are tested
// after the repair; the others first.
constexpr uint32_t required_word0_sse = feature_sse | feature_sse2;
constexpr uint32_t required_word0_base = required_word0 & ~required_word0_sse;
static_assert(required_word0_base == 0x01008169, "base feature mask");

// The EFLAGS bit that only a processor with CPUID can change.
constexpr uint32_t eflags_id = 1u << 21;

// CPUID leaves.
constexpr uint32_t leaf_vendor = 0x00000000;
constexpr uint32_t leaf_features = 0x00000001;
constexpr uint32_t leaf_ext_max = 0x80000000;
constexpr uint32_t leaf_ext_features = 0x80000001;

// Vendor identification as CPUID leaf 0 returns it: EBX, EDX, ECX.
struct vendor_id {
    uint32_t ebx, edx, ecx;
};

constexpr uint32_t pack_chars(const char* s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
           uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
}

constexpr vendor_id make_vendor_id(const char (&name)[13]) {
    return vendor_id{pack_chars(name), pack_chars(name + 4), pack_chars(name + 8)};
}

constexpr bool same_vendor(const vendor_id& a, const vendor_id& b) {
    return a.ebx == b.ebx && a.edx == b.edx && a.ecx == b.ecx;
}

constexpr vendor_id vendor_amd = make_vendor_id("AuthenticAMD");
constexpr vendor_id vendor_intel = make_vendor_id("GenuineIntel");

// AMD hardware configuration: bit 15 switches SSE off.
constexpr uint32_t msr_amd_hwcr = 0xc0010015;
constexpr uint64_t amd_hwcr_sse_disable = 1ull << 15;
// IA32_MISC_ENABLE: bit 34 hides the XD (no-execute) feature.
constexpr uint32_t msr_misc_enable = 0x000001a0;
constexpr uint64_t misc_enable_xd_disable = 1ull << 34;

}  // namespace boot::cpu
