// Call-table fill, console output and the two pool services.
#include "boot/efi/call_layer.h"

// Set by efi_select_call_table. The call helpers read it without a null check, so selection must
// come before any firmware call or print.
efi_call_table* active_call_table = nullptr;
uint64_t firmware_system_table = 0;

namespace {

// The first two offsets are into the system table, the others into the boot services table. The
// initialisers below are positional, so the member order matters.
struct table_offsets {
    uint32_t con_out, boot_services;
    uint32_t allocate_pages, free_pages, get_memory_map, allocate_pool, free_pool;
    uint32_t handle_protocol, locate_handle, exit_boot_services;
};

// Pointer width makes the difference: AllocatePages follows a 24-byte table header and two
// pointers, so it is at 24 + 2 * 4 = 0x20 or 24 + 2 * 8 = 0x28.
constexpr table_offsets offsets32{0x2c, 0x3c, 0x20, 0x24, 0x28, 0x2c, 0x30, 0x58, 0x64, 0x80};
constexpr table_offsets offsets64{0x40, 0x60, 0x28, 0x30, 0x38, 0x40, 0x48, 0x98, 0xb0, 0xe8};

template <bool wide>
uint64_t read_member(uint64_t address) {
    return wide ? efi_read_u64(address) : efi_read_u32(address);
}

// Reads the boot services address from the system table, then the entry points from there. The
// handle, the system table address, the call routine and the width flag are inputs and stay
// untouched.
template <bool wide>
void fill(efi_call_table* table, const table_offsets& o) {
    uint64_t st = firmware_system_table;
    table->ConOut = read_member<wide>(st + o.con_out);
    uint64_t bs = read_member<wide>(st + o.boot_services);
    table->AllocatePool = read_member<wide>(bs + o.allocate_pool);
    table->AllocatePages = read_member<wide>(bs + o.allocate_pages);
    table->GetMemoryMap = read_member<wide>(bs + o.get_memory_map);
    table->FreePool = read_member<wide>(bs + o.free_pool);
    table->FreePages = read_member<wide>(bs + o.free_pages);
    table->LocateHandle = read_member<wide>(bs + o.locate_handle);
    table->HandleProtocol = read_member<wide>(bs + o.handle_protocol);
    table->ExitBootServices = read_member<wide>(bs + o.exit_boot_services);
}

// "IBI SYST", the system table's header signature.
constexpr uint64_t system_table_signature = 0x5453595320494249ull;

}  // namespace

void efi_fill_call_table32(efi_call_table* table) { fill<false>(table, offsets32); }
void efi_fill_call_table64(efi_call_table* table) { fill<true>(table, offsets64); }

// The globals are set even when the result is false. Testing for zero first avoids reading a
// signature at address 0; the signature is 8 bytes at offset 0 for both widths.
bool efi_select_call_table(efi_call_table* table) {
    active_call_table = table;
    firmware_system_table = table->SystemTable;
    if (firmware_system_table == 0 || efi_read_u64(firmware_system_table) != system_table_signature) return false;
    if (table->firmware_is_64bit)
        efi_fill_call_table64(table);
    else
        efi_fill_call_table32(table);
    return true;
}

// 32-bit firmware writes just the low four bytes of the result, so clearing it first keeps the
// upper half zero.
efi_status efi_allocate_pool(uint64_t size, uint64_t* out) {
    *out = 0;
    return efi_call_firmware(efi_current_call_table()->AllocatePool, EfiLoaderData, size, efi_addr(out));
}

void efi_free_pool(uint64_t buffer) { efi_call_firmware(efi_current_call_table()->FreePool, buffer); }

// OutputString is the second pointer of the console protocol, hence offset 8 or 4. The protocol's
// own address goes in as the first argument.
efi_status efi_print_ucs2(const uint16_t* text) {
    uint64_t con_out = efi_current_call_table()->ConOut;
    uint64_t output_string = efi_read_native(con_out, 0x08, 0x04);
    return efi_call_firmware(output_string, con_out, efi_addr(text));
}

// Sends one character per call, with unit[1] as the terminator. A newline is preceded by a
// carriage return, as the firmware console needs both. The cast keeps bytes from 0x80 up from
// being sign-extended.
void efi_print(const char* text) {
    for (; *text; ++text) {
        uint16_t unit[2] = {0, 0};
        if (*text == '\n') {
            unit[0] = '\r';
            efi_print_ucs2(unit);
        }
        unit[0] = uint8_t(*text);
        efi_print_ucs2(unit);
    }
}
