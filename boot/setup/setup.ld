/* The 16-bit setup: symbol values are offsets in the setup segment, which are
   the offsets in the image file (boot sector at 0, setup header from 0x1f1). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_start)

SECTIONS
{
    . = 0x268;
    .text : {
        KEEP(*(.setup.text))
        *(.text .text.*)
    }
    .rodata : {
        KEEP(*(.setup.rodata))
        *(.rodata .rodata.*)
    }
    .data : {
        *(.data .data.*)
        /* The setup checks this word before anything else: a loader that
           loaded too few sectors is caught by it. */
        . = ALIGN(4);
        LONG(0x5a5aaa55)
    }
    _setup_data_end = .;
    .bss (NOLOAD) : {
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        . += 0x200;   /* stack */
    }
    _setup_memory_end = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
