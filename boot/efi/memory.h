// Memory services on top of the firmware's: the memory map, page allocation
// at addresses chosen from a fresh map, and the move of the image.
#pragma once

#include <stdint.h>

#include "boot/efi/call_layer.h"
#include "boot/efi/efi_types.h"

// In the image nothing is exported, so no access goes through the GOT.
#if !__STDC_HOSTED__
#pragma GCC visibility push(hidden)
#endif

struct efi_memory_map {
    uint64_t buffer;
    uint64_t map_size;   // bytes filled by the firmware
    uint64_t desc_size;  // stride between descriptors
    uint32_t desc_version;
    uint64_t map_key;
};

// Descriptor fields read here; descriptors lie desc_size bytes apart.
inline uint32_t efi_desc_type(uint64_t desc) { return efi_read_u32(desc); }
inline uint64_t efi_desc_start(uint64_t desc) { return efi_read_u64(desc + 8); }
inline uint64_t efi_desc_pages(uint64_t desc) { return efi_read_u64(desc + 0x18); }

efi_status efi_fetch_memory_map(uint64_t* buffer, uint64_t* map_size, uint64_t* desc_size,
                                uint32_t* desc_version, uint64_t* map_key);
efi_status efi_alloc_below(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t maximum);
efi_status efi_alloc_first_fit(uint64_t size, uint64_t alignment, uint64_t* address);
// First fit restricted to [minimum, maximum]: the whole area lies inside.
efi_status efi_alloc_first_fit_within(uint64_t size, uint64_t alignment, uint64_t minimum, uint64_t maximum,
                                      uint64_t* address);
void efi_release(uint64_t size, uint64_t address);
// Copies image_size bytes from *start to an allocation of alloc_size bytes at
// the preferred address or, failing that, at an aligned free area at or above
// it that ends at or below `maximum`.
efi_status efi_relocate_kernel(uint64_t* start, uint64_t image_size, uint64_t alloc_size, uint64_t preferred,
                               uint64_t alignment, uint64_t maximum);

// `pages` pages at exactly `address` (AllocateAddress, EfiLoaderData).
efi_status efi_allocate_pages_at(uint64_t address, uint64_t pages);

#if !__STDC_HOSTED__
#pragma GCC visibility pop
#endif
