/* The test kernel: loadable segments for code, read-only data, data,
   scratch, and a little data followed by the zero-initialised data; large
   enough that inflation and segment placement are really exercised. The symbols bound each segment's file contents so the
   kernel can checksum exactly what the ELF file carries. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(startup_64)

PHDRS
{
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
  scratch PT_LOAD FLAGS(6);
  bss PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = 0x1000000;
  .text : {
    __segment0_start = .;
    KEEP(*(.head.text))
    *(.text .text.*)
    __segment0_end = .;
  } :text

  . = ALIGN(0x1000);
  .rodata : {
    __segment1_start = .;
    *(.rodata .rodata.*)
    __segment1_end = .;
  } :rodata

  . = ALIGN(0x1000);
  .data : {
    __segment2_start = .;
    *(.data .data.*)
    __segment2_end = .;
  } :data

  /* What the kernel writes before its own page tables are live (its state
     record, stack, descriptor table, page tables, checksum table):
     file-backed, and left out of the checksums except for the pattern that
     opens it, which is never written. */
  . = ALIGN(0x1000);
  .scratch : {
    __scratch_start = .;
    __scratch_pattern_start = .;
    KEEP(*(.scratch.pattern))
    __scratch_pattern_end = .;
    *(.scratch)
    *(.page_tables)
    __scratch_end = .;
  } :scratch

  /* The last segment starts with a little file data and goes on as .bss,
     so its memory size exceeds its file size. */
  . = ALIGN(0x1000);
  .late : {
    __segment3_start = .;
    *(.late.data)
    __segment3_end = .;
  } :bss
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  } :bss
  _end = .;

  /DISCARD/ : {
    *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr)
    *(.got) *(.got.plt) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr)
  }
}
