// efi_main end to end against the simulated firmware: the block it hands
// over, the move of the image, the exit from boot services, the E820 table,
// option ROMs and the failure paths.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "boot/efi/main_flow.h"
#include "boot/efi/tests/stub_fixture.h"

namespace efi_test {
namespace {

using efi_sim::descriptor;
using efi_sim::pci_device;

uint32_t e820_of(uint32_t t) {
    static const uint32_t table[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    return table[t];
}

// The E820 ranges that a firmware map must give: contiguous descriptors of
// one E820 type merged, unknown types left out.
std::vector<boot::e820_range> expected_ranges(const std::vector<descriptor>& map) {
    std::vector<boot::e820_range> out;
    for (const descriptor& d : map) {
        if (d.type > 14) continue;
        uint32_t t = e820_of(d.type);
        if (!out.empty() && out.back().type == t && out.back().base + out.back().length == d.start) {
            out.back().length += d.pages * 4096;
            continue;
        }
        out.push_back({d.start, d.pages * 4096, t});
    }
    return out;
}

std::vector<boot::e820_range> ranges_of(const boot::boot_params* bp) {
    std::vector<boot::e820_range> out(bp->e820_table, bp->e820_table + bp->e820_count);
    for (uint64_t r = bp->hdr.setup_data_head; r; r = reinterpret_cast<const boot::setup_data*>(uintptr_t(r))->setup_data_next) {
        auto* h = reinterpret_cast<const boot::setup_data*>(uintptr_t(r));
        if (h->setup_data_type != boot::setup_data_e820_extension) continue;
        auto* e = reinterpret_cast<const boot::e820_range*>(uintptr_t(r + 16));
        out.insert(out.end(), e, e + h->setup_data_length / 20);
    }
    return out;
}

void expect_same_ranges(const std::vector<boot::e820_range>& got, const std::vector<boot::e820_range>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].base, want[i].base) << i;
        EXPECT_EQ(got[i].length, want[i].length) << i;
        EXPECT_EQ(got[i].type, want[i].type) << i;
    }
}

void expect_handed_over(const firmware& fw, const boot::boot_params* bp) {
    EXPECT_TRUE(fw.exited);
    EXPECT_EQ(std::memcmp(&bp->efi.efi_signature, fw.cfg.wide ? "EL64" : "EL32", 4), 0);
    EXPECT_EQ(bp->efi.efi_systab_low, uint32_t(fw.system_table()));
    EXPECT_EQ(bp->efi.efi_systab_high, 0u);
    EXPECT_EQ(bp->efi.efi_desc_size, fw.cfg.desc_size);
    EXPECT_EQ(bp->efi.efi_desc_version, fw.cfg.desc_version);
    EXPECT_EQ(bp->efi.efi_map_high, 0u);
    EXPECT_EQ(bp->efi.efi_map_size, fw.map().size() * fw.cfg.desc_size);
    EXPECT_EQ(bp->alt_mem_kib, 32768u);
    // The map handed over is the firmware's final one.
    auto* map = reinterpret_cast<const uint8_t*>(uintptr_t(bp->efi.efi_map_low));
    auto final_map = fw.map();
    for (size_t i = 0; i < final_map.size(); ++i) {
        uint32_t type;
        uint64_t start;
        std::memcpy(&type, map + i * fw.cfg.desc_size, 4);
        std::memcpy(&start, map + i * fw.cfg.desc_size + 8, 8);
        EXPECT_EQ(type, final_map[i].type) << i;
        EXPECT_EQ(start, final_map[i].start) << i;
    }
    expect_same_ranges(ranges_of(bp), expected_ranges(final_map));
    // Interrupts off and efi_gdt loaded: flat code, flat data, TSS.
    EXPECT_TRUE(efi_fake_cpu::interrupts_disabled);
    EXPECT_EQ(efi_fake_cpu::gdt_limit, 0x7ff);
    ASSERT_NE(efi_fake_cpu::gdt_base, 0u);
    auto* gdt = reinterpret_cast<const uint64_t*>(uintptr_t(efi_fake_cpu::gdt_base));
    EXPECT_EQ(gdt[0], 0u);
    EXPECT_EQ(gdt[1], 0u);
    EXPECT_EQ(gdt[2], 0x00cf9a000000ffffull);
    EXPECT_EQ(gdt[3], 0x00cf92000000ffffull);
    EXPECT_EQ(gdt[4], 0x0080890000000000ull);
    for (int i = 5; i < 256; ++i) ASSERT_EQ(gdt[i], 0u) << i;
}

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
            ASSERT_NE(r, 0u) << c.what;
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
    c.pci[0].rom = {1};
    auto fw = boot_firmware(c);
    boot::boot_params* bp = fw->loader_block();
    ASSERT_NE(run_main(*fw, bp), 0u);
    EXPECT_EQ(bp->hdr.setup_data_head, 0u);
    EXPECT_EQ(fw->console(), "");
}

