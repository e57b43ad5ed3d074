/* The 16-bit setup: symbol values are offsets in the setup segment, which are
   the offsets in the image file (boot sector at 0, setup header from 0x1f1). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
    . = 0x268;
    .text : {
        KEEP(*(.setup.entry))
        /* What a setup loaded short of its signature still runs. */
        KEEP(*(.setup.first))
        _setup_first_end = .;
        *(.text .text.*)
    }
    .rodata : {
        KEEP(*(.setup.rodata))
        *(.rodata .rodata.*)
    }
    .data : {
        *(.data .data.*)
        /* The last initialised word, checked at the entry. */
        . = ALIGN(4);
        setup_signature = .;
        LONG(0x5a5aaa55)
    }
    _setup_data_end = .;
    .bss (NOLOAD) : {
        _setup_bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
    }
    /* E: the heap starts here; heap_end_offset carries E. */
    _setup_image_end = .;
    /* With the stack that a loader without heap_end_offset gets. */
    _setup_memory_end = _setup_image_end + 0x200;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}

ASSERT(_setup_first_end <= 0x400, "the missing-signature path must lie in the first setup sector")
ASSERT(_setup_memory_end <= 0x10000, "the setup must fit its segment with its stack")
