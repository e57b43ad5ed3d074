// Option ROMs as pci_rom_image records.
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

// Runs main on simulated firmware that has PCI devices and inspects the setup_data list it leaves
// in the boot parameters. The first test pairs a device whose ROM cannot be used with a good one,
// so the bad one must be skipped, with at most one message, without failing the boot. The second
// expects an empty list when there are no PCI handles. Both call main directly on the loader's
// block, with no build step before it.
TEST(OptionRoms, DevicesWithoutUsableRomsGetNoRecord) {
    struct {
        const char* what;
        void (*make)(pci_device&);
        const char* message;
    } cases[] = {
        {"RomSize 0", [](pci_device& d) { d.rom.clear(); }, ""},
        {"null RomImage", [](pci_device& d) { d.null_rom = true; }, ""},
        {"HandleProtocol fails", [](pci_device& d) { d.handle_protocol_fails = true; }, ""},
        {"Attributes fails", [](pci_device& d) { d.attributes_fails = true; }, ""},
        {"GetLocation fails", [](pci_device& d) { d.location_fails = true; }, ""},
        {"vendor unreadable", [](pci_device& d) { d.vendor_fails = true; }, "Failed to read rom->vendor\n"},
        {"device unreadable", [](pci_device& d) { d.devid_fails = true; }, "Failed to read rom->devid\n"},
        // RomSize + 64 does not fit 32 bits.
        {"RomSize too large", [](pci_device& d) { d.rom_size_override = 0xffffffc1ull; }, ""},
    };
    for (bool wide : {true, false}) {
        for (auto& c : cases) {
            config cfg;
            cfg.wide = wide;
            cfg.image_at_preferred = true;
            pci_device bad, good;
            bad.rom = {1, 2, 3, 4};
            // Runs after the ROM bytes are set, so a case can clear them again.
            c.make(bad);
            good.rom = {9, 9};
            cfg.pci = {bad, good};
            auto fw = boot_firmware(cfg);
            boot::boot_params* bp = fw->loader_block();
            uint64_t result = run_main(*fw, bp);
            ASSERT_NE(result, 0u) << c.what;
            EXPECT_EQ(fw->console(), c.message) << c.what;
            // Only the good device's record; the walk went on.
            uint64_t r = bp->hdr.setup_data_head;
            // Asserted, not expected, because the next lines dereference this address.
            ASSERT_NE(r, 0u) << c.what;
            // 50 is the good ROM's 2 bytes plus 48 more; with the bad ROM's 4 bytes the same sum
            // would be 52.
            EXPECT_EQ(reinterpret_cast<boot::setup_data*>(uintptr_t(r))->setup_data_length, 50u) << c.what;
            EXPECT_EQ(reinterpret_cast<boot::setup_data*>(uintptr_t(r))->setup_data_next, 0u) << c.what;
            EXPECT_EQ(invariants(*fw, "main", result, bp), "") << c.what;
        }
    }
}

TEST(OptionRoms, NoPciHandleMeansNoRecordAndNoMessage) {
    config c;
    c.image_at_preferred = true;
    c.no_pci = true;
    c.pci.resize(1);
    // The device does carry a ROM, so the empty list below comes from no_pci and not from a lack
    // of ROMs.
    c.pci[0].rom = {1};
    auto fw = boot_firmware(c);
    boot::boot_params* bp = fw->loader_block();
    ASSERT_NE(run_main(*fw, bp), 0u);
    EXPECT_EQ(bp->hdr.setup_data_head, 0u);
    EXPECT_EQ(fw->console(), "");
}

}  // namespace
}  // namespace efi_test
