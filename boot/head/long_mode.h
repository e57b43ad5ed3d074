/* What the head and the mixed-mode call share on their ways into long mode,
   for assembly sources. */
#pragma once

#define MSR_EFER        0xc0000080
#define EFER_LME_BIT    8

/* The descriptor table: the head's and the one the mixed-mode call returns
   to long mode with are laid out alike, so that 0x10 and 0x18 mean the same
   in both. Slot 0 is the table's own pseudo-descriptor, whose base the user
   fills in. */
.macro boot_gdt_entries
    .word 0x2f
    .long 0
    .word 0
    .quad 0
    .quad 0x00af9a000000ffff                /* 0x10: 64-bit code */
    .quad 0x00cf92000000ffff                /* 0x18: flat data */
    .quad 0x0080890000000000                /* 0x20: task state */
    .quad 0                                 /* 0x28: its upper half */
.endm

/* EFER.LME set (read, modify, write) and the null LDT, with paging still off.
   Uses EAX, ECX and EDX. */
.macro enable_long_mode_efer
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr
    xorl %eax, %eax
    lldt %ax
.endm
