// The PE path has no loader: the block is made from the image's own setup
// header, the load options and the initrd files they name.
#include "boot/decompressor/string_routines.h"
#include "boot/efi/command_line.h"
#include "boot/efi/efi_stub.h"
#include "boot/efi/memory.h"

// Returns the address of the finished block, or 0 on failure. Selecting the call table comes first
// because printing, allocation and the protocol call all go through it.
extern "C" uint64_t efi_build_boot_params(efi_call_table* record) {
    if (!efi_select_call_table(record)) return 0;

    uint64_t loaded_image = 0;
    if (efi_call_firmware(record->HandleProtocol, record->ImageHandle, efi_addr(&efi_guids::loaded_image),
                          efi_addr(&loaded_image)) != EFI_SUCCESS) {
        efi_print("Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        return 0;
    }

    uint64_t block = 0;
    if (efi_alloc_first_fit(efi_block_size, 1, &block) != EFI_SUCCESS) {
        efi_print("Failed to alloc lowmem for boot params\n");
        return 0;
    }
    auto* bp = reinterpret_cast<boot::boot_params*>(uintptr_t(block));
    // Clears the whole block first, so whatever is not copied or set below reads as zero.
    bootlib::memset(bp, 0, efi_block_size);
    uint64_t image_base = efi_read_u64(loaded_image + loaded_image_image_base);
    // Copies 0x200 bytes of the image to the same offset in the block. The assignments that follow
    // must stay after it, since the copy would overwrite those fields that lie in its range, such
    // as loader_type.
    bootlib::memcpy(reinterpret_cast<uint8_t*>(bp) + 0x200, reinterpret_cast<const void*>(uintptr_t(image_base + 0x200)),
                    0x200);
    bp->hdr.video_request = 0xffff;
    bp->hdr.root_readonly = 1;
    bp->hdr.boot_signature = boot::boot_signature_value;
    bp->hdr.loader_type = efi_loader_type;

    uint64_t cmdline_size = 0;
    uint64_t cmdline = efi_load_options_to_utf8(loaded_image, &cmdline_size);
    if (cmdline == 0) {
        efi_release(efi_block_size, block);
        return 0;
    }
    // The address is split over two fields: 0x123456000 is stored as 0x23456000 here and 1 in the
    // high half.
    bp->hdr.cmdline_address = uint32_t(cmdline);
    bp->cmdline_address_high = uint32_t(cmdline >> 32);
    bp->hdr.initrd_address = 0;
    bp->hdr.initrd_size = 0;
    bootlib::memset(bp->apm_info, 0, sizeof bp->apm_info);
    bootlib::memset(bp->system_config_table, 0, sizeof bp->system_config_table);

    // The line by its full address: first fit may have placed it above 4 GiB.
    const char* line = reinterpret_cast<const char*>(uintptr_t(cmdline));
    // Must come before the initrd files are loaded, because "efi=nochunk" changes the read size
    // limit.
    efi_apply_efi_option(line);

    uint64_t initrd = 0, initrd_size = 0;
    // The first attempt keeps the files within the limit given by the image's header.
    efi_status status =
        efi_load_initrd_files(loaded_image, line, "initrd=", bp->hdr.initrd_address_max, &initrd, &initrd_size);
    // The second attempt lifts the limit to all ones, but only if the header says the kernel can
    // take addresses above 4 GiB.
    if (status != EFI_SUCCESS && (bp->hdr.entry_capabilities & entry_capability_above_4g)) {
        efi_print("Trying to load files to higher address\n");
        status = efi_load_initrd_files(loaded_image, line, "initrd=", ~0ull, &initrd, &initrd_size);
    }
    // Both allocations are still owned here and are given back. On success they stay allocated, as
    // the returned block refers to the command line.
    if (status != EFI_SUCCESS) {
        efi_release(cmdline_size, cmdline);
        efi_release(efi_block_size, block);
        return 0;
    }
    bp->hdr.initrd_address = uint32_t(initrd);
    bp->hdr.initrd_size = uint32_t(initrd_size);
    // The low halves alone would lose an initrd placed at or above 4 GiB.
    bp->initrd_address_high = uint32_t(initrd >> 32);
    bp->initrd_size_high = uint32_t(initrd_size >> 32);
    return block;
}
