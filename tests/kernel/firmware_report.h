// What the EFI paths hand over beyond the setup header: the firmware's memory
// map and the E820 table made from it, the frame buffer description and the
// setup_data chain. Reported raw; the boot tests judge it.
#pragma once

#include <stdint.h>

#include <initializer_list>

#include "boot/boot_params.h"
#include "tests/kernel/crc32.h"
#include "tests/kernel/port_io.h"

namespace testio {

// The kernel's own page tables map only the low 4 GiB.
constexpr uint64_t firmware_report_mapped = 1ull << 32;
// Ends the descriptor lines at index 1023, whatever efi_map_size claims, which still fits the four
// digits serial_key_index can hold.
constexpr uint32_t firmware_report_max_descriptors = 1024;
// Bounds the walk in report_setup_data, so that a chain linked back to itself still ends.
constexpr unsigned firmware_report_max_records = 16;

inline void serial_list(std::initializer_list<uint64_t> values) {
    bool first = true;
    for (uint64_t v : values) {
        if (!first) serial_putc(',');
        serial_hex(v);
        first = false;
    }
    serial_putc('\n');
}

// The loop yields the lowest digit first, so the digits are stored and then printed backwards: 27
// is stored as '7', '2' and comes out as "_27=". The do-while lets index 0 print one digit. The
// index must stay below 10000, as there is room for four digits.
inline void serial_key_index(const char* key, unsigned index) {
    serial_puts(key);
    serial_putc('_');
    char digits[4];
    int n = 0;
    do {
        digits[n++] = char('0' + index % 10);
        index /= 10;
    } while (index && n < 4);
    while (n) serial_putc(digits[--n]);
    serial_putc('=');
}

// Refuses address 0, a sum that wraps past 64 bits, and an end beyond 4 GiB. The end is exclusive:
// 0xfffff000 with length 0x1000 ends exactly at 4 GiB and passes, one byte more does not.
inline bool mapped(uint64_t address, uint64_t length) {
    return address && address + length >= address && address + length <= firmware_report_mapped;
}

inline void report_screen(const boot::screen_info& s) {
    serial_puts("fb=");
    serial_list({s.display_kind, s.fb_width, s.fb_height, s.fb_depth, s.fb_base, s.fb_size, s.fb_line_length,
                 s.fb_pages, s.fb_capabilities});
    serial_puts("fb_colours=");
    serial_list({s.red_size, s.red_pos, s.green_size, s.green_pos, s.blue_size, s.blue_pos, s.reserved_size,
                 s.reserved_pos});
}

inline void report_efi_map(const boot::boot_params& p) {
    const boot::efi_handoff& e = p.efi;
    char signature[5] = {char(e.efi_signature), char(e.efi_signature >> 8), char(e.efi_signature >> 16),
                         char(e.efi_signature >> 24), 0};
    for (int i = 0; i < 4; ++i)
        if (signature[i] < 0x20 || signature[i] > 0x7e) signature[i] = '?';
    serial_puts("efi_signature=");
    serial_puts(signature);
    serial_putc('\n');
    uint64_t map = uint64_t(e.efi_map_high) << 32 | e.efi_map_low;
    report_hex("efi_systab", uint64_t(e.efi_systab_high) << 32 | e.efi_systab_low);
    report_hex("efi_map", map);
    report_hex("efi_map_size", e.efi_map_size);
    report_hex("efi_desc_size", e.efi_desc_size);
    report_hex("efi_desc_version", e.efi_desc_version);
    report_hex("alt_mem_kib", p.alt_mem_kib);
    // Descriptor: type u32 at 0, physical start u64 at 8, pages u64 at 0x18.
    if (e.efi_desc_size >= 40 && mapped(map, e.efi_map_size)) {
        // The test above keeps the divisor from being 0 and each descriptor long enough for the
        // reads up to offset 0x20. A partial descriptor at the end is dropped: 100 bytes at 48
        // each give 2.
        uint32_t count = e.efi_map_size / e.efi_desc_size;
        if (count > firmware_report_max_descriptors) count = firmware_report_max_descriptors;
        for (uint32_t i = 0; i < count; ++i) {
            // Steps by the size the firmware reported, because UEFI lets a descriptor be longer
            // than the fields read here. With 48-byte descriptors, number 3 is at map + 144.
            const uint8_t* d = reinterpret_cast<const uint8_t*>(map + uint64_t(i) * e.efi_desc_size);
            serial_key_index("efi_desc", i);
            serial_list({*reinterpret_cast<const uint32_t*>(d), *reinterpret_cast<const uint64_t*>(d + 8),
                         *reinterpret_cast<const uint64_t*>(d + 0x18)});
        }
    }
    for (unsigned i = 0; i < p.e820_count && i < 128; ++i) {
        const boot::e820_range& r = p.e820_table[i];
        serial_key_index("e820", i);
        serial_list({r.base, r.length, r.type});
    }
}

// "setup_data_N=address,type,length,crc of the data"; for an option ROM also
// "pci_rom_N=vendor,devid,rom_length,crc of the ROM bytes".
inline void report_setup_data(const boot::boot_params& p, const crc32_table& crc) {
    uint64_t at = p.hdr.setup_data_head;
    for (unsigned i = 0; at && i < firmware_report_max_records; ++i) {
        // The 16-byte header must be readable before its fields are used. If it is not, the line
        // carries the address alone and the walk ends, since the link to the next record lies in
        // that header.
        if (!mapped(at, 16)) {
            serial_key_index("setup_data", i);
            serial_list({at});
            break;
        }
        const auto* r = reinterpret_cast<const boot::setup_data*>(at);
        const uint8_t* data = reinterpret_cast<const uint8_t*>(at + 16);
        // A length that runs past the mapped memory only costs the checksum, printed as 0. The
        // link is in the header already checked, so the walk goes on.
        bool whole = mapped(at, 16 + uint64_t(r->setup_data_length));
        serial_key_index("setup_data", i);
        serial_list({at, r->setup_data_type, r->setup_data_length, whole ? crc.of(data, r->setup_data_length) : 0});
        // The ROM bytes start 48 bytes into the data, after the ids and the length. Requiring 48
        // here also keeps the subtraction below from wrapping.
        if (whole && r->setup_data_type == boot::setup_data_pci_rom_image && r->setup_data_length >= 48) {
            uint64_t rom_length = *reinterpret_cast<const uint64_t*>(data + 8);
            // Compared by subtraction, as adding 48 to a huge rom_length could wrap and pass. A
            // record of 560 data bytes admits a ROM of up to 512.
            bool rom_whole = rom_length <= r->setup_data_length - 48;
            serial_key_index("pci_rom", i);
            serial_list({*reinterpret_cast<const uint16_t*>(data), *reinterpret_cast<const uint16_t*>(data + 2),
                         rom_length, rom_whole ? crc.of(data + 48, rom_length) : 0});
        }
        at = r->setup_data_next;
    }
}

// PCI configuration mechanism 1, for bus 0 and function 0: the address written to 0xcf8 selects
// what 0xcfc returns, so the order matters. Device 2, register 0x10 gives 0x80001010. reg must be
// a multiple of 4.
inline uint32_t pci_config_read(unsigned device, unsigned reg) {
    uint32_t address = 0x80000000u | device << 11 | reg;
    uint32_t value;
    asm volatile("outl %0, %1" : : "a"(address), "Nd"(uint16_t(0xcf8)));
    asm volatile("inl %1, %0" : "=a"(value) : "Nd"(uint16_t(0xcfc)));
    return value;
}

// The frame buffer as the hardware has it: BAR0 of the first display
// device on bus 0, for the boot tests to hold fb_base against.
inline void report_display_bar() {
    for (unsigned device = 0; device < 32; ++device) {
        // A vendor id of 0xffff means that no device answers in this slot.
        if ((pci_config_read(device, 0) & 0xffff) == 0xffff) continue;
        if (pci_config_read(device, 8) >> 24 != 0x03) continue;
        // The low four bits of a memory BAR are flags, not address.
        report_hex("vga_bar0", pci_config_read(device, 0x10) & ~0xfu);
        return;
    }
}

inline void report_firmware_handover(const boot::boot_params& p, const crc32_table& crc) {
    report_hex("preferred_address", p.hdr.preferred_address);
    report_screen(p.screen);
    report_display_bar();
    report_efi_map(p);
    report_setup_data(p, crc);
}

}  // namespace testio
