// The block of the PE path.
#include <sys/mman.h>

#include <cstring>

#include "boot/efi/tests/stub_fixture.h"

namespace efi_test {
namespace {

// With no load options there is neither a command line text nor an initrd, so whatever is set in
// the block comes from the image's setup header or is a fixed value of the stub.
TEST(BuildBootParams, BlockFromTheSetupHeader) {
    config cfg;
    cfg.has_load_options = false;
    auto fw = boot_firmware(cfg);
    uint64_t block = run_build(*fw);
    ASSERT_NE(block, 0u) << fw->console();
    auto* bp = block_at(block);
    auto* raw = reinterpret_cast<const uint8_t*>(bp);
    auto* image = reinterpret_cast<const uint8_t*>(uintptr_t(fw->image_base()));
    EXPECT_EQ(bp->hdr.loader_type, 0x21);
    EXPECT_EQ(bp->hdr.video_request, 0xffff);
    EXPECT_EQ(bp->hdr.boot_signature, 0xaa55);
    EXPECT_EQ(bp->hdr.root_readonly, 1);
    // This field and the others between 0x1f1 and 0x1ff fall between the ranges of the byte loops
    // below, so they are checked by value only.
    EXPECT_EQ(bp->hdr.setup_sector_count, 0);
    EXPECT_EQ(bp->hdr.kernel_size_paras, 0u);
    EXPECT_EQ(bp->hdr.entry32_address, 0x100000u);
    EXPECT_EQ(bp->hdr.preferred_address, fw->preferred());
    // Bytes 0x200-0x3ff as in the image, except loader type and command line.
    for (int i = 0x200; i < 0x400; ++i)
        if (i != 0x210 && (i < 0x228 || i >= 0x22c)) ASSERT_EQ(raw[i], image[i]) << std::hex << i;
    // The gap 0xc8 to 0xcb is the high half of the command line address; its low half is the gap
    // at 0x228. The high halves of the initrd address and size are not exempt and must be zero.
    for (int i = 0; i < 0x1f1; ++i)
        if (i < 0xc8 || i >= 0xcc) ASSERT_EQ(raw[i], 0) << std::hex << i;
    // 0x4000 bytes are the 4 pages of 4 KiB that the block must own according to the page check
    // below.
    for (int i = 0x400; i < 0x4000; ++i) ASSERT_EQ(raw[i], 0) << std::hex << i;
    // Even without load options the block must point to a readable, empty string.
    EXPECT_EQ(*reinterpret_cast<const char*>(uintptr_t(cmdline_of(bp))), 0);
    EXPECT_EQ(initrd_of(bp), 0u);
    EXPECT_EQ(bp->hdr.initrd_size, 0u);
    EXPECT_EQ(bp->initrd_size_high, 0u);
    EXPECT_EQ(fw->pages.at(block), 4u);
    EXPECT_EQ(invariants(*fw, "build", block, bp), "");
}

// The console text is compared whole, so it also fixes the order and number of attempts. 0x1f and
// 0x1d differ only in bit 1, which permits the second attempt above the limit. A missing file is
// reported twice because each attempt opens it again.
TEST(BuildBootParams, InitrdAboveTheLimitOnlyWithTheCapability) {
    struct {
        const char* what;
        uint16_t capabilities;
        bool file_exists;
        bool ok;
        std::string console;
    } cases[] = {
        {"room only above the limit, may go higher", 0x1f, true, true,
         "EFI stub: ERROR: Failed to alloc highmem for files\nTrying to load files to higher address\n"},
        {"room only above the limit, may not", 0x1d, true, false,
         "EFI stub: ERROR: Failed to alloc highmem for files\n"},
        {"file missing: both attempts fail", 0x1f, false, false,
         "Failed to open file: r.img\nTrying to load files to higher address\nFailed to open file: r.img\n"},
    };
    for (auto& c : cases) {
        config cfg;
        cfg.entry_capabilities = c.capabilities;
        // A limit below all free memory of the arena.
        cfg.initrd_address_max = 0x100000;
        cfg.load_options = u"initrd=r.img";
        if (c.file_exists) cfg.files = {{u"r.img", std::vector<uint8_t>(70000, 0x3c)}};
        auto fw = boot_firmware(cfg);
        uint64_t block = run_build(*fw);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fw->console(), c.console);
        // Checked before the split on success, so a refused build is also held to returning its
        // pool and pages.
        EXPECT_EQ(invariants(*fw, "build", block, block ? block_at(block) : nullptr), "");
        if (!c.ok) {
            EXPECT_EQ(block, 0u);
            continue;
        }
        ASSERT_NE(block, 0u);
        auto* bp = block_at(block);
        EXPECT_EQ(bp->hdr.initrd_size, 70000u);
        uint64_t initrd = initrd_of(bp);
        // An address above the limit shows that the second attempt placed the file.
        EXPECT_GT(initrd, 0x100000u);
        EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(initrd)), std::vector<uint8_t>(70000, 0x3c).data(), 70000),
                  0);
    }
}