// `n` RAM descriptors that never touch, far from the arena.
std::vector<descriptor> scattered(int n) {
    std::vector<descriptor> m;
    for (int i = 0; i < n; ++i) m.push_back({4, 0x200000000000ull + uint64_t(i) * 0x10000, 1});
    return m;
}

TEST(ExitBoot, MapsOfMoreThan128RangesGoToTheExtensionBehindTheRoms) {
    for (bool wide : {true, false}) {
        for (int extra : {125, 126, 140}) {
            config c;
            c.wide = wide;
            c.image_at_preferred = true;
            c.pci.resize(1);
            c.pci[0].rom = {7, 7, 7};
            c.extra_memory = scattered(extra);
            auto fw = boot_firmware(c);
            boot::boot_params* bp = fw->loader_block();
            uint64_t result = run_main(*fw, bp);
            ASSERT_NE(result, 0u) << extra << fw->console();
            expect_handed_over(*fw, bp);
            size_t n = expected_ranges(fw->map()).size();
            EXPECT_EQ(bp->e820_count, n > 128 ? 128 : n) << extra;
            // ROM record first, then the extension only when it is used.
            uint64_t rom = bp->hdr.setup_data_head;
            ASSERT_NE(rom, 0u);
            uint64_t ext = reinterpret_cast<boot::setup_data*>(uintptr_t(rom))->setup_data_next;
            if (n > 128) {
                ASSERT_NE(ext, 0u) << extra;
                auto* h = reinterpret_cast<boot::setup_data*>(uintptr_t(ext));
                EXPECT_EQ(h->setup_data_type, 1u);
                EXPECT_EQ(h->setup_data_length, (n - 128) * 20);
                EXPECT_EQ(h->setup_data_next, 0u);
            } else {
                EXPECT_EQ(ext, 0u) << extra;
            }
            EXPECT_EQ(invariants(*fw, "main", result, bp), "") << extra;
        }
    }
}

TEST(ExitBoot, MapThatGrowsWithEveryAllocationStillFits) {
    config c;
    c.image_at_preferred = true;
    c.extra_memory = scattered(120);
    // Each pool allocation adds a descriptor of the size the fetch adds room for.
    c.desc_size = 40;
    c.descriptors_per_pool = 1;
    auto fw = boot_firmware(c);
    boot::boot_params* bp = fw->loader_block();
    uint64_t result = run_main(*fw, bp);
    ASSERT_NE(result, 0u) << fw->console();
    expect_handed_over(*fw, bp);
    EXPECT_EQ(invariants(*fw, "main", result, bp), "");
}

TEST(ExitBoot, RefusedOnceRetriesWithTheNewKeyInTheSameBuffer) {
    for (bool wide : {true, false}) {
        config c;
        c.wide = wide;
        c.image_at_preferred = true;
        c.exit_refusals = 1;
        auto fw = boot_firmware(c);
        boot::boot_params* bp = fw->loader_block();
        uint64_t result = run_main(*fw, bp);
        ASSERT_NE(result, 0u) << fw->console();
        EXPECT_EQ(fw->console(), "");
        expect_handed_over(*fw, bp);
        // No pool service between the refusal and the second attempt (the
        // simulator records a violation for any).
        EXPECT_EQ(invariants(*fw, "main", result, bp), "");
    }
}

TEST(ExitBoot, RefusedTwiceFails) {
    config c;
    c.image_at_preferred = true;
    c.exit_refusals = 2;
    auto fw = boot_firmware(c);
    boot::boot_params* bp = fw->loader_block();
    EXPECT_EQ(run_main(*fw, bp), 0u);
    EXPECT_EQ(fw->console(), "exit_boot() failed!\nefi_main() failed!\n");
    EXPECT_FALSE(fw->exited);
    EXPECT_FALSE(efi_fake_cpu::interrupts_disabled);
    EXPECT_EQ(invariants(*fw, "main", 0, bp), "");
}

