// The move of the image by efi_main.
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

// Firmware data at the preferred address; free memory below and above it.
const std::vector<descriptor> preferred_busy = {
    {4, 0, 0x800}, {1, 0x800000, 0x100}, {7, 0x900000, 0x700}, {4, 0x1000000, 0x100}, {7, 0x1100000, 0x4f00}};

TEST(Relocation, BusyPreferredAddressTakesAnAlignedAreaAboveIt) {
    config c;
    c.memory_relative = true;
    c.memory = preferred_busy;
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

TEST(Relocation, ImageAbove4GiBWithItsPreferredAddressBusyStillMovesBelow) {
    config c;
    c.memory_relative = true;
    c.memory = preferred_busy;
    auto fw = boot_firmware(c);
    void* high = mmap(reinterpret_cast<void*>(0x7e0000000000ull + fw->preferred()), 0x10000, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    std::memcpy(high, reinterpret_cast<void*>(uintptr_t(fw->pm_start())), c.loaded_size);
    // Free memory above 4 GiB, first in the map, room enough and aligned.
    const uint64_t room = 4 << 20;
    void* free_high = mmap(reinterpret_cast<void*>(0x7d0000000000ull), room, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(free_high, MAP_FAILED);
    fw->insert_memory_first({7, uint64_t(uintptr_t(free_high)), room / 4096});
    efi_fake_cpu::image_start = uint64_t(uintptr_t(high));
    boot::boot_params* bp = fw->loader_block();
    bp->hdr.entry32_address = uint32_t(uint64_t(uintptr_t(high)));
    uint64_t result = run_main(*fw, bp);
    ASSERT_NE(result, 0u) << fw->console();
    // The first 2 MiB boundary above the busy range, below 4 GiB.
    uint64_t moved = fw->arena() + 0x1200000;
    EXPECT_EQ(bp->hdr.entry32_address, uint32_t(moved));
    EXPECT_EQ(fw->pages.count(moved), 1u);
    EXPECT_EQ(bp->hdr.preferred_address, uint64_t(uintptr_t(high)));
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(moved)), high, c.loaded_size), 0);
    munmap(high, 0x10000);
    munmap(free_high, room);
    EXPECT_EQ(invariants(*fw, "main", result, bp), "");
}

TEST(Relocation, ImageAbove4GiBMovesBelow) {
    config c;
    auto fw = boot_firmware(c);
    // A copy of the program far above 4 GiB, whose low 32 bits are the
    // preferred address.
    void* high = mmap(reinterpret_cast<void*>(0x7e0000000000ull + fw->preferred()), 0x10000, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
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

TEST(Relocation, AreaIsTheImagesOwnSizeWhateverTheBlockSays) {
    // The head and the kernel use the image's own image_memory_size from the
    // new start, and the head moves the whole loaded part from there; a
    // loader's block may say less, or more.
    const uint64_t loaded = config{}.loaded_size;
    const struct {
        const char* what;
        uint32_t block_size;  // image_memory_size in the loader's block
        uint32_t own_size;    // the image's own, as built
        uint64_t pages;
    } cases[] = {
        {"block says 0", 0, 0x40000, 0x40},
        {"block says one page", 0x1000, 0x40000, 0x40},
        {"block says less than the loaded part", uint32_t(loaded - 8), 0x40000, 0x40},
        {"block says more: honoured", 0x60000, 0x40000, 0x60},
        {"own size below the loaded part: all of it", 0, 0x2000, loaded / 4096},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        config c;
        c.image_memory_size = k.own_size;
        auto fw = boot_firmware(c);
        boot::boot_params* bp = fw->loader_block();
        bp->hdr.image_memory_size = k.block_size;
        uint64_t result = run_main(*fw, bp);
        ASSERT_NE(result, 0u) << fw->console();
        ASSERT_EQ(bp->hdr.entry32_address, uint32_t(fw->preferred()));
        ASSERT_EQ(fw->pages.count(fw->preferred()), 1u);
        EXPECT_EQ(fw->pages.at(fw->preferred()), k.pages);
        EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(fw->preferred())),
                              reinterpret_cast<void*>(uintptr_t(fw->pm_start())), c.loaded_size),
                  0);
        EXPECT_EQ(invariants(*fw, "main", result, bp), "");
    }
}

}  // namespace
}  // namespace efi_test
