/* The descriptor table of the way into long mode, for assembly sources. The
   head's table and the one the mixed-mode call returns to long mode with are
   laid out alike, so that 0x10 and 0x18 mean the same in both. Slot 0 is the
   table's own pseudo-descriptor, whose base the user fills in. */
#pragma once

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