TEST(ExitBoot, UnusableDescriptorSizeFailsBeforeTheMapIsUsed) {
    for (uint64_t size : {0ull, 8ull, 39ull}) {
        config c;
        c.image_at_preferred = true;
        c.report_desc_size = true;
        c.reported_desc_size = size;
        auto fw = boot_firmware(c);
        boot::boot_params* bp = fw->loader_block();
        // The allocators see no usable descriptor either: the GDT fails first.
        EXPECT_EQ(run_main(*fw, bp), 0u) << size;
        EXPECT_EQ(fw->console(), "Failed to alloc mem for gdt\nefi_main() failed!\n") << size;
        EXPECT_FALSE(fw->exited);
    }
}

TEST(ExitBoot, UnusableDescriptorSizeOnlyAtTheEnd) {
    // The allocators get a good map; the last fetch a stride of 16.
    config c;
    c.image_at_preferred = true;
    auto fw = boot_firmware(c);
    boot::boot_params* bp = fw->loader_block();
    bool left = true;
    efi_extension ext{};
    efi_status s = 0;
    with_call_layer(*fw, [&] {
        const_cast<config&>(fw->cfg).report_desc_size = true;
        const_cast<config&>(fw->cfg).reported_desc_size = 16;
        s = exit_boot(bp, fw->record.ImageHandle, true, &ext, &left);
    });
    EXPECT_NE(s, EFI_SUCCESS);
    EXPECT_FALSE(left);
    EXPECT_FALSE(fw->exited);
    EXPECT_TRUE(fw->pool.empty());
}

TEST(Conversion, MergesOnlyContiguousRangesOfOneType) {
    struct {
        const char* what;
        std::vector<descriptor> map;
        std::vector<boot::e820_range> want;
    } cases[] = {
        {"conventional then boot code", {{7, 0, 16}, {3, 0x10000, 16}}, {{0, 0x20000, 1}}},
        {"RAM, reserved, RAM", {{7, 0, 1}, {0, 0x1000, 1}, {1, 0x2000, 1}},
         {{0, 0x1000, 1}, {0x1000, 0x1000, 2}, {0x2000, 0x1000, 1}}},
        {"gap", {{7, 0, 1}, {7, 0x2000, 1}}, {{0, 0x1000, 1}, {0x2000, 0x1000, 1}}},
        {"unknown type in between still merges", {{7, 0, 1}, {15, 0x1000, 1}, {2, 0x1000, 2}},
         {{0, 0x3000, 1}}},
        {"OEM and loader types", {{0x70000000, 0, 1}, {0x80000000, 0x1000, 1}}, {}},
        {"every type", {{0, 0, 1}, {5, 0x1000, 1}, {8, 0x2000, 1}, {9, 0x3000, 1}, {10, 0x4000, 1},
                        {11, 0x5000, 1}, {14, 0x6000, 1}},
         {{0, 0x2000, 2}, {0x2000, 0x1000, 5}, {0x3000, 0x1000, 3}, {0x4000, 0x1000, 4}, {0x5000, 0x1000, 2},
          {0x6000, 0x1000, 7}}},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> map(c.map.size() * 48);
        for (size_t i = 0; i < c.map.size(); ++i) {
            std::memcpy(&map[i * 48], &c.map[i].type, 4);
            std::memcpy(&map[i * 48 + 8], &c.map[i].start, 8);
            std::memcpy(&map[i * 48 + 0x18], &c.map[i].pages, 8);
        }
        boot::boot_params bp{};
        uint64_t address = uint64_t(uintptr_t(map.data()));
        bp.efi.efi_map_low = uint32_t(address);
        bp.efi.efi_map_high = uint32_t(address >> 32);
        bp.efi.efi_desc_size = 48;
        bp.efi.efi_map_size = uint32_t(map.size());
        efi_extension ext{};
        ASSERT_EQ(efi_convert_memory_map(&bp, &ext), EFI_SUCCESS) << c.what;
        SCOPED_TRACE(c.what);
        expect_same_ranges(ranges_of(&bp), c.want);
    }
}

