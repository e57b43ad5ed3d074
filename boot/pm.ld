/*
 * The protected-mode program, linked at 0 and run wherever it is loaded.
 *
 * Order matters: the inflated kernel grows from the output address towards
 * the moved copy and may overwrite everything before the packed kernel's
 * unread part, so whatever runs after inflation is linked behind the member.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(start32)

SECTIONS
{
    . = 0;

    /* Entries at fixed offsets, the way into long mode and the move. */
    .head : {
        KEEP(*(.head.entries))
        KEEP(*(.head.cpu_check))
    }

    .packed_kernel : {
        KEEP(*(.packed_kernel))
    }

    .text : {
        KEEP(*(.text.relocated_tail))
        *(.text .text.*)
    }

    .rodata : {
        *(.rodata .rodata.*)
    }

    .got : {
        _got_start = .;
        *(.got)
        *(.got.plt)
        _got_end = .;
    }

    .data : {
        *(.data .data.*)
        /* The EFI call layer's two records, 97 packed bytes each, side by
           side, the 32-bit one first. call_routine (at +88) holds the
           routine's link-time address, which is its offset from start32;
           the EFI entry adds L once. Linker data make no relocation, so
           the relocation check still refuses every absolute value. */
        . = ALIGN(8);
        efi_call_table32 = .;
        . += 88;
        QUAD(efi_mixed_mode_call)
        BYTE(0)
        efi_call_table64 = .;
        . += 88;
        QUAD(efi_call)
        BYTE(1)
    }

    /* The image's CRC goes in the last 4 bytes of a length that is a
       multiple of 32 (16 for the header, 32 for the PE file alignment). The
       section's address is computed out here, where '.' is absolute: the
       zeros in between are padding and nothing else. */
    _data_end = .;
    .image_crc (_data_end + ((32 - ((_data_end + 4) & 31)) & 31)) : {
        image_crc_slot = .;
        LONG(0)
    }
    _file_end = .;

    /* Heap and boot stack first, in a section of their own: the stricter
       alignment of some decompressor variable must not open a gap between
       the file and the zero-initialised area. */
    .bss (NOLOAD) : {
        _bss_start = .;
        KEEP(*(.head.bss))
    }
    .bss.decompressor (NOLOAD) : {
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        _bss_end = .;
    }

    .page_tables (NOLOAD) : ALIGN(4096) {
        KEEP(*(.head.page_tables))
    }
    _image_end = .;

    /DISCARD/ : {
        *(.comment)
        *(.note*)
        *(.eh_frame*)
        *(.interp)
        *(.dynsym .dynstr .hash .gnu.hash .dynamic)
    }
}

ASSERT(start32 == 0, "start32 must be the first byte")
ASSERT(_file_end % 32 == 0, "the loaded part must be a multiple of 32 bytes")
ASSERT(image_crc_slot - _data_end < 32, "only padding may stand between the data and the CRC")
ASSERT(image_crc_slot == _file_end - 4, "the CRC slot must be the last 4 bytes")
ASSERT(_bss_start == _file_end, "the zero-initialised area must follow the file")
ASSERT(boot_heap == _bss_start, "the heap must open the zero-initialised area")
ASSERT(boot_page_tables == ALIGN(_bss_end, 4096), "page tables on the next 4 KiB boundary")
ASSERT(efi_call_table64 == efi_call_table32 + 97, "the EFI call records lie side by side")
ASSERT(relocated_tail >= packed_kernel_end, "relocated_tail must follow the packed kernel")
ASSERT(decompress_kernel >= packed_kernel_end, "decompress_kernel must follow the packed kernel")
