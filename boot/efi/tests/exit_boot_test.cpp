// The exit from boot services and the memory map as E820 ranges.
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

// `n` RAM descriptors that never touch, far from the arena.
std::vector<descriptor> scattered(int n) {
    // Type 4 counts as RAM in E820 terms. Each entry is one 4 KiB page and the next starts 0x10000
    // later, so the gap of 0xf000 bytes keeps neighbours from merging, and n descriptors add
    // exactly n ranges.
    std::vector<descriptor> m;
    for (int i = 0; i < n; ++i) m.push_back({4, 0x200000000000ull + uint64_t(i) * 0x10000, 1});
    return m;
}

// The three counts are chosen around the 128 entries that the block's own table holds. The number
// of ranges also depends on what the firmware's own memory and allocations add, so the test
// derives it from the map instead of fixing it per case.
TEST(ExitBoot, MapsOfMoreThan128RangesGoToTheExtensionBehindTheRoms) {
    for (bool wide : {true, false}) {
        for (int extra : {125, 126, 140}) {
            config c;
            c.wide = wide;
            c.image_at_preferred = true;
            c.pci.resize(1);
            // A ROM gives the chain a record before exit_boot adds its own, so the order of the
            // two can be checked.
            c.pci[0].rom = {7, 7, 7};
            c.extra_memory = scattered(extra);
            auto fw = boot_firmware(c);
            boot::boot_params* bp = fw->loader_block();
            uint64_t result = run_main(*fw, bp);
            ASSERT_NE(result, 0u) << extra << fw->console();
            expect_handed_over(*fw, bp);
            // Read after the run, because allocations made on the way can change the map.
            size_t n = expected_ranges(fw->map()).size();
            EXPECT_EQ(bp->e820_count, n > 128 ? 128 : n) << extra;
            // ROM record first, then the extension only when it is used.
            uint64_t rom = bp->hdr.setup_data_head;
            // Stops here on a null head, since the next line dereferences it.
            ASSERT_NE(rom, 0u);
            uint64_t ext = reinterpret_cast<boot::setup_data*>(uintptr_t(rom))->setup_data_next;
            if (n > 128) {
                ASSERT_NE(ext, 0u) << extra;
                auto* h = reinterpret_cast<boot::setup_data*>(uintptr_t(ext));
                EXPECT_EQ(h->setup_data_type, 1u);
                // A packed range takes 20 bytes: 8 for the base, 8 for the length, 4 for the type.
                // With 130 ranges, two spill over and the payload is 40 bytes.
                EXPECT_EQ(h->setup_data_length, (n - 128) * 20);
                EXPECT_EQ(h->setup_data_next, 0u);
            } else {
                EXPECT_EQ(ext, 0u) << extra;
            }
            EXPECT_EQ(invariants(*fw, "main", result, bp), "") << extra;
        }
    }
}

// The buffer that receives the map is itself a pool allocation, so the map is larger when it is
// read than when its size was asked. 120 descriptors of 40 bytes are 4800 bytes, well past the
// 1320 of a first fetch, so the second, larger buffer is needed.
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

// A refused exit makes the key stale, so the map must be fetched again before the second try. No
// new buffer can be allocated at that point, and the old one has to hold a map that is up to two
// descriptors longer.
TEST(ExitBoot, RefusedOnceRetriesWithTheNewKeyInTheSameBuffer) {
    for (bool wide : {true, false}) {
        // The refusal may come with a map that grew: what is handed over is
        // the map of the second attempt.
        for (int added : {0, 2}) {
            config c;
            c.wide = wide;
            c.image_at_preferred = true;
            c.exit_refusals = 1;
            c.descriptors_per_refusal = added;
            auto fw = boot_firmware(c);
            size_t before = fw->map().size();
            boot::boot_params* bp = fw->loader_block();
            uint64_t result = run_main(*fw, bp);
            ASSERT_NE(result, 0u) << fw->console();
            EXPECT_EQ(fw->console(), "");
            // Only a lower bound, as the run's own allocations may add descriptors too. With 2
            // added, a block that still describes the first map fails in expect_handed_over, which
            // wants the size to be the final count times the stride.
            ASSERT_GE(fw->map().size(), before + added);
            expect_handed_over(*fw, bp);
            // No pool service between the refusal and the second attempt (the
            // simulator records a violation for any).
            EXPECT_EQ(invariants(*fw, "main", result, bp), "");
        }
    }
}

TEST(ExitBoot, SystemTableAndMapAbove4GiBKeepTheirUpperHalves) {
    config c;
    c.image_at_preferred = true;
    c.high_system_table_and_pool = true;
    auto fw = boot_firmware(c);
    // Checks the premise: with a table below 4 GiB the upper half would be 0 and a dropped half
    // would go unnoticed.
    ASSERT_NE(fw->system_table() >> 32, 0u);
    boot::boot_params* bp = fw->loader_block();
    uint64_t result = run_main(*fw, bp);
    ASSERT_NE(result, 0u) << fw->console();
    EXPECT_NE(bp->efi.efi_map_high, 0u);
    expect_handed_over(*fw, bp);
    EXPECT_EQ(invariants(*fw, "main", result, bp), "");
}

// One retry is the limit. The second refusal ends the run with result 0, the firmware still in
// charge and interrupts still enabled, and each of the two levels adds its own line to the
// console.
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

