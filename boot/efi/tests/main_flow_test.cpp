// efi_main end to end against the simulated firmware: the block it hands
// over on the PE and hand-over paths, and the early failures.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "boot/efi/main_flow.h"
#include "boot/efi/tests/handover_checks.h"
#include "boot/efi/tests/stub_fixture.h"

namespace efi_test {
namespace {

using efi_sim::descriptor;
using efi_sim::pci_device;

TEST(PeBoot, BlockFromTheImageThenHandOver) {
    config c;
    c.load_options = u"console=ttyS0 quiet";
    auto fw = boot_firmware(c);
    pe_result r = run_pe(*fw);
    ASSERT_NE(r.built, 0u) << fw->console();
    ASSERT_EQ(r.booted, r.built) << fw->console();
    EXPECT_EQ(fw->console(), "");
    expect_handed_over(*fw, r.block);
    EXPECT_EQ(pe_invariants(*fw, r), "");
    const char* line = reinterpret_cast<const char*>(uintptr_t(cmdline_of(r.block)));
    EXPECT_STREQ(line, "console=ttyS0 quiet");
}

TEST(PeBoot, ImageMovesToThePreferredAddressCopyingOnlyWhatWasLoaded) {
    config c;
    // The loaded part ends on a page boundary followed by a page that faults:
    // a copy of image_memory_size bytes would run into it.
    c.loaded_size = 0xc000 - 0x3e00;
    c.image_memory_size = 0x80000;
    auto fw = boot_firmware(c);
    uint64_t end = fw->pm_start() + c.loaded_size;
    ASSERT_EQ(end % 4096, 0u);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(uintptr_t(end)), 4096, PROT_NONE), 0);
    pe_result r = run_pe(*fw);
    mprotect(reinterpret_cast<void*>(uintptr_t(end)), 4096, PROT_READ | PROT_WRITE);
    ASSERT_NE(r.booted, 0u) << fw->console();
    EXPECT_EQ(r.block->hdr.entry32_address, uint32_t(fw->preferred()));
    EXPECT_EQ(r.block->hdr.preferred_address, fw->pm_start());
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(fw->preferred())),
                          reinterpret_cast<void*>(uintptr_t(fw->pm_start())), c.loaded_size),
              0);
    ASSERT_EQ(fw->pages.count(fw->preferred()), 1u);
    EXPECT_EQ(fw->pages.at(fw->preferred()), 0x80u);
    EXPECT_EQ(pe_invariants(*fw, r), "");
}

class Handover : public ::testing::TestWithParam<bool> {};

TEST_P(Handover, ImageAtItsPreferredAddressStaysAndTheLoadersRecordStaysFirst) {
    config c;
    c.wide = GetParam();
    c.image_at_preferred = true;
    pci_device a, b;
    a.rom = {0x55, 0xaa, 1, 2, 3};
    a.bus = 1;
    a.device = 2;
    a.function = 3;
    a.segment = 0;
    b.rom.assign(700, 0x42);
    b.vendor = 0x8086;
    b.devid = 0x100e;
    c.pci = {a, b};
    auto fw = boot_firmware(c);
    boot::boot_params* bp = fw->loader_block();
    // A record the loader brought.
    auto* own = reinterpret_cast<boot::setup_data*>(uintptr_t(fw->arena() + 0x80000));
    own->setup_data_next = 0;
    own->setup_data_type = 0x7;
    own->setup_data_length = 0;
    bp->hdr.setup_data_head = uint64_t(uintptr_t(own));
    uint64_t preferred = bp->hdr.preferred_address;

    uint64_t result = run_main(*fw, bp);
    ASSERT_EQ(result, uint64_t(uintptr_t(bp))) << fw->console();
    EXPECT_EQ(fw->console(), "");
    EXPECT_EQ(bp->hdr.preferred_address, preferred);
    EXPECT_EQ(bp->hdr.entry32_address, uint32_t(fw->pm_start()));
    expect_handed_over(*fw, bp);

    // The chain: the loader's record, then one record per ROM in handle order.
    std::vector<uint64_t> chain;
    for (uint64_t r = bp->hdr.setup_data_head; r; r = reinterpret_cast<boot::setup_data*>(uintptr_t(r))->setup_data_next)
        chain.push_back(r);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], uint64_t(uintptr_t(own)));
    for (int i = 0; i < 2; ++i) {
        const pci_device& d = c.pci[i];
        auto* rec = reinterpret_cast<const uint8_t*>(uintptr_t(chain[i + 1]));
        auto u16 = [&](int off) { uint16_t v; std::memcpy(&v, rec + off, 2); return v; };
        auto u32 = [&](int off) { uint32_t v; std::memcpy(&v, rec + off, 4); return v; };
        auto u64 = [&](int off) { uint64_t v; std::memcpy(&v, rec + off, 8); return v; };
        EXPECT_EQ(u32(8), 3u);
        EXPECT_EQ(u32(12), d.rom.size() + 48);
        EXPECT_EQ(u16(0x10), d.vendor);
        EXPECT_EQ(u16(0x12), d.devid);
        EXPECT_EQ(u64(0x18), d.rom.size());
        // Whole 64-bit values: 32-bit firmware writes only the low halves.
        EXPECT_EQ(u64(0x20), d.segment);
        EXPECT_EQ(u64(0x28), d.bus);
        EXPECT_EQ(u64(0x30), d.device);
        EXPECT_EQ(u64(0x38), d.function);
        EXPECT_EQ(std::memcmp(rec + 0x40, d.rom.data(), d.rom.size()), 0);
    }
    EXPECT_EQ(invariants(*fw, "main", result, bp), "");
}

INSTANTIATE_TEST_SUITE_P(Widths, Handover, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "firmware64" : "firmware32"; });

TEST(MainFailures, GdtAllocations) {
    struct {
        uint64_t fail_call;  // counted from the start of efi_main on a ROM-less, GOP-less firmware
        const char* console;
    } cases[] = {
        // 1: GOP probe, 2: UGA probe, 3: PCI probe, 4: AllocatePool for the register
        {4, "Failed to alloc mem for gdt structure\nefi_main() failed!\n"},
        // 5: AllocatePool for the map of first fit
        {5, "Failed to alloc mem for gdt\nefi_main() failed!\n"},
    };
    for (auto& c : cases) {
        config cfg;
        cfg.image_at_preferred = true;
        cfg.fail_call = c.fail_call;
        auto fw = boot_firmware(cfg);
        boot::boot_params* bp = fw->loader_block();
        EXPECT_EQ(run_main(*fw, bp), 0u);
        EXPECT_EQ(fw->console(), c.console);
        EXPECT_EQ(invariants(*fw, "main", 0, bp), "");
    }
}

}  // namespace
}  // namespace efi_test