TEST(BuildBootParams, InitrdAbove4GiBKeepsItsHighHalf) {
    // 64-bit firmware with free memory only above 4 GiB for the initrd:
    // the high halves carry the address.
    config cfg;
    cfg.load_options = u"initrd=r.img";
    cfg.files = {{u"r.img", std::vector<uint8_t>(5000, 1)}};
    cfg.initrd_address_max = 0x100000;
    auto fw = boot_firmware(cfg);
    // Memory above 4 GiB, really backed.
    void* high = mmap(reinterpret_cast<void*>(0x7d0000000000ull), 0x100000, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    // The address passed to mmap is only a hint, so later checks derive from the address really
    // returned. At the hinted place the high half would be 0x7d00.
    uint64_t h = uint64_t(uintptr_t(high));
    // Type 7 is free conventional memory, and 0x100 pages of 4 KiB match the 0x100000 bytes
    // mapped. The region must join the map before the build runs.
    fw->add_memory({7, h, 0x100});
    uint64_t block = run_build(*fw);
    ASSERT_NE(block, 0u) << fw->console();
    auto* bp = block_at(block);
    EXPECT_EQ(fw->console(), "EFI stub: ERROR: Failed to alloc highmem for files\nTrying to load files to higher address\n");
    // Only the high half is compared, as the place within the region is the allocator's choice.
    EXPECT_EQ(initrd_of(bp) >> 32, h >> 32);
    EXPECT_EQ(bp->initrd_address_high, uint32_t(h >> 32));
    munmap(high, 0x100000);
}

TEST(BuildBootParams, CommandLineAbove4GiBIsUsedAndGivenBackByItsFullAddress) {
    // First fit puts the block and the line in the first region of the map,
    // which lies above 4 GiB.
    void* high = mmap(reinterpret_cast<void*>(0x7c0000000000ull), 0x100000, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    uint64_t h = uint64_t(uintptr_t(high));
    // The pass without the file fails after the line was placed high, so its release is tested;
    // freeing by the low half alone would leave the pages live.
    for (bool file_exists : {true, false}) {
        config cfg;
        cfg.load_options = u"initrd=r.img quiet";
        if (file_exists) cfg.files = {{u"r.img", std::vector<uint8_t>(3000, 7)}};
        auto fw = boot_firmware(cfg);
        // Inserted at the front, because a first fit would otherwise take arena memory below 4
        // GiB.
        fw->insert_memory_first({7, h, 0x100});
        uint64_t block = run_build(*fw);
        EXPECT_EQ(invariants(*fw, "build", block, block ? block_at(block) : nullptr), "") << file_exists;
        if (!file_exists) {
            EXPECT_EQ(block, 0u);
            continue;
        }
        ASSERT_NE(block, 0u) << fw->console();
        auto* bp = block_at(block);
        EXPECT_EQ(bp->cmdline_address_high, uint32_t(h >> 32));
        EXPECT_EQ(bp->hdr.initrd_size, 3000u);
        // The initrd option stays in the line handed to the kernel, now as 8-bit text.
        EXPECT_STREQ(reinterpret_cast<const char*>(uintptr_t(cmdline_of(bp))), "initrd=r.img quiet");
    }
    munmap(high, 0x100000);
}

TEST(BuildBootParams, FailuresGiveEverythingBack) {
    struct {
        const char* what;
        // Changes the config before the firmware is built from it, since the firmware holds its
        // copy as const. The one case leaves a single region of 0x800 pages at the arena base with
        // type 4, boot services data, so no page allocation finds free memory.
        void (*make)(config&);
        std::string console;
    } cases[] = {
        {"no memory at all", [](config& c) { c.memory_relative = true; c.memory = {{4, 0, 0x800}}; },
         "Failed to alloc lowmem for boot params\n"},
    };
    for (auto& c : cases) {
        config cfg;
        c.make(cfg);
        auto fw = boot_firmware(cfg);
        EXPECT_EQ(run_build(*fw), 0u) << c.what;
        EXPECT_EQ(fw->console(), c.console) << c.what;
        // With a null block nothing may stay allocated on the stub's behalf.
        EXPECT_EQ(invariants(*fw, "build", 0, nullptr), "") << c.what;
    }
}

}  // namespace
}  // namespace efi_test
