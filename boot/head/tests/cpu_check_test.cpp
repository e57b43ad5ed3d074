// The head's processor check over a fake processor: CPUID table, EFLAGS with
// a writable mask, MSRs with a log of every access. The fake enforces what a
// real one would do: no CPUID without the ID bit, no leaf beyond the highest
// reported, #GP for an MSR it does not have, SSE hidden while the AMD
// hardware configuration bit is set.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "boot/head/cpu_check.h"

namespace {

using boot::cpu::cpuid_regs;

// Runs the check against a table of described processors and compares the verdict, the exact
// sequence of MSR accesses and the final EFLAGS. A check_case holds a plain processor description,
// mostly made by small helpers that alter a fit default; fake_cpu copies it, answers the check's
// calls and logs MSR traffic. Forbidden accesses fail inside the fake, at the call that makes
// them. The register numbers and bits are spelled out again here, so a wrong constant in the
// header shows up as a mismatch.
constexpr uint32_t msr_hwcr = 0xc0010015;
constexpr uint32_t msr_misc = 0x1a0;
constexpr uint64_t hwcr_sse_off = 1ull << 15;
constexpr uint64_t misc_xd_off = 1ull << 34;
constexpr uint32_t eflags_if = 1u << 9, eflags_df = 1u << 10, eflags_id = 1u << 21;

// A processor that is fit on its own: every required bit and a few others.
constexpr uint32_t all_leaf1_edx = 0x07008169 | 0x178bf000;
// The check needs only bit 29, long mode; bits 20 (no-execute) and 11 (SYSCALL) are extras.
constexpr uint32_t all_ext_edx = (1u << 29) | (1u << 20) | (1u << 11);

// The defaults describe a fit AMD processor with no MSRs, so an MSR access on an unchanged one
// fails the test. The vendor string must have 12 characters, since CPUID leaf 0 hands it out in
// three groups of four.
struct processor {
    const char* vendor = "AuthenticAMD";
    uint32_t signature = 0x00000f48;  // family 15
    uint32_t leaf1_edx = all_leaf1_edx;
    uint32_t max_leaf = 0xd;
    uint32_t max_ext_leaf = 0x80000008;
    uint32_t ext_edx = all_ext_edx;
    bool has_cpuid = true;
    std::map<uint32_t, uint64_t> msrs;
};

// The value is what a read returned or what a write stored.
struct msr_access {
    char kind;  // 'r' or 'w'
    uint32_t msr;
    uint64_t value;
    bool operator==(const msr_access& o) const { return kind == o.kind && msr == o.msr && value == o.value; }
};

std::ostream& operator<<(std::ostream& os, const msr_access& a) {
    return os << a.kind << " " << std::hex << a.msr << "=" << a.value;
}

class fake_cpu {
public:
    // The MSRs get their own copy because the repairs write to them during the check.
    explicit fake_cpu(const processor& p, uint32_t eflags) : p_(p), msrs_(p.msrs), eflags_(eflags) {}

    cpuid_regs cpuid(uint32_t leaf) {
        EXPECT_TRUE(p_.has_cpuid) << "CPUID on a processor without it";
        expect_quiet_flags();
        // Leaf 0x80000000 itself falls in neither branch: asking it is how the check learns
        // whether extended leaves exist.
        if (leaf < 0x80000000) {
            EXPECT_LE(leaf, p_.max_leaf) << "standard leaf beyond the highest";
        } else if (leaf > 0x80000000) {
            EXPECT_LE(leaf, p_.max_ext_leaf) << "extended leaf beyond the highest";
        }
        cpuid_regs r{};
        const char* v = p_.vendor;
        switch (leaf) {
        case 0:
            r.eax = p_.max_leaf;
            r.ebx = boot::cpu::pack_chars(v);
            r.edx = boot::cpu::pack_chars(v + 4);
            r.ecx = boot::cpu::pack_chars(v + 8);
            break;
        case 1:
            r.eax = p_.signature;
            r.edx = p_.leaf1_edx;
            // Looked up at every call, so once the repair clears bit 15 the next CPUID shows SSE
            // and SSE2 again, if leaf1_edx has them. It goes through msr(), which leaves no log
            // entry and accepts a missing register.
            if (msr(msr_hwcr) & hwcr_sse_off) r.edx &= ~((1u << 25) | (1u << 26));
            break;
        case 0x80000000:
            r.eax = p_.max_ext_leaf;
            break;
        case 0x80000001:
            r.edx = p_.ext_edx;
            break;
        }
        return r;
    }
    uint64_t rdmsr(uint32_t m) {
        expect_quiet_flags();
        EXPECT_TRUE(msrs_.count(m)) << "#GP: no MSR " << std::hex << m;
        log.push_back({'r', m, msr(m)});
        return msr(m);
    }
    void wrmsr(uint32_t m, uint64_t value) {
        expect_quiet_flags();
        EXPECT_TRUE(msrs_.count(m)) << "#GP: no MSR " << std::hex << m;
        log.push_back({'w', m, value});
        msrs_[m] = value;
    }
    uint32_t read_eflags() { return eflags_; }
    void write_eflags(uint32_t v) {
        // Without CPUID the ID bit is not writable, so the toggle in has_cpuid reads back
        // unchanged. Bit 1 is set in EFLAGS whatever is written, so loading 0 leaves 2.
        uint32_t writable = 0x003f7fd5 & ~(p_.has_cpuid ? 0u : eflags_id);
        eflags_ = (v & writable) | (eflags_ & ~writable) | 0x2;
    }

