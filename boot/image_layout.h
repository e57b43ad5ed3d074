// Fixed facts of the image layout that several programs need: entry offsets,
// the kernel's link base, the sizes of the head's working areas, and the
// placement arithmetic (output and target address) that the head performs.
#pragma once

#include <stdint.h>

namespace boot {

// Entries, as offsets from the start of the protected-mode part.
constexpr uint32_t entry_start32 = 0x000;
constexpr uint32_t entry_efi_handover32 = 0x190;
constexpr uint32_t entry_start64 = 0x200;
constexpr uint32_t entry_efi_image = 0x210;
constexpr uint32_t entry_efi_handover64 = 0x390;

// The kernel is linked to run at 16 MiB; segment destinations are relative to it.
constexpr uint64_t kernel_link_base = 0x1000000;
constexpr uint64_t kernel_alignment = 0x200000;
// The kernel's own limit on its load address (2^46).
constexpr uint64_t kernel_address_limit = 1ull << 46;

// The head's zero-initialised area and page tables.
constexpr uint32_t decompressor_heap_size = 0x8000;
constexpr uint32_t boot_stack_size = 0x4000;
constexpr uint32_t boot_page_tables_size = 6 * 4096;

// Output address O for an image loaded at L: L rounded up to the alignment,
// never below the kernel's link base. Unsigned arithmetic in the width of T
// (32 bits on the 32-bit entry, 64 bits on the 64-bit one).
template <typename T>
constexpr T output_address(T load, T alignment) {
    T rounded = (load + alignment - 1) & ~(alignment - 1);
    return rounded > T(kernel_link_base) ? rounded : T(kernel_link_base);
}

// Target address of the moved image.
template <typename T>
constexpr T target_address(T load, T alignment, T gap) {
    return output_address<T>(load, alignment) + gap;
}

// Distance from the output address to the moved image, so that inflating from
// the moved member into the output area never overtakes unread input.
constexpr uint64_t compute_target_gap(uint64_t inflated_size, uint64_t packed_size) {
    int64_t gap = int64_t(inflated_size) - int64_t(packed_size) + int64_t(inflated_size / 4096) + 0x10000;
    if (gap < 0) gap = 0;
    return (uint64_t(gap) + 0xfff) & ~uint64_t(0xfff);
}

// The image's memory from its output address: the kernel's footprint, or the
// moved image at the target gap up to the end of its zero-initialised area,
// whichever reaches further. The header's image_memory_size and the EFI
// stub's move both take it from here.
constexpr uint64_t image_memory_size(uint64_t footprint, uint64_t gap, uint64_t image_extent) {
    return footprint > gap + image_extent ? footprint : gap + image_extent;
}

}  // namespace boot
