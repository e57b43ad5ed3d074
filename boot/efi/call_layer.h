// The firmware call layer: one record of firmware entry points per firmware
// width, the call through the record's call routine, reads of firmware
// structures in the layout of the running firmware, and console output.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/efi/efi_types.h"

// In the image nothing is exported, so no access goes through the GOT.
#if !__STDC_HOSTED__
#pragma GCC visibility push(hidden)
#endif

// The head writes the first two words and relocates call_routine by
// position, so the order and the packing are part of its interface.
struct __attribute__((packed)) efi_call_table {
    uint64_t ImageHandle;
    uint64_t SystemTable;
    uint64_t AllocatePool;
    uint64_t AllocatePages;
    uint64_t GetMemoryMap;
    uint64_t FreePool;
    uint64_t FreePages;
    uint64_t LocateHandle;
    uint64_t HandleProtocol;
    uint64_t ExitBootServices;
    uint64_t ConOut;
    uint64_t call_routine;
    uint8_t firmware_is_64bit;
};
static_assert(sizeof(efi_call_table) == 97, "efi_call_table is 97 packed bytes");
static_assert(offsetof(efi_call_table, SystemTable) == 8, "SystemTable");
static_assert(offsetof(efi_call_table, ConOut) == 80, "ConOut");
static_assert(offsetof(efi_call_table, call_routine) == 88, "call_routine");
static_assert(offsetof(efi_call_table, firmware_is_64bit) == 96, "firmware_is_64bit");

// The call routine: the firmware function first, then its arguments in the
// order of its prototype (System V convention; the sixth argument on the
// stack). 32-bit firmware gets the low halves of the first five.
using efi_call_routine = efi_status (*)(uint64_t function, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t);

extern efi_call_table* active_call_table;
extern uint64_t firmware_system_table;

inline efi_call_table* efi_current_call_table() { return active_call_table; }

void efi_fill_call_table32(efi_call_table* table);
void efi_fill_call_table64(efi_call_table* table);

// Sets the two globals from the record, checks the system table's signature
// and fills the record for its width. False, with no call made, on a bad
// signature.
bool efi_select_call_table(efi_call_table* table);

inline efi_status efi_call_firmware(uint64_t function, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                                    uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0) {
    auto routine = reinterpret_cast<efi_call_routine>(uintptr_t(efi_current_call_table()->call_routine));
    return routine(function, a1, a2, a3, a4, a5, a6);
}

template <typename T>
inline uint64_t efi_addr(T* p) {
    return uint64_t(uintptr_t(p));
}

inline bool efi_firmware_is_64bit() { return efi_current_call_table()->firmware_is_64bit != 0; }

// Reads of firmware memory; unaligned-safe.
inline uint64_t efi_read_u64(uint64_t address) {
    struct __attribute__((packed, may_alias)) cell { uint64_t v; };
    return reinterpret_cast<const volatile cell*>(uintptr_t(address))->v;
}
inline uint32_t efi_read_u32(uint64_t address) {
    struct __attribute__((packed, may_alias)) cell { uint32_t v; };
    return reinterpret_cast<const volatile cell*>(uintptr_t(address))->v;
}
inline uint16_t efi_read_u16(uint64_t address) {
    struct __attribute__((packed, may_alias)) cell { uint16_t v; };
    return reinterpret_cast<const volatile cell*>(uintptr_t(address))->v;
}

// A pointer or UINTN member: 8 bytes at off64 on 64-bit firmware, 4 bytes
// at off32 (zero-extended) on 32-bit firmware.
inline uint64_t efi_read_native(uint64_t base, uint32_t off64, uint32_t off32) {
    return efi_firmware_is_64bit() ? efi_read_u64(base + off64) : efi_read_u32(base + off32);
}

// Width of a handle or UINTN in the firmware's buffers.
inline uint32_t efi_native_width() { return efi_firmware_is_64bit() ? 8 : 4; }

// Handles in a LocateHandle buffer of `allocated` bytes that the firmware
// says it filled with `filled`: never more than the buffer holds.
inline uint64_t efi_handle_count(uint64_t filled, uint64_t allocated) {
    return (filled < allocated ? filled : allocated) / efi_native_width();
}

// A handle from a LocateHandle buffer, widened.
inline uint64_t efi_handle_at(uint64_t buffer, uint64_t index) {
    return efi_firmware_is_64bit() ? efi_read_u64(buffer + index * 8) : efi_read_u32(buffer + index * 4);
}

// Boot services used everywhere.
efi_status efi_allocate_pool(uint64_t size, uint64_t* out);
void efi_free_pool(uint64_t buffer);

efi_status efi_print_ucs2(const uint16_t* text);
void efi_print(const char* text);

#if !__STDC_HOSTED__
#pragma GCC visibility pop
#endif
