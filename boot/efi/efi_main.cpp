// Every EFI start ends here: the display, option ROMs, a descriptor table
// for the hand-over, the image at its preferred address, and the exit from
// boot services with the memory map turned into the E820 table.
#include "boot/decompressor/string_routines.h"
#include "boot/efi/efi_cpu.h"
#include "boot/efi/efi_stub.h"
#include "boot/efi/graphics.h"
#include "boot/efi/main_flow.h"
#include "boot/efi/memory.h"

namespace {

constexpr uint64_t gdt_size = 0x800;
constexpr uint64_t below_4g = 1ull << 32;

struct __attribute__((packed)) gdt_register {
    uint16_t limit;
    uint64_t base;
};

uint64_t fail() {
    efi_print("efi_main() failed!\n");
    return 0;
}

void write_gdt(uint64_t gdt) {
    auto* table = reinterpret_cast<uint64_t*>(uintptr_t(gdt));
    bootlib::memset(table, 0, gdt_size);
    table[0x10 / 8] = 0x00cf9a000000ffffull;  // flat 32-bit code
    table[0x18 / 8] = 0x00cf92000000ffffull;  // flat data
    table[0x20 / 8] = 0x0080890000000000ull;  // available TSS
}

}  // namespace

extern "C" uint64_t efi_main(efi_call_table* record, boot::boot_params* block) {
    if (!efi_select_call_table(record)) return 0;
    uint64_t image_handle = record->ImageHandle;
    bool wide = record->firmware_is_64bit != 0;

    efi_setup_graphics(block);
    efi_collect_option_roms(block);

    uint64_t gdtr = 0;
    if (efi_allocate_pool(sizeof(gdt_register), &gdtr) != EFI_SUCCESS) {
        efi_print("Failed to alloc mem for gdt structure\n");
        return fail();
    }
    auto* reg = reinterpret_cast<gdt_register*>(uintptr_t(gdtr));
    reg->limit = gdt_size - 1;
    uint64_t gdt = 0;
    if (efi_alloc_first_fit(gdt_size, 8, &gdt) != EFI_SUCCESS) {
        efi_print("Failed to alloc mem for gdt\n");
        return fail();
    }
    reg->base = gdt;

    // The image's start in 64 bits: entry32_address cannot name one at or
    // above 4 GiB, so such an image moves below.
    uint64_t start = efi_cpu::image_start();
    uint64_t preferred = block->hdr.preferred_address;
    if (start != preferred || start >= below_4g) {
        uint64_t loaded = efi_cpu::loaded_image_size();
        // Only what was loaded is copied; the rest of the area is never read.
        // The head and the kernel use the image's own image_memory_size from
        // the new start, and all of the loaded part, whatever a loader's block
        // says; a larger value there is still given.
        uint64_t area = efi_cpu::image_memory_size();
        if (block->hdr.image_memory_size > area) area = block->hdr.image_memory_size;
        if (loaded > area) area = loaded;
        uint64_t former = start;
        if (efi_relocate_kernel(&start, loaded, area, preferred, block->hdr.kernel_alignment_bytes,
                                below_4g) != EFI_SUCCESS) {
            efi_print("efi_relocate_kernel() failed!\n");
            return fail();
        }
        block->hdr.preferred_address = uint64_t(block->hdr.entry32_address);
        if (former >= below_4g) block->hdr.preferred_address = former;
        block->hdr.entry32_address = uint32_t(start);
    }

    efi_extension ext{};
    bool left = false;
    efi_status status = exit_boot(block, image_handle, wide, &ext, &left);
    if (status != EFI_SUCCESS) {
        // Past a successful ExitBootServices nothing may be printed.
        if (left) return 0;
        efi_print("exit_boot() failed!\n");
        return fail();
    }

    write_gdt(gdt);
    efi_cpu::disable_interrupts_and_load_gdt(gdtr);
    return efi_addr(block);
}