    uint32_t eflags() const { return eflags_; }
    std::vector<msr_access> log;

private:
    // A missing register reads as 0 and is not inserted, so a processor without the AMD register
    // keeps its SSE bits.
    uint64_t msr(uint32_t m) const {
        auto it = msrs_.find(m);
        return it == msrs_.end() ? 0 : it->second;
    }
    // The check runs with EFLAGS loaded with 0: interrupts off, direction up.
    void expect_quiet_flags() const { EXPECT_EQ(eflags_ & (eflags_if | eflags_df), 0u); }

    processor p_;
    std::map<uint32_t, uint64_t> msrs_;
    uint32_t eflags_;
};

// Expected is 0 for fit and 1 for unfit. Accesses lists the whole MSR log in order; an empty list
// means that no MSR may be touched.
struct check_case {
    std::string name;
    processor cpu;
    uint32_t expected;
    std::vector<msr_access> accesses;
};

// Found by GoogleTest through argument lookup; it shows the case name instead of the raw bytes of
// the struct.
void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

// Works on its own copy, so a case can change one property of a default in a single expression.
processor with(processor p, void (*change)(processor&)) {
    change(p);
    return p;
}

// Signature 0x6d0 is family 6, model 13, the first that gets the XD repair; 0x6c0 is model 12 and
// is left alone. Only the Intel register exists here, so touching the AMD one fails.
processor intel(uint32_t signature, uint64_t misc) {
    processor p;
    p.vendor = "GenuineIntel";
    p.signature = signature;
    p.msrs = {{msr_misc, misc}};
    return p;
}

// leaf1_edx is what the silicon has; the fake hides the SSE bits on top of that while bit 15 of
// hwcr is set.
processor amd_with_hwcr(uint64_t hwcr, uint32_t leaf1_edx = all_leaf1_edx) {
    processor p;
    p.msrs = {{msr_hwcr, hwcr}};
    p.leaf1_edx = leaf1_edx;
    return p;
}

// The AMD register is present but clear, so an unwanted access appears as a log mismatch and not
// as a missing MSR.
processor lacking_leaf1_bit(int bit, const char* vendor = "AuthenticAMD") {
    processor p;
    p.vendor = vendor;
    p.leaf1_edx &= ~(1u << bit);
    p.msrs = {{msr_hwcr, 0}};
    return p;
}

constexpr uint64_t misc_other = 0x850089;  // bits that must survive the repair
constexpr uint64_t hwcr_other = 0x1000010;

// Names become test names, so they must be unique and use only letters, digits and underscores. In
// amd_without_sse2_unfit_after_one_repair, the first look finds both SSE bits hidden and the write
// clears bit 15; the second finds SSE but not SSE2 and gives up, hence one read and one write.
std::vector<check_case> cases() {
    std::vector<check_case> c = {
        {"fit_amd", processor{}, 0, {}},
        {"no_cpuid", with(processor{}, [](processor& p) { p.has_cpuid = false; }), 1, {}},
        // Leaf limits: exactly the leaves the check reads are enough.
        {"highest_leaf_0", with(processor{}, [](processor& p) { p.max_leaf = 0; }), 1, {}},
        {"highest_leaf_1", with(processor{}, [](processor& p) { p.max_leaf = 1; }), 0, {}},
        {"no_extended_leaf", with(processor{}, [](processor& p) { p.max_ext_leaf = 0x80000000; }), 1, {}},
        {"highest_extended_leaf_80000001",
         with(processor{}, [](processor& p) { p.max_ext_leaf = 0x80000001; }), 0, {}},
        {"extended_range_absent", with(processor{}, [](processor& p) { p.max_ext_leaf = 0x0000000d; }), 1, {}},
        {"no_long_mode", with(processor{}, [](processor& p) { p.ext_edx &= ~(1u << 29); }), 1, {}},

        // IA32_MISC_ENABLE: XD hidden on family 6 from model 13 on, and later families.
        {"intel_6_13_repaired", intel(0x000006d0, misc_xd_off | misc_other), 0,
         {{'r', msr_misc, misc_xd_off | misc_other}, {'w', msr_misc, misc_other}}},
        {"intel_6_12_left", intel(0x000006c0, misc_xd_off | misc_other), 0, {}},
        {"intel_6_ext_model_repaired", intel(0x000106a5, misc_xd_off), 0,
         {{'r', msr_misc, misc_xd_off}, {'w', msr_misc, 0}}},
        {"intel_15_repaired", intel(0x00000f41, misc_xd_off | misc_other), 0,
         {{'r', msr_misc, misc_xd_off | misc_other}, {'w', msr_misc, misc_other}}},
        {"intel_ext_family_repaired", intel(0x00100f00, misc_xd_off), 0,
         {{'r', msr_misc, misc_xd_off}, {'w', msr_misc, 0}}},
        {"intel_bit_clear_not_written", intel(0x000006d0, misc_other), 0, {{'r', msr_misc, misc_other}}},
        {"intel_family_5_untouched", intel(0x00000543, misc_xd_off), 0, {}},

        // AMD can switch SSE off; one repair, then a second look.
        {"amd_sse_switched_off_repaired", amd_with_hwcr(hwcr_sse_off | hwcr_other), 0,
         {{'r', msr_hwcr, hwcr_sse_off | hwcr_other}, {'w', msr_hwcr, hwcr_other}}},
        {"amd_without_sse2_unfit_after_one_repair",
         amd_with_hwcr(hwcr_sse_off, all_leaf1_edx & ~(1u << 26)), 1,
         {{'r', msr_hwcr, hwcr_sse_off}, {'w', msr_hwcr, 0}}},
        {"other_vendor_without_sse2", with(lacking_leaf1_bit(26, "CentaurHauls"),
                                           [](processor& p) { p.msrs.clear(); }), 1, {}},
        {"intel_without_sse", with(lacking_leaf1_bit(25, "GenuineIntel"),
                                   [](processor& p) { p.signature = 0x543; p.msrs.clear(); }), 1, {}},
    };
    // Each required bit of leaf 1 other than SSE/SSE2: FPU, PSE, MSR, PAE, CX8, CMOV, FXSR.
    for (int bit : {0, 3, 5, 6, 8, 15, 24}) {
        // The empty log also fixes the order: these bits are tested before the SSE repair, so the
        // AMD register stays untouched. Bits 25 and 26 are not in the list because their loss does
        // trigger that repair.
        c.push_back({"missing_leaf1_bit_" + std::to_string(bit), lacking_leaf1_bit(bit), 1, {}});
    }
    return c;
}

class cpu_check : public ::testing::TestWithParam<check_case> {};

TEST_P(cpu_check, result_and_msr_accesses) {
    const check_case& c = GetParam();
    // IF and DF are set on entry, so the fake's flag test passes only if the check clears them
    // before its first CPUID or MSR access.
    const uint32_t entry_flags = 0x00040246 | eflags_if | eflags_df;  // AC, IF, DF, ZF, PF
    fake_cpu cpu(c.cpu, entry_flags);
    EXPECT_EQ(boot::cpu::check_cpu_requirements(cpu), c.expected);
    EXPECT_EQ(cpu.log, c.accesses);
    EXPECT_EQ(cpu.eflags(), entry_flags) << "EFLAGS not given back";
}

// The table is built when the tests are registered, and each case runs as a test of its own.
INSTANTIATE_TEST_SUITE_P(table, cpu_check, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Pins the header's constants to literals. Vendor words are little-endian in EBX, EDX, ECX order:
// 'G' is 0x47 and sits in the lowest byte of 0x756e6547.
TEST(cpu_requirements, words_spell_the_required_features) {
    EXPECT_EQ(boot::cpu::required_words[0], 0x07008169u);
    EXPECT_EQ(boot::cpu::required_words[1], 0x20000000u);
    for (int i = 2; i < boot::cpu::feature_word_count; ++i) EXPECT_EQ(boot::cpu::required_words[i], 0u) << i;
    EXPECT_TRUE(boot::cpu::same_vendor(boot::cpu::vendor_intel,
                                       {0x756e6547, 0x49656e69, 0x6c65746e}));  // "Genu" "ineI" "ntel"
}

}  // namespace
