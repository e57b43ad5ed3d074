// Offsets and constants that the head's assembly needs, taken from the C++
// definitions. Compiled to assembly only; each value appears as a marker line
// that asm_offsets.cmake turns into a #define.
#include <stddef.h>

#include "boot/boot_params.h"
#include "boot/efi/call_layer.h"
#include "boot/image_layout.h"

// The "i" constraint demands a compile-time constant, and %c0 prints it without the $ that AT&T
// syntax puts before immediates. The leading newline puts the marker at the start of a line of its
// own, where a text search can find it.
#define ASM_VALUE(name, value) asm volatile("\n@@asm_value@@ " #name " %c0" : : "i"(value))
// Adds the header's own start to the field's place in it: load_flags is 0x1f1 + 0x20 = 0x211.
#define BP_HDR(field) (offsetof(boot::boot_params, hdr) + offsetof(boot::setup_header, field))

// Extended asm with operands must stand inside a function, so this body exists to carry the
// markers.
void asm_offsets() {
    ASM_VALUE(BP_SCRATCH, offsetof(boot::boot_params, scratch));
    ASM_VALUE(BP_LOAD_FLAGS, BP_HDR(load_flags));
    ASM_VALUE(BP_ENTRY32_ADDRESS, BP_HDR(entry32_address));
    ASM_VALUE(BP_KERNEL_ALIGNMENT, BP_HDR(kernel_alignment_bytes));
    ASM_VALUE(LOAD_FLAG_KEEP_SEGMENTS, boot::load_flag_keep_segments);

    ASM_VALUE(ENTRY_START32, boot::entry_start32);
    ASM_VALUE(ENTRY_EFI_HANDOVER32, boot::entry_efi_handover32);
    ASM_VALUE(ENTRY_START64, boot::entry_start64);
    ASM_VALUE(ENTRY_EFI_IMAGE, boot::entry_efi_image);
    ASM_VALUE(ENTRY_EFI_HANDOVER64, boot::entry_efi_handover64);

    ASM_VALUE(KERNEL_LINK_BASE, boot::kernel_link_base);
    ASM_VALUE(DECOMPRESSOR_HEAP_SIZE, boot::decompressor_heap_size);
    ASM_VALUE(BOOT_STACK_SIZE, boot::boot_stack_size);
    ASM_VALUE(BOOT_PAGE_TABLES_SIZE, boot::boot_page_tables_size);

    // Taken from the struct itself, so a reordered efi_call_table reaches the assembly on the next
    // build.
    ASM_VALUE(EFI_CT_IMAGE_HANDLE, offsetof(efi_call_table, ImageHandle));
    ASM_VALUE(EFI_CT_SYSTEM_TABLE, offsetof(efi_call_table, SystemTable));
    ASM_VALUE(EFI_CT_CALL_ROUTINE, offsetof(efi_call_table, call_routine));
    ASM_VALUE(EFI_CT_IS_64BIT, offsetof(efi_call_table, firmware_is_64bit));
    ASM_VALUE(EFI_CT_SIZE, sizeof(efi_call_table));
}
