// The last memory map, ExitBootServices, and the map as E820 ranges.
//
// After a refused ExitBootServices the firmware allows only GetMemoryMap and
// ExitBootServices, so the map buffer and the extension are taken with room
// to spare before the first attempt and the map is fetched again into the
// same buffer.
#include "boot/decompressor/string_routines.h"
#include "boot/efi/call_layer.h"
#include "boot/efi/main_flow.h"
#include "boot/efi/memory.h"

namespace {

// Stored little-endian, the value is the bytes 45 4c 36 34, which read "EL64" in memory;
// fill_handoff picks one of the two by its wide argument.
constexpr uint32_t signature_el64 = 0x34364c45;  // "EL64"
constexpr uint32_t signature_el32 = 0x32334c45;  // "EL32"
// The first pass only sets the room and a later one has to confirm it, so at least two passes are
// needed; the limit ends the loop when the map keeps growing.
constexpr int sizing_passes = 8;

// Bytes for one setup_data header plus the ranges that overflow the block's own table. The count
// must not be below e820_table_ranges, or the unsigned subtraction wraps.
uint64_t extension_size(uint64_t descriptors) {
    return (descriptors - e820_table_ranges) * sizeof(boot::e820_range) + sizeof(boot::setup_data);
}

// The index is not checked here: the caller skips types of 15 and above first. Several firmware
// types share one result, e.g. 2 (loader data) and 7 (conventional) both give 1, which lets their
// neighbouring ranges merge.
uint32_t e820_type_of(uint32_t efi_type) {
    constexpr uint8_t table[efi_memory_type_count] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    return table[efi_type];
}

// Runs again for each attempt, because a refetched map can differ in size. It records the size the
// firmware returned, not the buffer's capacity, since the conversion derives its descriptor count
// from it.
void fill_handoff(boot::boot_params* block, bool wide, const efi_memory_map& map) {
    boot::efi_handoff& h = block->efi;
    h.efi_signature = wide ? signature_el64 : signature_el32;
    h.efi_systab_low = uint32_t(firmware_system_table);
    h.efi_systab_high = uint32_t(firmware_system_table >> 32);
    h.efi_desc_size = uint32_t(map.desc_size);
    h.efi_desc_version = map.desc_version;
    h.efi_map_low = uint32_t(map.buffer);
    h.efi_map_high = uint32_t(map.buffer >> 32);
    h.efi_map_size = uint32_t(map.map_size);
}

}  // namespace

// Sizes and allocates first, then fetches the map and exits, then converts. *left tells the caller
// whether boot services ended, which the status alone does not: the conversion can still fail
// afterwards. On failure ext still names an extension that was allocated.
efi_status exit_boot(boot::boot_params* block, uint64_t image_handle, bool wide, efi_extension* ext,
                     bool* left) {
    efi_call_table* t = efi_current_call_table();
    *left = false;
    ext->address = 0;
    ext->size = 0;

    // Size everything from a fetched map; the allocations themselves may add
    // descriptors, so fetch again until the room covers the map.
    uint64_t room = 0, desc_size = 0;
    for (int pass = 0;; ++pass) {
        if (pass == sizing_passes) return EFI_BUFFER_TOO_SMALL;
        efi_memory_map map{};
        efi_status status = efi_fetch_memory_map(&map.buffer, &map.map_size, &map.desc_size, &map.desc_version,
                                                 &map.map_key);
        if (status != EFI_SUCCESS) return status;
        efi_free_pool(map.buffer);
        // A stride below the descriptor's own size would read past descriptors.
        if (map.desc_size < efi_memory_descriptor_size) return EFI_INVALID_PARAMETER;
        uint64_t count = map.map_size / map.desc_size;
        // Room is 0 on the first pass, so that pass never ends the loop. A changed stride also
        // forces another pass, because the buffer's capacity is computed from it.
        if (room && count <= room && desc_size == map.desc_size) break;
        room = count + efi_map_slack_descriptors;
        desc_size = map.desc_size;
        if (room > e820_table_ranges) {
            // The old extension is freed and cleared before the new allocation, so a failure there
            // leaves no stale address in ext.
            if (ext->address) efi_free_pool(ext->address);
            ext->address = 0;
            ext->size = 0;
            uint64_t address = 0;
            status = efi_allocate_pool(extension_size(room), &address);
            if (status != EFI_SUCCESS) return status;
            ext->address = address;
            ext->size = extension_size(room);
        }
    }

    uint64_t capacity = room * desc_size;
    efi_memory_map map{};
    efi_status status = efi_allocate_pool(capacity, &map.buffer);
    if (status != EFI_SUCCESS) return status;

    // Two attempts at most: a refused exit usually means that the map key went stale, and a new
    // fetch supplies a current one.
    for (int attempt = 0;; ++attempt) {
        map.map_size = capacity;
        map.desc_size = 0;
        map.map_key = 0;
        map.desc_version = 0;
        status = efi_call_firmware(t->GetMemoryMap, efi_addr(&map.map_size), map.buffer, efi_addr(&map.map_key),
                                   efi_addr(&map.desc_size), efi_addr(&map.desc_version));
        // The stride is tested before the division, as it was preset to 0. The count is tested
        // besides the size because a smaller stride packs more in: room 100 at stride 48 is 4800
        // bytes, which would hold 120 descriptors of 40.
        bool usable = status == EFI_SUCCESS && map.desc_size >= efi_memory_descriptor_size &&
                      map.map_size <= capacity && map.map_size / map.desc_size <= room;
        if (!usable) {
            // Only before the first ExitBootServices may the pool still be freed; on the second
            // attempt the buffer has to stay.
            if (attempt == 0) efi_free_pool(map.buffer);
            return status != EFI_SUCCESS ? status : EFI_BUFFER_TOO_SMALL;
        }
        fill_handoff(block, wide, map);
        status = efi_call_firmware(t->ExitBootServices, image_handle, map.map_key);
        if (status == EFI_SUCCESS) break;
        if (attempt == 1) return status;
    }

    // The firmware is gone: no call and no message from here on.
    *left = true;
    block->alt_mem_kib = efi_alt_mem_kib;
    return efi_convert_memory_map(block, ext);
}

