// The machine state the test kernel saw at its entry, recorded by entry.S.
#pragma once

#define ENTRY_RAX 0x00
#define ENTRY_RBX 0x08
#define ENTRY_RBP 0x10
#define ENTRY_RSI 0x18
#define ENTRY_RSP 0x20
#define ENTRY_RFLAGS 0x28
#define ENTRY_CS 0x30
#define ENTRY_DS 0x38
#define ENTRY_ES 0x40
#define ENTRY_SS 0x48
#define ENTRY_FS 0x50
#define ENTRY_GS 0x58
#define ENTRY_BSS_DIRTY 0x60
#define ENTRY_RUN_ADDRESS 0x68
#define ENTRY_CR0 0x70
#define ENTRY_CR3 0x78
#define ENTRY_CR4 0x80
#define ENTRY_EFER 0x88
/* sgdt stores 10 bytes here: the limit lands at +6, the base at +8. */
#define ENTRY_GDTR 0x90
#define ENTRY_TR 0xa0
#define ENTRY_LDTR 0xa8
/* Entries of the tables in use at entry, read through CR3. */
#define ENTRY_PML4 0xb0     /* [0], [1] */
#define ENTRY_PDPT 0xc0     /* [0] to [4] */
#define ENTRY_PD 0xe8       /* [0], [1], [2047] counted across the directories */
#define ENTRY_STATE_SIZE 0x100

#ifndef __ASSEMBLER__
#include <stdint.h>

struct entry_state {
    uint64_t rax, rbx, rbp, rsi, rsp, rflags;
    uint64_t cs, ds, es, ss, fs, gs;
    uint64_t bss_dirty;
    uint64_t run_address;
    uint64_t cr0, cr3, cr4, efer;
    uint16_t gdtr_pad[3];
    uint16_t gdt_limit;
    uint64_t gdt_base;
    uint64_t tr, ldtr;
    uint64_t pml4[2];
    uint64_t pdpt[5];
    uint64_t pd[3];
};
static_assert(sizeof(entry_state) == ENTRY_STATE_SIZE, "entry.S stores by these offsets");
static_assert(__builtin_offsetof(entry_state, gdt_limit) == ENTRY_GDTR + 6, "sgdt layout");
static_assert(__builtin_offsetof(entry_state, pd) == ENTRY_PD, "entry.S stores by these offsets");
#endif
