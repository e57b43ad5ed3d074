// The option ROM of each PCI device becomes a pci_rom_image record in the
// setup_data chain, for a kernel that cannot read it once the firmware is gone.
#include <stddef.h>

#include "boot/decompressor/string_routines.h"
#include "boot/efi/call_layer.h"
#include "boot/efi/main_flow.h"

namespace {

// The ROM bytes follow the header without a gap, which is why the copy goes to rom + 1. Packing
// fixes the offsets that the kernel and the firmware calls below rely on.
struct __attribute__((packed)) pci_rom_image {
    boot::setup_data header;
    uint16_t vendor;
    uint16_t devid;
    uint8_t reserved[4];
    uint64_t rom_length;
    uint64_t segment_number;
    uint64_t bus_number;
    uint64_t device_number;
    uint64_t function_number;
    // rom_data follows
};
// 16 bytes of setup_data, 8 of identifiers and padding and five 64-bit fields: 16 + 8 + 40 = 64.
static_assert(sizeof(pci_rom_image) == 0x40, "pci_rom_image header");

// EFI_PCI_IO_PROTOCOL members (64-bit, 32-bit offsets)
constexpr uint32_t pci_read64 = 0x30, pci_read32 = 0x18;
constexpr uint32_t get_location64 = 0x70, get_location32 = 0x38;
constexpr uint32_t attributes64 = 0x78, attributes32 = 0x3c;
constexpr uint32_t rom_size64 = 0x90, rom_size32 = 0x48;
constexpr uint32_t rom_image64 = 0x98, rom_image32 = 0x50;
constexpr uint64_t pci_width_uint16 = 1;

// The record is RomSize + 64 bytes and its length field RomSize + 48: both
// must fit 32 bits (the pool request of 32-bit firmware, setup_data_length).
constexpr uint64_t rom_size_limit = 0xffffffffull - sizeof(pci_rom_image);

uint64_t next_record(uint64_t record) {
    return reinterpret_cast<boot::setup_data*>(uintptr_t(record))->setup_data_next;
}

// The last record of the chain (0: an empty chain). A loader's chain that
// leads back into itself has no tail: false. The second walker goes two
// records a step and meets the first only inside a loop.
bool chain_tail(boot::boot_params* block, uint64_t* tail) {
    uint64_t slow = block->hdr.setup_data_head, fast = slow;
    *tail = 0;
    while (fast) {
        *tail = fast;
        fast = next_record(fast);
        if (!fast) break;
        *tail = fast;
        fast = next_record(fast);
        slow = next_record(slow);
        if (fast == slow) return false;
    }
    return true;
}

// Moves *tail on to the new record, so a caller that adds several walks the chain once.
void link_behind(boot::boot_params* block, uint64_t* tail, uint64_t record) {
    if (*tail)
        reinterpret_cast<boot::setup_data*>(uintptr_t(*tail))->setup_data_next = record;
    else
        block->hdr.setup_data_head = record;
    *tail = record;
}

// Reads one 16-bit word of configuration space; the firmware stores it directly at the address
// out.
efi_status pci_read_word(uint64_t pci, uint64_t read, uint32_t offset, uint64_t out) {
    return efi_call_firmware(read, pci, pci_width_uint16, offset, 1, out);
}

}  // namespace

void efi_append_setup_data(boot::boot_params* block, uint64_t record) {
    uint64_t tail;
    if (chain_tail(block, &tail)) link_behind(block, &tail, record);
}

void efi_collect_option_roms(boot::boot_params* block) {
    efi_call_table* t = efi_current_call_table();
    // Records behind a chain with no end would never be reached.
    uint64_t tail;
    if (!chain_tail(block, &tail)) return;
    uint64_t size = 0;
    efi_status status = efi_call_firmware(t->LocateHandle, ByProtocol, efi_addr(&efi_guids::pci_io), 0,
                                          efi_addr(&size), 0);
    if (status != EFI_BUFFER_TOO_SMALL) return;
    uint64_t handles = 0;
    if (efi_allocate_pool(size, &handles) != EFI_SUCCESS) {
        efi_print("Failed to alloc mem for pci_handle\n");
        return;
    }
    uint64_t filled = size;
    if (efi_call_firmware(t->LocateHandle, ByProtocol, efi_addr(&efi_guids::pci_io), 0, efi_addr(&filled),
                          handles) != EFI_SUCCESS) {
        efi_free_pool(handles);
        return;
    }

    bool wide = efi_firmware_is_64bit();
    uint64_t count = efi_handle_count(filled, size);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t handle = efi_handle_at(handles, i);
        uint64_t pci = 0;
        if (efi_call_firmware(t->HandleProtocol, handle, efi_addr(&efi_guids::pci_io), efi_addr(&pci)) !=
                EFI_SUCCESS ||
            pci == 0)
            continue;
        uint64_t supports = 0;
        uint64_t attributes = efi_read_native(pci, attributes64, attributes32);
        status = wide ? efi_call_firmware(attributes, pci, 0, 0, efi_addr(&supports))
                      : efi_call_firmware(attributes, pci, 0, 0, 0, efi_addr(&supports));
        if (status != EFI_SUCCESS) continue;
        uint64_t rom_size = efi_read_u64(pci + (wide ? rom_size64 : rom_size32));
        uint64_t rom_image = efi_read_native(pci, rom_image64, rom_image32);
        if (rom_image == 0 || rom_size == 0 || rom_size > rom_size_limit) continue;

        uint64_t address = 0;
        if (efi_allocate_pool(rom_size + sizeof(pci_rom_image), &address) != EFI_SUCCESS) {
            efi_print("Failed to alloc mem for rom\n");
            continue;
        }
        auto* rom = reinterpret_cast<pci_rom_image*>(uintptr_t(address));
        // 32-bit firmware writes only the low halves of the location fields.
        if (!wide) bootlib::memset(rom, 0, sizeof *rom);
        rom->header.setup_data_next = 0;
        rom->header.setup_data_type = boot::setup_data_pci_rom_image;
        rom->header.setup_data_length = uint32_t(rom_size + sizeof(pci_rom_image) - sizeof(boot::setup_data));
        rom->rom_length = rom_size;

        uint64_t read = efi_read_native(pci, pci_read64, pci_read32);
        if (pci_read_word(pci, read, 0, address + offsetof(pci_rom_image, vendor)) != EFI_SUCCESS) {
            efi_print("Failed to read rom->vendor\n");
            efi_free_pool(address);
            continue;
        }
        if (pci_read_word(pci, read, 2, address + offsetof(pci_rom_image, devid)) != EFI_SUCCESS) {
            efi_print("Failed to read rom->devid\n");
            efi_free_pool(address);
            continue;
        }
        if (efi_call_firmware(efi_read_native(pci, get_location64, get_location32), pci,
                              address + offsetof(pci_rom_image, segment_number),
                              address + offsetof(pci_rom_image, bus_number),
                              address + offsetof(pci_rom_image, device_number),
                              address + offsetof(pci_rom_image, function_number)) != EFI_SUCCESS) {
            efi_free_pool(address);
            continue;
        }
        bootlib::memcpy(rom + 1, reinterpret_cast<const void*>(uintptr_t(rom_image)), rom_size);
        link_behind(block, &tail, address);
    }
    efi_free_pool(handles);
}
