// The setup's processor check over a simulated processor: levels, names,
// repairs and the exact messages.
#include <gtest/gtest.h>

#include "boot/setup/cpu_check.h"
#include "boot/setup/testing/fake_machine.h"

namespace {

using namespace boot::cpu;
using fake::m;

// Builds a processor from CPUID leaves, MSRs and unchangeable EFLAGS bits, runs
// check_cpu_requirements on it and compares the result, the screen text and the MSR writes.
// cpu_with resets the machine, so whatever else a test sets has to come after it. Two of the
// repair tests replace m.cpuid with a function that reads m.msrs, so that an MSR write changes the
// next CPUID answer.
constexpr uint32_t eflags_ac = 1u << 18;
constexpr uint32_t all_word0 = required_word0;
constexpr uint32_t pae = 1u << 6, cx8 = 1u << 8, sse = 1u << 25;

const char level_head[] = "This kernel requires an x86-64 CPU, but only detected an ";
const char feature_head[] = "This kernel requires the following features not present on the CPU:\r\n";

// The array reference of 13 admits only names of twelve letters and a NUL, which fill EBX, ECX and
// EDX of leaf 0. Leaves are written as EAX, EBX, ECX, EDX, so word0 lands in EDX of leaf 1 and
// word1 in EDX of leaf 0x80000001.
void cpu_with(const char (&vendor)[13], uint32_t signature, uint32_t word0, uint32_t word1, uint32_t max_leaf = 1) {
    fake::reset();
    vendor_id v = make_vendor_id(vendor);
    m.leaves[0] = {max_leaf, v.ebx, v.ecx, v.edx};
    m.leaves[1] = {signature, 0, 0, word0};
    m.leaves[0x80000000] = {0x80000008, 0, 0, 0};
    m.leaves[0x80000001] = {0, 0, 0, word1};
}

TEST(SetupCpuCheck, Fit) {
    cpu_with("GenuineIntel", 0x000206a7, all_word0, feature_lm);
    uint32_t flags = m.eflags;
    EXPECT_EQ(setup::check_cpu_requirements(), 0);
    EXPECT_EQ(m.screen, "");
    EXPECT_EQ(setup::cpu_probe.level, 64);
    // Signature 0x000206a7 has family 6, model 0xa and extended model 2, giving 2 * 16 + 0xa =
    // 0x2a.
    EXPECT_EQ(setup::cpu_probe.model, 0x2a);  // extended model for family 6
    EXPECT_EQ(memcmp(setup::cpu_probe.vendor_id, "GenuineIntel", 12), 0);
    // Looking for CPUID means toggling EFLAGS bits, which have to be put back.
    EXPECT_EQ(m.eflags, flags);
    EXPECT_TRUE(m.msr_writes.empty());
}

TEST(SetupCpuCheck, LevelMessages) {
    struct {
        const char* what;
        uint32_t fixed;       // EFLAGS bits the processor cannot change
        uint32_t signature;
        uint32_t max_leaf;
        const char* name;
    } cases[] = {
        {"no CPUID, AC changeable", eflags_id, 0, 1, "i486"},
        {"no CPUID, no AC", eflags_id | eflags_ac, 0, 1, "i386"},
        {"family 5", 0, 0x0543, 1, "i586"},
        {"family 6 without LM", 0, 0x0663, 1, "i686"},
        {"family 15 without LM", 0, 0x0f48, 1, "i686"},
        {"highest standard leaf 0", 0, 0x0663, 0, "i486"},
    };
    // Word 1 is passed as 0, so no row has long mode and the level comes from the rest. 0x0543
    // holds family 5; 0x0f48 holds family 15 but is still named i686. With highest leaf 0 the
    // signature in leaf 1 is out of reach, so 0x0663 gives i486.
    for (const auto& c : cases) {
        cpu_with("GenuineIntel", c.signature, all_word0, 0, c.max_leaf);
        m.eflags_fixed = c.fixed;
        EXPECT_EQ(setup::check_cpu_requirements(), -1) << c.what;
        EXPECT_EQ(m.screen, std::string(level_head) + c.name + " CPU.\r\n") << c.what;
    }
}

TEST(SetupCpuCheck, MissingFeaturesInWordAndBitOrder) {
    struct {
        const char* what;
        uint32_t word0;
        const char* names;
    } cases[] = {
        {"sse2 only", all_word0 & ~feature_sse2, "sse2 "},
        {"several", all_word0 & ~(sse | cx8 | pae), "pae cx8 sse "},
        {"no fpu", all_word0 & ~1u, "fpu "},
    };
    for (const auto& c : cases) {
        cpu_with("GenuineIntel", 0x0663, c.word0, feature_lm);
        // Names come out by rising bit number, each with a space after it: bits 6, 8 and 25 print
        // as pae, cx8, sse, whatever the order in the mask.
        EXPECT_EQ(setup::check_cpu_requirements(), -1) << c.what;
        EXPECT_EQ(m.screen, std::string(feature_head) + c.names + "\r\n") << c.what;
    }
}

TEST(SetupCpuCheck, AmdSseSwitchedBackOn) {
    cpu_with("AuthenticAMD", 0x0f48, 0, feature_lm);
    m.msrs[msr_amd_hwcr] = amd_hwcr_sse_disable | 0x10;
    // Leaf 1 is worked out at each query: the SSE bits are missing for as long as the disable bit
    // is set in the MSR.
    m.cpuid = [](uint32_t leaf) {
        cpuid_regs r = m.leaves[leaf];
        if (leaf == 1) r.edx = (m.msrs[msr_amd_hwcr] & amd_hwcr_sse_disable) ? all_word0 & ~required_word0_sse : all_word0;
        return r;
    };
    EXPECT_EQ(setup::check_cpu_requirements(), 0);
    // Only the disable bit goes; the unrelated 0x10 has to survive the rewrite.
    EXPECT_EQ(m.msrs[msr_amd_hwcr], 0x10u);
    EXPECT_EQ(m.screen, "");
}

TEST(SetupCpuCheck, CentaurCx8ByModel) {
    // Model 6 (family 6): the feature control register turns CX8 on.
    cpu_with("CentaurHauls", 0x0663, all_word0 & ~cx8, feature_lm);
    EXPECT_EQ(setup::check_cpu_requirements(), 0);
    EXPECT_EQ(m.msrs[0x1107], 0x82u);
    // Model 5: no repair.
    cpu_with("CentaurHauls", 0x0653, all_word0 & ~cx8, feature_lm);
    // Only the model digit differs from the first half, 5 in place of 6, so the model alone
    // decides whether a repair is tried.
    EXPECT_EQ(setup::check_cpu_requirements(), -1);
    EXPECT_EQ(m.screen, std::string(feature_head) + "cx8 \r\n");
    EXPECT_TRUE(m.msr_writes.empty());
}

TEST(SetupCpuCheck, TransmetaMaskOpenedForOneRead) {
    cpu_with("GenuineTMx86", 0x0543, 0, feature_lm);
    m.msrs[0x80860004] = 0x1234567800ff00ffull;
    m.cpuid = [](uint32_t leaf) {
        cpuid_regs r = m.leaves[leaf];
        // The low half of the MSR masks the feature word, so a plain read would miss the bits that
        // 0x00ff00ff hides.
        if (leaf == 1) r.edx = all_word0 & uint32_t(m.msrs[0x80860004]);
        return r;
    };
    EXPECT_EQ(setup::check_cpu_requirements(), 0);
    ASSERT_EQ(m.msr_writes.size(), 2u);
    // The low half is opened to all ones while the upper half keeps 0x12345678; the second write
    // puts the old value back.
    EXPECT_EQ(m.msr_writes[0].second, 0x12345678ffffffffull);
    EXPECT_EQ(m.msr_writes[1].second, 0x1234567800ff00ffull);
}

// The AMD repair is for SSE and SSE2 alone: with any other bit of word 0
// missing too, no MSR is touched and the bits are listed.
TEST(SetupCpuCheck, AmdRepairOnlyWhenSseAloneIsMissing) {
    struct {
        uint32_t word0;
        const char* names;
    } cases[] = {
        {all_word0 & ~(pae | feature_sse2), "pae sse2 "},
        {all_word0 & ~pae, "pae "},
    };
    for (const auto& c : cases) {
        cpu_with("AuthenticAMD", 0x0f48, c.word0, feature_lm);
        EXPECT_EQ(setup::check_cpu_requirements(), -1) << c.names;
        EXPECT_TRUE(m.msr_writes.empty()) << c.names;
        EXPECT_EQ(m.screen, std::string(feature_head) + c.names + "\r\n");
    }
}

TEST(SetupCpuCheck, TwoWordsMissingMeansNoRepair) {
    cpu_with("AuthenticAMD", 0x0f48, all_word0 & ~(pae | feature_sse2), 0);
    // Word 0 lacks two features and word 1 lacks long mode. SSE2 is among the missing, yet the AMD
    // repair is not tried, and the level message is printed without a feature list.
    EXPECT_EQ(setup::check_cpu_requirements(), -1);
    EXPECT_TRUE(m.msr_writes.empty());
    EXPECT_EQ(m.screen, std::string(level_head) + "i686 CPU.\r\n");
}

TEST(SetupCpuCheck, FpuProbeClearsEmAndTs) {
    cpu_with("GenuineIntel", 0, 0, 0, 0);
    m.eflags_fixed = eflags_id;  // no CPUID: only the probe can find the FPU
    m.cr0 = 0x1c;                // EM and TS set
    setup::check_cpu_requirements();
    // EM is bit 2 and TS bit 3, so 0x1c becomes 0x10. The FPU found by the probe then shows as bit
    // 0 of feature word 0.
    EXPECT_EQ(m.cr0, 0x10u);
    EXPECT_EQ(setup::cpu_probe.feature_words[0], 1u);
    cpu_with("GenuineIntel", 0, 0, 0, 0);
    m.eflags_fixed = eflags_id;
    m.fpu = false;
    setup::check_cpu_requirements();
    EXPECT_EQ(setup::cpu_probe.feature_words[0], 0u);
}

}  // namespace
