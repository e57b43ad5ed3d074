/*
 * Compares the boot block left by a run with the state the simulated firmware ended in. The
 * expected E820 ranges are computed from the firmware's descriptors, the actual ones are read back
 * from the block, and both meet as vectors in one element-wise comparison. The full check needs a
 * firmware that has already exited, and it also reads the shared state of efi_fake_cpu for
 * interrupts and the GDT.
 */
#include "boot/efi/tests/handover_checks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace efi_test {

using efi_sim::descriptor;
using efi_sim::firmware;

namespace {

// Indexed by EFI memory type. The table ends at 14, so the caller has to drop larger types first:
// 7 gives 1, 9 gives 3.
uint32_t e820_of(uint32_t t) {
    static const uint32_t table[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    return table[t];
}

}  // namespace

std::vector<boot::e820_range> expected_ranges(const std::vector<descriptor>& map) {
    std::vector<boot::e820_range> out;
    for (const descriptor& d : map) {
        // Skipping leaves out.back() as it was, so ranges on both sides of an unknown type can
        // still merge.
        if (d.type > 14) continue;
        uint32_t t = e820_of(d.type);
        // Looks only at the last range, so the result keeps map order and is not sorted.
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
        // ROM and loader records share this chain and are passed over.
        if (h->setup_data_type != boot::setup_data_e820_extension) continue;
        // The ranges follow the 16-byte record header directly, 20 bytes each.
        auto* e = reinterpret_cast<const boot::e820_range*>(uintptr_t(r + 16));
        out.insert(out.end(), e, e + h->setup_data_length / 20);
    }
    return out;
}

void expect_same_ranges(const std::vector<boot::e820_range>& got, const std::vector<boot::e820_range>& want) {
    // Ends only this helper on a mismatch; it keeps the loop from indexing past the shorter
    // vector.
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
    EXPECT_EQ(bp->efi.efi_systab_high, uint32_t(fw.system_table() >> 32));
    EXPECT_EQ(bp->efi.efi_desc_size, fw.cfg.desc_size);
    EXPECT_EQ(bp->efi.efi_desc_version, fw.cfg.desc_version);
    EXPECT_EQ(bp->efi.efi_map_size, fw.map().size() * fw.cfg.desc_size);
    EXPECT_EQ(bp->alt_mem_kib, 32768u);
    // The map handed over is the firmware's final one, in a buffer of the pool.
    uint64_t map_address = uint64_t(bp->efi.efi_map_high) << 32 | bp->efi.efi_map_low;
    // The address must be the start of a live pool buffer before it is dereferenced below.
    ASSERT_EQ(fw.pool.count(map_address), 1u) << std::hex << map_address;
    auto* map = reinterpret_cast<const uint8_t*>(uintptr_t(map_address));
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
    // 256 entries of 8 bytes, less one.
    EXPECT_EQ(efi_fake_cpu::gdt_limit, 0x7ff);
    ASSERT_NE(efi_fake_cpu::gdt_base, 0u);
    auto* gdt = reinterpret_cast<const uint64_t*>(uintptr_t(efi_fake_cpu::gdt_base));
    EXPECT_EQ(gdt[0], 0u);
    EXPECT_EQ(gdt[1], 0u);
    EXPECT_EQ(gdt[2], 0x00cf9a000000ffffull);
    EXPECT_EQ(gdt[3], 0x00cf92000000ffffull);
    EXPECT_EQ(gdt[4], 0x0080890000000000ull);
    // The unused entries must be zero as well, so the table has to be cleared and not just written
    // in part.
    for (int i = 5; i < 256; ++i) ASSERT_EQ(gdt[i], 0u) << i;
}

}  // namespace efi_test
