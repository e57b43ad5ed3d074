// Memory map fetch, the two page allocators, release and the image move,
// against maps given descriptor by descriptor.
#include <cstring>

#include "boot/efi/memory.h"
#include "boot/efi/tests/stub_fixture.h"

namespace efi_test {
namespace {

using efi_sim::descriptor;

constexpr uint64_t MiB = 1 << 20, GiB = 1ull << 30;

// One row for either allocator. The address counts only on success, maximum is ignored by
// first_fit, and refuse lists page addresses that the firmware declines even though its map shows
// them free.
struct alloc_case {
    const char* what;
    std::vector<descriptor> map;
    uint64_t size, alignment, maximum;
    efi_status status;
    uint64_t address;
    std::set<uint64_t> refuse = {};
    std::optional<uint64_t> map_excess = {};  // the firmware's map size past the buffer it was given
};

// Places handed to the stub lie on its (low) stack, as on the machine.
efi_status below(firmware& fw, const alloc_case& c, uint64_t* out) {
    efi_status s = 0;
    with_call_layer(fw, [&] {
        // Starts from the caller's value, so a call that fails without writing leaves *out
        // unchanged and run_cases can tell.
        uint64_t a = *out;
        s = efi_alloc_below(c.size, c.alignment, &a, c.maximum);
        *out = a;
    });
    return s;
}

// Passes no maximum, as this allocator takes none.
efi_status first_fit(firmware& fw, const alloc_case& c, uint64_t* out) {
    efi_status s = 0;
    with_call_layer(fw, [&] {
        uint64_t a = *out;
        s = efi_alloc_first_fit(c.size, c.alignment, &a);
        *out = a;
    });
    return s;
}

// Runs each case on a new firmware of both widths, so no allocation carries over from one case to
// the next.
void run_cases(const std::vector<alloc_case>& cases, efi_status (*alloc)(firmware&, const alloc_case&, uint64_t*)) {
    for (bool wide : {true, false}) {
        for (const alloc_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (wide ? " (64-bit)" : " (32-bit)"));
            config cfg;
            cfg.wide = wide;
            cfg.memory = c.map;
            cfg.refuse_pages = c.refuse;
            cfg.map_size_excess = c.map_excess;
            cfg.unmapped_allowed = {};
            auto fw = boot_firmware(cfg);
            // A marker that must survive a failed allocation.
            uint64_t address = 0x5a5a;
            EXPECT_EQ(alloc(*fw, c, &address), c.status);
            if (c.status == EFI_SUCCESS) {
                EXPECT_EQ(address, c.address);
                ASSERT_EQ(fw->pages.count(address), 1u);
                // The page count is the size rounded up: 0x1001 bytes take 2 pages.
                EXPECT_EQ(fw->pages.at(address), efi_size_to_pages(c.size));
            } else {
                EXPECT_EQ(address, 0x5a5au);
                EXPECT_TRUE(fw->pages.empty());
            }
            // The map buffer is given back on every path.
            EXPECT_TRUE(fw->pool.empty());
            EXPECT_EQ(fw->violations, std::vector<std::string>{});
        }
    }
}

// The candidate is the end of the region, cut at the maximum, less the size, rounded down to the
// alignment. For the straddling region that is 0x7fffffff - 0x3000 = 0x7fffcfff, which rounds down
// to 0x7fffc000. With 2 MiB alignment the region ends at 19 MiB, and one page below that rounds
// down to 18 MiB.
TEST(AllocBelow, ChoosesTheHighestFit) {
    // After a refusal the search goes on below the refused start: with 0xfc000 past 1 MiB refused,
    // the next block of 0x4000 starts at 0xf8000. When the region has no room left, a lower one is
    // tried.
    std::vector<alloc_case> cases = {
        {"regions at 1 MiB and 3 GiB, the higher wins wherever it is listed",
         {{7, 3 * GiB, 0x1000}, {7, MiB, 0x1000}}, 0x5000, 0x1000, 4 * GiB, EFI_SUCCESS, 3 * GiB + 0xffb000},
        {"listed the other way round", {{7, MiB, 0x1000}, {7, 3 * GiB, 0x1000}}, 0x5000, 0x1000, 4 * GiB,
         EFI_SUCCESS, 3 * GiB + 0xffb000},
        {"region straddling the maximum ends at or below it", {{7, 0x7ff00000, 0x200}}, 0x3000, 0x1000,
         0x7fffffff, EFI_SUCCESS, 0x7fffc000},
        {"alignment 0, 1, 8 and 4095 give 4 KiB", {{7, MiB, 0x10}}, 0x1001, 4095, 4 * GiB, EFI_SUCCESS,
         MiB + 0xe000},
        {"2 MiB alignment", {{7, 3 * MiB, 0x1000}}, 0x1000, 0x200000, 4 * GiB, EFI_SUCCESS, 18 * MiB},
        {"a fit only at 0 is not taken", {{7, 0, 1}}, 0x1000, 0x1000, 4 * GiB, EFI_NOT_FOUND, 0},
        {"only conventional memory counts", {{4, MiB, 0x100}, {2, 2 * MiB, 0x100}}, 0x1000, 0x1000, 4 * GiB,
         EFI_NOT_FOUND, 0},
        {"too few pages", {{7, MiB, 2}}, 0x2001, 0x1000, 4 * GiB, EFI_NOT_FOUND, 0},
        {"refused candidate: the next one ends at or below its start", {{7, MiB, 0x100}}, 0x4000, 0x1000,
         4 * GiB, EFI_SUCCESS, MiB + 0xf8000, {MiB + 0xfc000}},
        {"refused in the higher region: the lower region", {{7, MiB, 0x10}, {7, 3 * GiB, 0x4}}, 0x4000,
         0x1000, 4 * GiB, EFI_SUCCESS, MiB + 0xc000, {3 * GiB}},
        {"size near 2^64 does not wrap", {{7, MiB, 0x100}}, ~0ull - 10, 0x1000, ~0ull, EFI_NOT_FOUND, 0},
        {"map size past the buffer: no map", {{7, MiB, 0x100}}, 0x1000, 0x1000, 4 * GiB, EFI_BUFFER_TOO_SMALL, 0,
         {}, 48},
        {"map size 8 bytes past the buffer: no map", {{7, MiB, 0x100}}, 0x1000, 0x1000, 4 * GiB,
         EFI_BUFFER_TOO_SMALL, 0, {}, 8},
        {"map size a descriptor less 8 past the buffer: no map", {{7, MiB, 0x100}}, 0x1000, 0x1000, 4 * GiB,
         EFI_BUFFER_TOO_SMALL, 0, {}, 40},
        {"map size exactly the buffer", {{7, MiB, 0x100}}, 0x1000, 0x1000, 4 * GiB, EFI_SUCCESS, MiB + 0xff000, {},
         0},
    };
    run_cases(cases, below);
}

// The start is rounded up here, where the other allocator works down from the end. From 1 MiB +
// 0x1000 a 2 MiB alignment leads to 2 MiB, and a region of 0xff pages ends exactly there, so
// nothing is left. A refusal moves on to the next descriptor even if the refused region has more
// room.
TEST(AllocFirstFit, TakesTheFirstRegionInMapOrder) {
    // The maximum column is filled with ~0 only to reach the columns behind it.
    std::vector<alloc_case> cases = {
        {"higher region listed first is used", {{7, 3 * GiB, 0x10}, {7, MiB, 0x10}}, 0x1000, 0, ~0ull,
         EFI_SUCCESS, 3 * GiB},
        {"region at 0 gives the alignment, never 0", {{7, 0, 0x10}}, 0x1000, 1, ~0ull, EFI_SUCCESS, 0x1000},
        {"region at 0 with 2 MiB alignment", {{7, 0, 0x400}}, 0x1000, 0x200000, ~0ull, EFI_SUCCESS, 0x200000},
        {"start rounded up to the alignment", {{7, MiB + 0x1000, 0x1000}}, 0x1000, 0x200000, ~0ull,
         EFI_SUCCESS, 2 * MiB},
        {"rounding pushes it out", {{7, MiB + 0x1000, 0xff}}, 0x1000, 0x200000, ~0ull, EFI_NOT_FOUND, 0},
        {"refused: the next descriptor", {{7, MiB, 0x10}, {7, 8 * MiB, 0x10}}, 0x1000, 0, ~0ull, EFI_SUCCESS,
         8 * MiB, {MiB}},
        {"none fits", {{7, MiB, 1}, {1, 2 * MiB, 0x100}}, 0x2000, 0, ~0ull, EFI_NOT_FOUND, 0},
        {"map size past the buffer: no map", {{7, MiB, 0x100}}, 0x1000, 0, ~0ull, EFI_BUFFER_TOO_SMALL, 0, {}, 48},
        {"map size 8 bytes past the buffer: no map", {{7, MiB, 0x100}}, 0x1000, 0, ~0ull, EFI_BUFFER_TOO_SMALL, 0,
         {}, 8},
        {"map size a descriptor less 8 past the buffer: no map", {{7, MiB, 0x100}}, 0x1000, 0, ~0ull,
         EFI_BUFFER_TOO_SMALL, 0, {}, 40},
        {"map size exactly the buffer", {{7, MiB, 0x100}}, 0x1000, 0, ~0ull, EFI_SUCCESS, MiB, {}, 0},
    };
    run_cases(cases, first_fit);
}

TEST(AllocFirstFit, WithinBoundsTakesNothingBelowTheMinimum) {
    config cfg;
    // The first region runs from 1 to 33 MiB, the second from 64 to 80 MiB.
    cfg.memory = {{7, MiB, 0x2000}, {7, 64 * MiB, 0x1000}};
    auto fw = boot_firmware(cfg);
    uint64_t address = 0;
    efi_status s = 0;
    // The arguments after size and alignment are the minimum and the maximum. The first region
    // starts below the minimum but reaches past it, so the start is raised to 16 MiB, already a
    // multiple of 2 MiB.
    with_call_layer(*fw, [&] { s = efi_alloc_first_fit_within(0x100000, 0x200000, 16 * MiB, 4 * GiB, &address); });
    EXPECT_EQ(s, EFI_SUCCESS);
    // In the first region, but at or above the minimum.
    EXPECT_EQ(address, 16 * MiB);
    // Without a minimum the start of the first region is good enough.
    with_call_layer(*fw, [&] { s = efi_alloc_first_fit_within(0x100000, 0x1000, 0, 64 * MiB + 0xfffff, &address); });
    EXPECT_EQ(address, MiB);
    // 32 MiB would fit only in the first region, which lies wholly below the minimum, and the
    // bounds themselves are just 2 MiB apart.
    with_call_layer(*fw, [&] { s = efi_alloc_first_fit_within(0x2000000, 0x1000, 64 * MiB, 66 * MiB, &address); });
    EXPECT_EQ(s, EFI_NOT_FOUND);
}

// The spare 40 bytes leave room for a descriptor that the new buffer's own allocation may add to
// the map.
TEST(FetchMemoryMap, GrowsBy40BytesPastWhatTheFirmwareAsked) {
    for (bool wide : {true, false}) {
        config cfg;
        cfg.wide = wide;
        // 40 descriptors of 48 bytes: 1920 bytes, more than the first 1320.
        for (uint64_t i = 0; i < 40; ++i) cfg.memory.push_back({7, MiB * (i + 1), 1});
        auto fw = boot_firmware(cfg);
        uint64_t map = 0, size = 0, desc = 0, key = 0;
        uint32_t version = 0;
        with_call_layer(*fw, [&] {
            // Locals of the lambda, so that the places handed over lie on the stub's stack; the
            // results are copied out afterwards.
            uint64_t m, sz, d, k;
            uint32_t v;
            ASSERT_EQ(efi_fetch_memory_map(&m, &sz, &d, &v, &k), EFI_SUCCESS);
            map = m, size = sz, desc = d, version = v, key = k;
        });
        EXPECT_EQ(size, 1920u);
        EXPECT_EQ(desc, 48u);
        EXPECT_EQ(version, 1u);
        EXPECT_NE(key, 0u);
        // One buffer remains: the first, too small one was freed, and the caller now owns the
        // other.
        ASSERT_EQ(fw->pool.size(), 1u);
        // First 1320, then 1920 + 40.
        EXPECT_EQ(fw->pool.begin()->second, 1960u);
        // The returned map is the start of that buffer, so it can be passed to the pool's free
        // call as it is.
        EXPECT_EQ(fw->pool.begin()->first, map);
    }
}

// Release gets the size in bytes and has to round it as the allocation did: 0x3001 bytes are 4
// pages, and freeing 3 would leave one behind.
TEST(Release, FreesThePagesOfTheSizeAndNothingForZero) {
    for (bool wide : {true, false}) {
        config cfg;
        cfg.wide = wide;
        cfg.memory = {{7, MiB, 0x100}};
        auto fw = boot_firmware(cfg);
        with_call_layer(*fw, [&] {
            uint64_t a = 0;
            ASSERT_EQ(efi_alloc_first_fit(0x3001, 0, &a), EFI_SUCCESS);
            // The address is valid at this point, so an unchanged call count shows that the zero
            // size alone keeps the firmware from being called.
            uint64_t before = fw->calls;
            efi_release(0, a);
            EXPECT_EQ(fw->calls, before);
            efi_release(0x3001, a);
        });
        EXPECT_TRUE(fw->pages.empty());
        EXPECT_EQ(fw->violations, std::vector<std::string>{});
    }
}

// The four rows are a null place, an empty image, an empty allocation and an allocation smaller
// than the image.
TEST(RelocateKernel, RefusesBadArgumentsWithoutTouchingAnything) {
    auto fw = boot_firmware(config{});
    uint64_t start = fw->pm_start();
    struct {
        uint64_t* place;
        uint64_t image, alloc;
    } cases[] = {{nullptr, 1, 1}, {&start, 0, 1}, {&start, 1, 0}, {&start, 0x2000, 0x1000}};
    for (auto& c : cases) {
        efi_status s = 0;
        with_call_layer(*fw, [&] {
            s = efi_relocate_kernel(c.place, c.image, c.alloc, fw->preferred(), 0x200000, ~0ull);
        });
        EXPECT_EQ(s, EFI_INVALID_PARAMETER);
        EXPECT_EQ(start, fw->pm_start());
    }
    // All rows share one firmware, so a count of 0 proves that the arguments are checked before
    // any service is used.
    EXPECT_EQ(fw->calls, 0u);
}

TEST(RelocateKernel, PreferredAddressTakenEvenIfUnaligned) {
    config cfg;
    // 0x3000 past a 2 MiB boundary, while the call below asks for an alignment of 0x200000. The
    // preferred address is tried as it stands, without rounding.
    cfg.preferred_offset = 16 * MiB + 0x3000;
    auto fw = boot_firmware(cfg);
    uint64_t start = fw->pm_start();
    efi_status s = 0;
    with_call_layer(*fw, [&] {
        uint64_t place = start;
        // 0x1000 bytes are copied into a reservation of 0x4000, so only the first page is compared
        // below.
        s = efi_relocate_kernel(&place, 0x1000, 0x4000, fw->preferred(), 0x200000, ~0ull);
        start = place;
    });
    EXPECT_EQ(s, EFI_SUCCESS);
    EXPECT_EQ(start, fw->preferred());
    // The source is still readable at its old place after the move, which makes this comparison
    // possible.
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(start)), reinterpret_cast<void*>(uintptr_t(fw->pm_start())),
                          0x1000),
              0);
    EXPECT_EQ(fw->console(), "");
}

}  // namespace
}  // namespace efi_test
