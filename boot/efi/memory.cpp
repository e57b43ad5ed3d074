// Page allocation never lets the firmware choose: each allocator reads a
// fresh map, picks the address itself and asks for exactly that address.
#include "boot/efi/memory.h"

#include "boot/decompressor/string_routines.h"
#include "boot/efi/call_layer.h"

namespace {

// Anything below one page, zero included, becomes one page. The callers turn the result into a
// mask with alignment - 1, so a larger alignment must be a power of two.
uint64_t raise_alignment(uint64_t alignment) { return alignment < efi_page_size ? efi_page_size : alignment; }

// End of a descriptor's range, saturated at 2^64 - 1.
uint64_t desc_end(uint64_t desc) {
    uint64_t start = efi_desc_start(desc), pages = efi_desc_pages(desc);
    // Dividing the room left above start avoids the product pages * efi_page_size, which could
    // wrap and pass for a small range.
    if (pages > (~0ull - start) / efi_page_size) return ~0ull;
    return start + pages * efi_page_size;
}

// Number of whole descriptors in a map; 0 when the stride is unusable.
uint64_t desc_count(uint64_t map_size, uint64_t desc_size) {
    // The test also keeps a zero stride out of the division. A partial descriptor at the end of
    // the map is dropped by the rounding down.
    return desc_size < efi_memory_descriptor_size ? 0 : map_size / desc_size;
}

// A free descriptor of at least `pages` pages: its range [start, end), the
// end cut at maximum.
bool free_range(uint64_t desc, uint64_t pages, uint64_t maximum, uint64_t* start, uint64_t* end) {
    if (efi_desc_type(desc) != EfiConventionalMemory || efi_desc_pages(desc) < pages) return false;
    *start = efi_desc_start(desc);
    *end = desc_end(desc) < maximum ? desc_end(desc) : maximum;
    // With a maximum below the range, *end comes out smaller than *start; both callers test for
    // that before they subtract.
    return true;
}

}  // namespace

efi_status efi_allocate_pages_at(uint64_t address, uint64_t pages) {
    // The firmware takes the address through a pointer to a 64-bit slot, which it may write, so it
    // is given a local copy.
    uint64_t where = address;
    return efi_call_firmware(efi_current_call_table()->AllocatePages, AllocateAddress, EfiLoaderData, pages,
                             efi_addr(&where));
}

efi_status efi_fetch_memory_map(uint64_t* buffer, uint64_t* map_size, uint64_t* desc_size,
                                uint32_t* desc_version, uint64_t* map_key) {
    uint64_t working = 32 * efi_memory_descriptor_size;
    for (;;) {
        working += efi_memory_descriptor_size;
        *map_size = working;
        uint64_t map = 0;
        efi_status status = efi_allocate_pool(working, &map);
        if (status != EFI_SUCCESS) return status;
        *desc_size = 0;
        uint64_t key = 0;
        uint32_t version = 0;
        status = efi_call_firmware(efi_current_call_table()->GetMemoryMap, efi_addr(map_size), map,
                                   efi_addr(&key), efi_addr(desc_size), efi_addr(&version));
        if (status == EFI_BUFFER_TOO_SMALL) {
            efi_free_pool(map);
            // A firmware that asks for less than it was given gets more anyway.
            working = *map_size > working ? *map_size : working;
            continue;
        }
        if (status != EFI_SUCCESS) {
            efi_free_pool(map);
            return status;
        }
        // A map said to be larger than its buffer: its descriptors past the
        // buffer are not the firmware's.
        if (*map_size > working) {
            efi_free_pool(map);
            return EFI_BUFFER_TOO_SMALL;
        }
        if (map_key) *map_key = key;
        if (desc_version) *desc_version = version;
        *buffer = map;
        return EFI_SUCCESS;
    }
}

// Picks the highest aligned address that fits under maximum. The map is fetched once; when the
// firmware refuses a candidate, the same map is searched again with a lower maximum.
efi_status efi_alloc_below(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t maximum) {
    uint64_t map, map_size, desc_size;
    efi_status status = efi_fetch_memory_map(&map, &map_size, &desc_size, nullptr, nullptr);
    if (status != EFI_SUCCESS) return status;
    alignment = raise_alignment(alignment);
    uint64_t pages = efi_size_to_pages(size);
    uint64_t count = desc_count(map_size, desc_size);
    for (;;) {
        uint64_t best = 0;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t start, end;
            if (!free_range(map + i * desc_size, pages, maximum, &start, &end)) continue;
            if (end < start || size > end - start) continue;
            // Rounding down keeps the area inside the range: for an end of 0x200000, a size of
            // 0x1800 and an alignment of 0x1000, 0x1fe800 becomes 0x1fe000.
            uint64_t candidate = (end - size) & ~(alignment - 1);
            // Rounding down may have left the range, hence the test against start. Zero is
            // rejected because best == 0 stands for "nothing found".
            if (candidate < start || candidate == 0 || candidate <= best) continue;
            best = candidate;
        }
        if (best == 0) {
            efi_free_pool(map);
            return EFI_NOT_FOUND;
        }
        if (efi_allocate_pages_at(best, pages) == EFI_SUCCESS) {
            *address = best;
            efi_free_pool(map);
            return EFI_SUCCESS;
        }
        // Refused: the next candidate must end at or below this one's start.
        maximum = best;
    }
}

