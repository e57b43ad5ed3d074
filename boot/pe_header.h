// The first sector of the image file as the firmware sees it: a DOS stub
// header whose code refuses a direct BIOS boot, then the PE32+ headers of
// the EFI application, up to the start of the setup header at 0x1f1.
// Little-endian, packed; the offsets are fixed by the file format.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace pe {

struct __attribute__((packed)) coff_header {
    uint16_t machine;
    uint16_t number_of_sections;
    uint32_t time_date_stamp;
    uint32_t pointer_to_symbol_table;
    uint32_t number_of_symbols;
    uint16_t size_of_optional_header;
    uint16_t characteristics;
};

struct __attribute__((packed)) data_directory {
    uint32_t virtual_address;
    uint32_t size;
};

// Export, import, resource, exception, certificate, base relocation.
constexpr uint32_t data_directory_count = 6;

struct __attribute__((packed)) optional_header64 {
    uint16_t magic;
    uint8_t major_linker_version;
    uint8_t minor_linker_version;
    uint32_t size_of_code;
    uint32_t size_of_initialized_data;
    uint32_t size_of_uninitialized_data;
    uint32_t address_of_entry_point;
    uint32_t base_of_code;
    uint64_t image_base;
    uint32_t section_alignment;
    uint32_t file_alignment;
    uint16_t major_os_version;
    uint16_t minor_os_version;
    uint16_t major_image_version;
    uint16_t minor_image_version;
    uint16_t major_subsystem_version;
    uint16_t minor_subsystem_version;
    uint32_t win32_version_value;
    uint32_t size_of_image;
    uint32_t size_of_headers;
    uint32_t checksum;
    uint16_t subsystem;
    uint16_t dll_characteristics;
    uint64_t size_of_stack_reserve;
    uint64_t size_of_stack_commit;
    uint64_t size_of_heap_reserve;
    uint64_t size_of_heap_commit;
    uint32_t loader_flags;
    uint32_t number_of_rva_and_sizes;
    data_directory directories[data_directory_count];
};

struct __attribute__((packed)) section_header {
    char name[8];
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t size_of_raw_data;
    uint32_t pointer_to_raw_data;
    uint32_t pointer_to_relocations;
    uint32_t pointer_to_line_numbers;
    uint16_t number_of_relocations;
    uint16_t number_of_line_numbers;
    uint32_t characteristics;
};

constexpr int section_count = 4;

// Offsets in the file.
constexpr size_t dos_lfanew_offset = 0x3c;
constexpr size_t signature_offset = 0x82;
constexpr size_t coff_offset = 0x86;
constexpr size_t optional_offset = 0x9a;
constexpr size_t sections_offset = 0x13a;
constexpr size_t sections_end = 0x1da;

constexpr uint16_t machine_x86_64 = 0x8664;
// Executable image, line numbers stripped, debug information stripped.
constexpr uint16_t image_characteristics = 0x0206;
constexpr uint16_t magic_pe32plus = 0x020b;
constexpr uint16_t subsystem_efi_application = 10;

// Code, 16-byte alignment, execute, read.
constexpr uint32_t code_section = 0x60500020;
// Initialised data, 1-byte alignment, discardable, read.
constexpr uint32_t reloc_section = 0x42100040;
// Uninitialised data, not paged, read, write.
constexpr uint32_t bss_section = 0xc8000080;

static_assert(sizeof(coff_header) == 20, "COFF header size");
static_assert(sizeof(data_directory) == 8, "data directory size");
static_assert(offsetof(optional_header64, address_of_entry_point) == 0x10, "AddressOfEntryPoint");
static_assert(offsetof(optional_header64, image_base) == 0x18, "ImageBase");
static_assert(offsetof(optional_header64, size_of_image) == 0x38, "SizeOfImage");
static_assert(offsetof(optional_header64, subsystem) == 0x44, "Subsystem");
static_assert(offsetof(optional_header64, number_of_rva_and_sizes) == 0x6c, "NumberOfRvaAndSizes");
static_assert(sizeof(optional_header64) == 0xa0, "PE32+ optional header size");
static_assert(offsetof(section_header, characteristics) == 0x24, "section characteristics");
static_assert(sizeof(section_header) == 40, "section header size");
static_assert(coff_offset == signature_offset + 4, "COFF header follows the signature");
static_assert(optional_offset == coff_offset + sizeof(coff_header), "optional header follows COFF");
static_assert(sections_offset == optional_offset + sizeof(optional_header64), "sections follow");
static_assert(sections_end == sections_offset + section_count * sizeof(section_header), "section table end");
static_assert(sections_end <= 0x1ef, "the section table ends before the sentinel bytes");

}  // namespace pe
