/* The 32-bit processor check as one block of code at 0, entry first. Anything
   but code would need a relocation at run time, so there is nothing else. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(check_cpu_requirements)
SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.cpu_check_entry))
        *(.text .text.*)
    }
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
ASSERT(check_cpu_requirements == 0, "the processor check entry must be the first byte")