TEST(ExitBoot, RefusedOnceThenNoMapFailsWithoutFreeingAnything) {
    // After a refusal only GetMemoryMap and ExitBootServices may be called.
    config c;
    c.image_at_preferred = true;
    c.exit_refusals = 1;
    // The retry fails at GetMemoryMap instead of at the exit. The map buffer stays allocated on
    // this path, because freeing it would be a forbidden pool call.
    c.map_fails_after_refusal = true;
    auto fw = boot_firmware(c);
    boot::boot_params* bp = fw->loader_block();
    EXPECT_EQ(run_main(*fw, bp), 0u);
    EXPECT_EQ(fw->console(), "exit_boot() failed!\nefi_main() failed!\n");
    EXPECT_EQ(invariants(*fw, "main", 0, bp), "");
}

// A descriptor's fields take 40 bytes, so 39 is the largest stride that must be refused. With 0 a
// walk through the map would not advance at all.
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
    // Starts as true, so the check for false below proves that exit_boot wrote it.
    bool left = true;
    efi_extension ext{};
    efi_status s = 0;
    with_call_layer(*fw, [&] {
        // Switched on only after the firmware has been set up, so the fetch inside exit_boot is
        // the one that meets the bad stride.
        const_cast<config&>(fw->cfg).report_desc_size = true;
        const_cast<config&>(fw->cfg).reported_desc_size = 16;
        s = exit_boot(bp, fw->record.ImageHandle, true, &ext, &left);
    });
    EXPECT_NE(s, EFI_SUCCESS);
    EXPECT_FALSE(left);
    EXPECT_FALSE(fw->exited);
    // No exit was refused here, so pool calls are still allowed and the fetched map has to be
    // given back.
    EXPECT_TRUE(fw->pool.empty());
}

// Descriptors are written as type, start, pages and ranges as base, length, type. In the first
// case 16 pages from 0 end at 0x10000, where the boot code starts; both are RAM, so one range of
// 0x20000 results. A skipped type does not break a run: the RAM after type 15 starts where the
// first range ended and extends it to 0x3000.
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
        {"runtime data, I/O port space and PAL code are reserved, between RAM",
         {{7, 0, 1}, {6, 0x1000, 1}, {7, 0x2000, 1}, {12, 0x3000, 1}, {7, 0x4000, 1}, {13, 0x5000, 1}},
         {{0, 0x1000, 1}, {0x1000, 0x1000, 2}, {0x2000, 0x1000, 1}, {0x3000, 0x1000, 2}, {0x4000, 0x1000, 1},
          {0x5000, 0x1000, 2}}},
    };
    for (auto& c : cases) {
        // The stride of 48 is larger than the 40 bytes of fields, so a conversion that steps by
        // the size of the fields instead of efi_desc_size reads wrong entries.
        std::vector<uint8_t> map(c.map.size() * 48);
        for (size_t i = 0; i < c.map.size(); ++i) {
            std::memcpy(&map[i * 48], &c.map[i].type, 4);
            std::memcpy(&map[i * 48 + 8], &c.map[i].start, 8);
            std::memcpy(&map[i * 48 + 0x18], &c.map[i].pages, 8);
        }
        // Zeroed, so the setup_data chain is empty and ranges_of sees the table alone.
        boot::boot_params bp{};
        uint64_t address = uint64_t(uintptr_t(map.data()));
        bp.efi.efi_map_low = uint32_t(address);
        bp.efi.efi_map_high = uint32_t(address >> 32);
        bp.efi.efi_desc_size = 48;
        bp.efi.efi_map_size = uint32_t(map.size());
        // An empty extension will do, as no case comes near 128 ranges.
        efi_extension ext{};
        ASSERT_EQ(efi_convert_memory_map(&bp, &ext), EFI_SUCCESS) << c.what;
        // Names the case in failures reported from inside expect_same_ranges.
        SCOPED_TRACE(c.what);
        expect_same_ranges(ranges_of(&bp), c.want);
    }
}

TEST(Conversion, ExtensionTooSmallFails) {
    std::vector<uint8_t> map(130 * 40);
    for (uint64_t i = 0; i < 130; ++i) {
        uint32_t t = 7;
        // One page every 0x2000 leaves gaps, so the 130 descriptors stay 130 ranges, two more than
        // the table holds.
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
    // The extension needs a 16-byte header and 20 bytes per range, 56 bytes for two. This one has
    // 36 and is one range short.
    std::vector<uint8_t> room(16 + 20);
    efi_extension none{}, one{uint64_t(uintptr_t(room.data())), room.size()};
    EXPECT_NE(efi_convert_memory_map(&bp, &none), EFI_SUCCESS);
    EXPECT_NE(efi_convert_memory_map(&bp, &one), EFI_SUCCESS);
    std::vector<uint8_t> enough(16 + 40);
    efi_extension two{uint64_t(uintptr_t(enough.data())), enough.size()};
    // The same block is converted a third time, so the failed attempts must not have damaged the
    // map fields it is read from.
    EXPECT_EQ(efi_convert_memory_map(&bp, &two), EFI_SUCCESS);
    EXPECT_EQ(bp.e820_count, 128);
}

}  // namespace
}  // namespace efi_test
