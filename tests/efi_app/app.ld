/* The test application: one position-independent program linked at 0,
   wrapped into a PE image by make_pe.py. No GOT, no absolute addresses. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(efi_app_main)
SECTIONS
{
    . = 0;
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .got : { *(.got) *(.got.plt) }
    _file_end = .;
    .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
    _image_end = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) *(.dynsym .dynstr .hash .gnu.hash .dynamic) }
}
