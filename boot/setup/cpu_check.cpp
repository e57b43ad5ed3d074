/*
 * Decides whether the processor can run the kernel and prints the reasons when it cannot. The
 * assessment fills the shared probe record from EFLAGS, the FPU and CPUID, then derives the
 * missing feature bits from it. If the gaps lie in word 0 alone, one vendor-specific repair may be
 * applied and the gaps are computed again. The final check reads only these results, so the order
 * probe, compare, repair, compare matters.
 */
#include "boot/setup/cpu_check.h"

#include "boot/decompressor/string_routines.h"
#include "boot/setup/printf.h"
#include "boot/setup/setup_hw.h"

namespace setup {

using namespace boot::cpu;

cpu_probe_record cpu_probe;
uint32_t missing_words[feature_word_count];

namespace {

constexpr uint32_t eflags_ac = 1u << 18;
constexpr uint32_t cr0_em = 1u << 2, cr0_ts = 1u << 3;
constexpr uint32_t feature_fpu = 1u << 0;
constexpr uint32_t feature_cx8 = 1u << 8;
constexpr uint32_t msr_centaur_fcr = 0x1107;
constexpr uint32_t centaur_fcr_bits = (1u << 1) | (1u << 7);
constexpr uint32_t msr_transmeta_mask = 0x80860004;

constexpr vendor_id vendor_centaur = make_vendor_id("CentaurHauls");
constexpr vendor_id vendor_transmeta = make_vendor_id("GenuineTMx86");

// Entries: word, bit, NUL-terminated name; sorted by word, then bit; an
// empty name at word 12 bit 31 ends the table.
const char feature_names[] =
    "\x00\x00" "fpu\0"
    "\x00\x03" "pse\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x0c\x1f" "";

// Bit i is set when word i lacks a required bit, so the value 1 means that only word 0 falls
// short.
uint32_t missing_mask;

// A flag the processor does not implement keeps its value when written. The original flags are put
// back before the result is returned.
bool eflags_bit_toggles(uint32_t mask) {
    uint32_t before = hw::read_eflags();
    hw::write_eflags(before ^ mask);
    uint32_t after = hw::read_eflags();
    hw::write_eflags(before);
    return ((before ^ after) & mask) != 0;
}

void compute_missing_features() {
    missing_mask = 0;
    for (int i = 0; i < feature_word_count; ++i) {
        missing_words[i] = required_words[i] & ~cpu_probe.feature_words[i];
        if (missing_words[i]) missing_mask |= 1u << i;
    }
}

vendor_id probed_vendor() {
    vendor_id v;
    bootlib::memcpy(&v, cpu_probe.vendor_id, sizeof v);
    return v;
}

void read_cpu_features() {
    uint32_t cr0 = hw::read_cr0();
    // With EM or TS set, the FPU instructions in the probe would trap instead of running.
    if (cr0 & (cr0_em | cr0_ts)) hw::write_cr0(cr0 & ~(cr0_em | cr0_ts));
    // Without an FPU nothing is stored, so these presets survive and fail the test below.
    uint16_t status = 0xffff, control = 0xffff;
    hw::fpu_probe(&status, &control);
    // FNINIT leaves status 0 and control 0x037f; 0x037f & 0x103f is 0x003f, which passes.
    if (status == 0 && (control & 0x103f) == 0x003f) cpu_probe.feature_words[0] |= feature_fpu;

    // No CPUID: the feature words stay zero apart from the FPU bit just found.
    if (!eflags_bit_toggles(eflags_id)) return;
    cpuid_regs r = hw::cpuid(leaf_vendor);
    // CPUID returns the vendor text in the order EBX, EDX, ECX.
    vendor_id v{r.ebx, r.edx, r.ecx};
    bootlib::memcpy(cpu_probe.vendor_id, &v, sizeof v);
    // The upper bound rejects implausible answers from processors that do not report a real
    // highest leaf.
    if (r.eax >= 1 && r.eax <= 0xffff) {
        cpuid_regs f = hw::cpuid(leaf_features);
        cpu_probe.feature_words[4] = f.ecx;
        cpu_probe.feature_words[0] = f.edx;
        cpu_probe.level = int((f.eax >> 8) & 15);
        cpu_probe.model = int((f.eax >> 4) & 15);
        // The extended model supplies the high digit. EAX 0x000306a9 gives level 6 and model 0xa +
        // (3 << 4) = 0x3a.
        if (cpu_probe.level > 5) cpu_probe.model += int((f.eax >> 16) & 15) << 4;
    }
    r = hw::cpuid(leaf_ext_max);
    // A processor without extended leaves may return unrelated data here, so the answer has to lie
    // in the 0x8000xxxx range.
    if (r.eax >= leaf_ext_features && r.eax <= 0x8000ffff) {
        cpuid_regs e = hw::cpuid(leaf_ext_features);
        cpu_probe.feature_words[6] = e.ecx;
        cpu_probe.feature_words[1] = e.edx;
    }
}

// The first repair whose conditions hold; true when one was applied.
bool repair_word0() {
    vendor_id v = probed_vendor();
    uint32_t missing = missing_words[0];
    // Applies only if every missing bit is an SSE one, as clearing the disable bit brings back
    // nothing else. CPUID is read again to see what really appeared.
    if (same_vendor(v, vendor_amd) && !(missing & ~required_word0_sse)) {
        hw::wrmsr(msr_amd_hwcr, hw::rdmsr(msr_amd_hwcr) & ~amd_hwcr_sse_disable);
        cpu_probe.feature_words[0] = hw::cpuid(leaf_features).edx;
        return true;
    }
    if (same_vendor(v, vendor_centaur) && missing == feature_cx8 && cpu_probe.model > 5) {
        hw::wrmsr(msr_centaur_fcr, hw::rdmsr(msr_centaur_fcr) | centaur_fcr_bits);
        // The bit is set by hand here, without asking CPUID again.
        cpu_probe.feature_words[0] |= feature_cx8;
        return true;
    }
    if (same_vendor(v, vendor_transmeta)) {
        uint64_t saved = hw::rdmsr(msr_transmeta_mask);
        // The low half masks the feature bits CPUID reports. It is opened fully for one read and
        // then restored, so later CPUID users see the masked value again.
        hw::wrmsr(msr_transmeta_mask, (saved & 0xffffffff00000000ull) | 0xffffffffu);
        cpu_probe.feature_words[0] = hw::cpuid(leaf_features).edx;
        hw::wrmsr(msr_transmeta_mask, saved);
        return true;
    }
    return false;
}

void assess_cpu() {
    // The probe ORs the FPU bit into word 0 and may return early, so stale bits would otherwise
    // count as present.
    bootlib::memset(cpu_probe.feature_words, 0, sizeof cpu_probe.feature_words);
    // The AC flag can be toggled from the 486 on; a 386 leaves it fixed.
    cpu_probe.level = eflags_bit_toggles(eflags_ac) ? 4 : 3;
    read_cpu_features();
    compute_missing_features();
    // Long mode overrides the family number, so the level comparison passes on any 64-bit
    // processor.
    if (cpu_probe.feature_words[1] & feature_lm) cpu_probe.level = required_level;
    if (missing_mask == 1 && repair_word0()) compute_missing_features();
}

// "x86-64" for 64, else "i%d86" (15 printed as 6).
void level_name(char* out, int level) {
    if (level == required_level) {
        bootlib::memcpy(out, "x86-64", 7);
        return;
    }
    setup_sprintf(out, "i%d86", level == 15 ? 6 : level);
}

void list_missing_features() {
    setup_printf("This kernel requires the following features not present on the CPU:\n");
    const char* entry = feature_names;
    for (int word = 0; word < feature_word_count; ++word) {
        for (int bit = 0; bit < 32; ++bit) {
            if (!(missing_words[word] >> bit & 1)) continue;
            // The table is sorted: skip the entries before this bit.
            while (uint8_t(entry[0]) < word || (uint8_t(entry[0]) == word && uint8_t(entry[1]) < bit))
                entry += 2 + bootlib::strlen(entry + 2) + 1;
            // A bit without a table entry is printed by number: word 1, bit 20 appears as "1:20".
            if (uint8_t(entry[0]) == word && uint8_t(entry[1]) == bit && entry[2])
                setup_printf("%s ", entry + 2);
            else
                setup_printf("%d:%d ", word, bit);
        }
    }
    setup_printf("\n");
}

}  // namespace

int check_cpu_requirements() {
    assess_cpu();
    // The level is tested first, so a processor that is too old gets one clear message instead of
    // a feature list.
    if (cpu_probe.level < required_level) {
        char name[16];
        level_name(name, required_level);
        setup_printf("This kernel requires an %s CPU, ", name);
        level_name(name, cpu_probe.level);
        setup_printf("but only detected an %s CPU.\n", name);
        return -1;
    }
    if (missing_mask) {
        list_missing_features();
        return -1;
    }
    return 0;
}

}  // namespace setup