// Takes the first fit in the order of the map, which is the lowest address only if the firmware
// sorts its map. A descriptor yields one candidate; if that is refused, the search moves on to the
// next descriptor.
efi_status efi_alloc_first_fit_within(uint64_t size, uint64_t alignment, uint64_t minimum, uint64_t maximum,
                                      uint64_t* address) {
    uint64_t map, map_size, desc_size;
    efi_status status = efi_fetch_memory_map(&map, &map_size, &desc_size, nullptr, nullptr);
    if (status != EFI_SUCCESS) return status;
    alignment = raise_alignment(alignment);
    uint64_t pages = efi_size_to_pages(size);
    uint64_t count = desc_count(map_size, desc_size);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t start, end;
        if (!free_range(map + i * desc_size, pages, maximum, &start, &end)) continue;
        // Address 0 is never handed out.
        if (start == 0) start = 8;
        if (start < minimum) start = minimum;
        // The rounding up below would wrap past 2^64 for a start this high.
        if (start > ~0ull - (alignment - 1)) continue;
        // A start of 8 with an alignment of 0x200000 gives 0x200000, so the replaced address 0
        // ends at the first aligned address above it.
        uint64_t candidate = (start + alignment - 1) & ~(alignment - 1);
        // The first test must come first: with candidate above end the subtraction would wrap to a
        // huge room.
        if (candidate > end || size > end - candidate) continue;
        if (efi_allocate_pages_at(candidate, pages) == EFI_SUCCESS) {
            *address = candidate;
            efi_free_pool(map);
            return EFI_SUCCESS;
        }
    }
    efi_free_pool(map);
    return EFI_NOT_FOUND;
}

efi_status efi_alloc_first_fit(uint64_t size, uint64_t alignment, uint64_t* address) {
    return efi_alloc_first_fit_within(size, alignment, 0, ~0ull, address);
}

// The page count is computed again from size, so size must be the one given at allocation.
void efi_release(uint64_t size, uint64_t address) {
    if (size == 0) return;
    uint64_t pages = efi_size_to_pages(size);
    uint64_t free_pages = efi_current_call_table()->FreePages;
    // The address is a 64-bit argument even for 32-bit firmware, where it takes two argument
    // slots, low half first.
    if (efi_firmware_is_64bit())
        efi_call_firmware(free_pages, address, pages);
    else
        efi_call_firmware(free_pages, address & 0xffffffffu, address >> 32, pages);
}

efi_status efi_relocate_kernel(uint64_t* start, uint64_t image_size, uint64_t alloc_size, uint64_t preferred,
                               uint64_t alignment, uint64_t maximum) {
    if (!start || image_size == 0 || alloc_size == 0 || image_size > alloc_size) return EFI_INVALID_PARAMETER;
    uint64_t current = *start;
    uint64_t pages = efi_size_to_pages(alloc_size);
    uint64_t target = preferred;
    // A preferred address of 0 means none. Comparing alloc_size with maximum first keeps the
    // subtraction from wrapping.
    bool preferred_fits = preferred != 0 && alloc_size <= maximum && preferred <= maximum - alloc_size;
    if (!preferred_fits || efi_allocate_pages_at(preferred, pages) != EFI_SUCCESS) {
        // Below the preferred address the head would place the kernel at its
        // link base, over memory this allocation does not cover.
        efi_status status = efi_alloc_first_fit_within(alloc_size, alignment, preferred, maximum, &target);
        if (status != EFI_SUCCESS) {
            efi_print("EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    // The bytes from image_size to alloc_size keep what the memory held. *start changes only after
    // the copy, so on failure the caller still has the old image address, and the old image is not
    // released here.
    bootlib::memcpy(reinterpret_cast<void*>(uintptr_t(target)), reinterpret_cast<const void*>(uintptr_t(current)),
                    image_size);
    *start = target;
    return EFI_SUCCESS;
}
