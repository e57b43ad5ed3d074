// UEFI values the stub uses: status codes in their 64-bit form, memory and
// allocation types, protocol GUIDs. Defined here from the published firmware
// interface; nothing is taken from a firmware development kit.
#pragma once

#include <stdint.h>

// In the image nothing is exported, so no access goes through the GOT.
#if !__STDC_HOSTED__
#pragma GCC visibility push(hidden)
#endif

using efi_status = uint64_t;

constexpr efi_status efi_error_bit = 1ull << 63;
constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = efi_error_bit | 1;
constexpr efi_status EFI_INVALID_PARAMETER = efi_error_bit | 2;
constexpr efi_status EFI_UNSUPPORTED = efi_error_bit | 3;
constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error_bit | 4;
constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error_bit | 5;
constexpr efi_status EFI_DEVICE_ERROR = efi_error_bit | 7;
constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error_bit | 9;
constexpr efi_status EFI_NOT_FOUND = efi_error_bit | 14;

// A status of 32-bit firmware in the 64-bit form: the top four bits move to
// the top of the 64-bit word, the rest stays.
constexpr efi_status efi_widen_status32(uint32_t status) {
    return (uint64_t(status & 0xf0000000u) << 32) | (status & 0x0fffffffu);
}

// Memory types
constexpr uint32_t EfiLoaderData = 2;
constexpr uint32_t EfiConventionalMemory = 7;
constexpr uint32_t efi_memory_type_count = 15;  // types 0..14 are known

// Allocation and search types
constexpr uint64_t AllocateAddress = 2;
constexpr uint64_t ByProtocol = 2;

constexpr uint64_t efi_page_size = 4096;
// Size of the descriptor as the firmware interface defines it; firmware may
// report a larger stride, never a smaller one.
constexpr uint64_t efi_memory_descriptor_size = 40;

struct efi_guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

namespace efi_guids {
constexpr efi_guid loaded_image{0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid simple_file_system{0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid file_info{0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid graphics_output{0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr efi_guid uga_draw{0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
constexpr efi_guid console_out_device{0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr efi_guid pci_io{0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
}  // namespace efi_guids

// Page count of a byte size, a partial page counting whole; never overflows.
constexpr uint64_t efi_size_to_pages(uint64_t size) {
    return size / efi_page_size + (size % efi_page_size != 0);
}

#if !__STDC_HOSTED__
#pragma GCC visibility pop
#endif
