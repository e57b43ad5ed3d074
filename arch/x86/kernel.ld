/* The minimal kernel: one code segment and one data segment, linked at the
   kernel's physical base. startup_64 must be the very first byte. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(startup_64)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = 0x1000000;
  _text = .;
  .text : {
    KEEP(*(.head.text))
    *(.text .text.*)
  } :text
  .rodata : { *(.rodata .rodata.*) } :text
  _etext = .;

  . = ALIGN(0x1000);
  .data : { *(.data .data.*) *(.page_tables) } :data
  .bss (NOLOAD) : {
    . = ALIGN(8);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } :data
  _end = .;

  /DISCARD/ : {
    *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr)
    *(.got) *(.got.plt) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr)
  }
}