TEST(Conversion, ExtensionTooSmallFails) {
    std::vector<uint8_t> map(130 * 40);
    for (uint64_t i = 0; i < 130; ++i) {
        uint32_t t = 7;
        uint64_t start = i * 0x2000, pages = 1;
        std::memcpy(&map[i * 40], &t, 4);
        std::memcpy(&map[i * 40 + 8], &start, 8);
        std::memcpy(&map[i * 40 + 0x18], &pages, 8);
    }
    boot::boot_params bp{};
    bp.efi.efi_map_low = uint32_t(uintptr_t(map.data()));
    bp.efi.efi_map_high = uint32_t(uint64_t(uintptr_t(map.data())) >> 32);
    bp.efi.efi_desc_size = 40;
    bp.efi.efi_map_size = uint32_t(map.size());
    std::vector<uint8_t> room(16 + 20);
    efi_extension none{}, one{uint64_t(uintptr_t(room.data())), room.size()};
    EXPECT_NE(efi_convert_memory_map(&bp, &none), EFI_SUCCESS);
    EXPECT_NE(efi_convert_memory_map(&bp, &one), EFI_SUCCESS);
    std::vector<uint8_t> enough(16 + 40);
    efi_extension two{uint64_t(uintptr_t(enough.data())), enough.size()};
    EXPECT_EQ(efi_convert_memory_map(&bp, &two), EFI_SUCCESS);
    EXPECT_EQ(bp.e820_count, 128);
}

TEST(Relocation, BusyPreferredAddressTakesAnAlignedAreaAboveIt) {
    config c;
    // Firmware data at the preferred address; free memory below and above.
    c.memory_relative = true;
    c.memory = {{4, 0, 0x800}, {1, 0x800000, 0x100}, {7, 0x900000, 0x700}, {4, 0x1000000, 0x100},
                {7, 0x1100000, 0x4f00}};
    auto fw = boot_firmware(c);
    pe_result r = run_pe(*fw);
    ASSERT_NE(r.booted, 0u) << fw->console();
    // The first 2 MiB boundary above the busy range, not the free memory below.
    EXPECT_EQ(r.block->hdr.entry32_address, uint32_t(fw->arena() + 0x1200000));
    EXPECT_EQ(pe_invariants(*fw, r), "");
}

TEST(Relocation, NoRoomAtOrAbovePreferredFailsRatherThanGoingBelow) {
    config c;
    // Free memory below the preferred address, and at it only a region too
    // small for the image.
    uint64_t preferred = c.preferred_offset;
    c.memory_relative = true;
    c.memory = {{4, 0, 0x800}, {1, 0x800000, 0x100}, {7, 0x900000, (preferred - 0x900000) / 4096},
                {7, preferred, 0x20}};
    auto fw = boot_firmware(c);
    pe_result r = run_pe(*fw);
    ASSERT_NE(r.built, 0u) << fw->console();
    EXPECT_EQ(r.booted, 0u);
    EXPECT_EQ(fw->console(),
              "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n"
              "efi_relocate_kernel() failed!\nefi_main() failed!\n");
    EXPECT_EQ(pe_invariants(*fw, r), "");
}

TEST(Relocation, ImageAbove4GiBMovesBelow) {
    config c;
    auto fw = boot_firmware(c);
    // A copy of the program far above 4 GiB.
    void* high = mmap(reinterpret_cast<void*>(0x7e0000000000ull), 0x10000, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    ASSERT_GE(uint64_t(uintptr_t(high)), 1ull << 32);
    std::memcpy(high, reinterpret_cast<void*>(uintptr_t(fw->pm_start())), c.loaded_size);
    efi_fake_cpu::image_start = uint64_t(uintptr_t(high));
    boot::boot_params* bp = fw->loader_block();
    bp->hdr.entry32_address = uint32_t(uint64_t(uintptr_t(high)));
    uint64_t result = run_main(*fw, bp);
    ASSERT_NE(result, 0u) << fw->console();
    EXPECT_EQ(bp->hdr.entry32_address, uint32_t(fw->preferred()));
    EXPECT_EQ(bp->hdr.preferred_address, uint64_t(uintptr_t(high)));
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(fw->preferred())), high, c.loaded_size), 0);
    munmap(high, 0x10000);
    EXPECT_EQ(invariants(*fw, "main", result, bp), "");
}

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
