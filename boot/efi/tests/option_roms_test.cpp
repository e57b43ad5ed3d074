// Option ROMs as pci_rom_image records.
#include <sys/mman.h>

#include <cstring>
#include <string>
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

// A firmware of the given width whose PCI devices carry these ROMs, the image
// at its preferred address.
config with_roms(bool wide, std::vector<std::vector<uint8_t>> roms) {
    config cfg;
    cfg.wide = wide;
    cfg.image_at_preferred = true;
    cfg.pci.resize(roms.size());
    for (size_t i = 0; i < roms.size(); ++i) cfg.pci[i].rom = roms[i];
    return cfg;
}

TEST(OptionRoms, LoaderChainWithoutATailGetsNoRecordsAndTheBootGoesOn) {
    // Each row: the loader's records by their next record (-1: none).
    struct {
        const char* what;
        std::vector<int> next;
        bool has_tail;
    } cases[] = {
        {"three records, properly ended", {1, 2, -1}, true},
        {"a record that names itself", {0}, false},
        {"the last names the first", {1, 0}, false},
        {"a loop behind the first record", {1, 2, 1}, false},
    };
    for (bool wide : {true, false}) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (wide ? " (64-bit)" : " (32-bit)"));
            config cfg = with_roms(wide, {{1, 2, 3}});
            // More than 128 ranges: the extension wants a place in the chain too.
            for (uint64_t i = 0; i < 140; ++i) cfg.extra_memory.push_back({4, 0x200000000000ull + i * 0x10000, 1});
            auto fw = boot_firmware(cfg);
            boot::boot_params* bp = fw->loader_block();
            std::vector<boot::setup_data*> own;
            for (size_t i = 0; i < c.next.size(); ++i)
                own.push_back(reinterpret_cast<boot::setup_data*>(uintptr_t(fw->arena() + 0x80000 + i * 0x100)));
            for (size_t i = 0; i < own.size(); ++i) {
                own[i]->setup_data_next = c.next[i] < 0 ? 0 : uint64_t(uintptr_t(own[c.next[i]]));
                own[i]->setup_data_type = 0x7;
                own[i]->setup_data_length = 0;
            }
            bp->hdr.setup_data_head = uint64_t(uintptr_t(own[0]));

            uint64_t result = run_main(*fw, bp);
            ASSERT_NE(result, 0u) << fw->console();
            EXPECT_EQ(fw->console(), "");
            EXPECT_EQ(bp->hdr.setup_data_head, uint64_t(uintptr_t(own[0])));
            if (c.has_tail) {
                // The ROM, then the extension, behind the loader's last record.
                uint64_t rom = own.back()->setup_data_next;
                ASSERT_NE(rom, 0u);
                auto* ext = reinterpret_cast<boot::setup_data*>(
                    uintptr_t(reinterpret_cast<boot::setup_data*>(uintptr_t(rom))->setup_data_next));
                ASSERT_NE(ext, nullptr);
                EXPECT_EQ(ext->setup_data_type, boot::setup_data_e820_extension);
                EXPECT_EQ(ext->setup_data_next, 0u);
            } else {
                // The loader's chain as it came; the table's 128 ranges only.
                for (size_t i = 0; i < own.size(); ++i)
                    EXPECT_EQ(own[i]->setup_data_next, uint64_t(uintptr_t(own[c.next[i]]))) << i;
                EXPECT_EQ(bp->e820_count, 128);
            }
            EXPECT_EQ(invariants(*fw, "main", result, bp), "");
        }
    }
}

TEST(OptionRoms, HandleListIsReadOnlyAsFarAsItWasFilled) {
    // Longer than its buffer: a handle read past the buffer reaches
    // HandleProtocol, a violation. Shorter than the size query asked room
    // for: the last device's handle is stale, and would get a record if read.
    const struct {
        const char* what;
        int handles_more;  // reported beyond what was written, in handles
        int records;
    } cases[] = {
        {"list longer than its buffer", 1, 2},
        {"list shorter than asked: the stale device gets no record", -1, 1},
    };
    for (bool wide : {true, false})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (wide ? ", 64-bit" : ", 32-bit"));
            config cfg = with_roms(wide, {{1, 2, 3}, {4, 5}});
            cfg.handle_size_excess = c.handles_more * (wide ? 8 : 4);
            auto fw = boot_firmware(cfg);
            boot::boot_params* bp = fw->loader_block();
            uint64_t result = run_main(*fw, bp);
            ASSERT_NE(result, 0u) << fw->console();
            int records = 0;
            for (uint64_t r = bp->hdr.setup_data_head; r && records < 10;
                 r = reinterpret_cast<boot::setup_data*>(uintptr_t(r))->setup_data_next)
                ++records;
            EXPECT_EQ(records, c.records);
            EXPECT_EQ(invariants(*fw, "main", result, bp), "");
        }
}

}  // namespace
}  // namespace efi_test
