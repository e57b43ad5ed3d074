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
#define ENTRY_STATE_SIZE 0x70

#ifndef __ASSEMBLER__
#include <stdint.h>

struct entry_state {
    uint64_t rax, rbx, rbp, rsi, rsp, rflags;
    uint64_t cs, ds, es, ss, fs, gs;
    uint64_t bss_dirty;
    uint64_t run_address;
};
static_assert(sizeof(entry_state) == ENTRY_STATE_SIZE, "entry.S stores by these offsets");
#endif