// Works only from the handoff fields and memory, without a firmware call, so it can run after the
// exit. Ranges go to the block's table first, then to the extension.
efi_status efi_convert_memory_map(boot::boot_params* block, const efi_extension* ext) {
    const boot::efi_handoff& h = block->efi;
    if (h.efi_desc_size < efi_memory_descriptor_size) return EFI_INVALID_PARAMETER;
    uint32_t count = h.efi_map_size / h.efi_desc_size;
    uint64_t map = uint64_t(h.efi_map_high) << 32 | h.efi_map_low;

    // The comparison keeps the subtraction from wrapping when there is no extension and size is 0.
    uint64_t ext_ranges = ext->size > sizeof(boot::setup_data)
                              ? (ext->size - sizeof(boot::setup_data)) / sizeof(boot::e820_range)
                              : 0;
    auto* ext_data = reinterpret_cast<boot::e820_range*>(uintptr_t(ext->address + sizeof(boot::setup_data)));
    boot::e820_range* last = nullptr;
    uint64_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t desc = map + uint64_t(i) * h.efi_desc_size;
        uint32_t efi_type = efi_desc_type(desc);
        if (efi_type >= efi_memory_type_count) continue;
        uint32_t type = e820_type_of(efi_type);
        uint64_t start = efi_desc_start(desc), length = efi_desc_pages(desc) * efi_page_size;
        // Only a range that starts exactly where the last one ended is merged: 16 pages at
        // 0x100000 end at 0x110000, so a range of the same type starting there just lengthens the
        // entry.
        if (last && last->type == type && last->base + last->length == start) {
            last->length += length;
            continue;
        }
        boot::e820_range* out;
        if (n < e820_table_ranges) {
            out = &block->e820_table[n];
        } else {
            if (!ext->address || n - e820_table_ranges >= ext_ranges) return EFI_BUFFER_TOO_SMALL;
            out = &ext_data[n - e820_table_ranges];
        }
        out->base = start;
        out->length = length;
        out->type = type;
        last = out;
        ++n;
    }

    if (n > e820_table_ranges) {
        auto* header = reinterpret_cast<boot::setup_data*>(uintptr_t(ext->address));
        header->setup_data_next = 0;
        header->setup_data_type = boot::setup_data_e820_extension;
        // Counts the ranges really written, not the larger room that was allocated.
        header->setup_data_length = uint32_t((n - e820_table_ranges) * sizeof(boot::e820_range));
        // A loader's chain without an end takes no extension: the table's
        // ranges alone still boot.
        efi_append_setup_data(block, ext->address);
        // The table's count covers only its own entries; the others are found through the
        // setup_data list.
        block->e820_count = uint8_t(e820_table_ranges);
    } else {
        block->e820_count = uint8_t(n);
    }
    return EFI_SUCCESS;
}
