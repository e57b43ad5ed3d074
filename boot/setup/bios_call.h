// The one way the setup calls the BIOS: a register record loaded before a
// software interrupt and stored after it. Records are plain locals of their
// callers; every call starts from bios_regs_init, so a BIOS function that
// returns without touching the flags leaves the carry flag set.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/setup/stack_args.h"

namespace setup {

// 44 bytes, the same layout for input and output. The 16-bit and 8-bit
// views name the low parts of the 32-bit registers.
struct __attribute__((packed)) bios_regs {
    union {
        uint32_t edi;
        uint16_t di;
    };
    union {
        uint32_t esi;
        uint16_t si;
    };
    union {
        uint32_t ebp;
        uint16_t bp;
    };
    uint32_t esp_slot;  // not loaded; meaningless on output
    union {
        uint32_t ebx;
        uint16_t bx;
        struct {
            uint8_t bl, bh;
        };
    };
    union {
        uint32_t edx;
        uint16_t dx;
        struct {
            uint8_t dl, dh;
        };
    };
    union {
        uint32_t ecx;
        uint16_t cx;
        struct {
            uint8_t cl, ch;
        };
    };
    union {
        uint32_t eax;
        uint16_t ax;
        struct {
            uint8_t al, ah;
        };
    };
    uint16_t gs;
    uint16_t fs;
    uint16_t es;
    uint16_t ds;
    uint32_t eflags;
};

constexpr uint32_t eflags_carry = 1u << 0;
constexpr uint32_t eflags_zero = 1u << 6;

static_assert(sizeof(bios_regs) == 44, "bios_regs layout");
static_assert(offsetof(bios_regs, edi) == 0, "bios_regs.edi");
static_assert(offsetof(bios_regs, esi) == 4, "bios_regs.esi");
static_assert(offsetof(bios_regs, ebp) == 8, "bios_regs.ebp");
static_assert(offsetof(bios_regs, esp_slot) == 12, "bios_regs.esp_slot");
static_assert(offsetof(bios_regs, ebx) == 16, "bios_regs.ebx");
static_assert(offsetof(bios_regs, edx) == 20, "bios_regs.edx");
static_assert(offsetof(bios_regs, ecx) == 24, "bios_regs.ecx");
static_assert(offsetof(bios_regs, eax) == 28, "bios_regs.eax");
static_assert(offsetof(bios_regs, gs) == 32, "bios_regs.gs");
static_assert(offsetof(bios_regs, fs) == 34, "bios_regs.fs");
static_assert(offsetof(bios_regs, es) == 36, "bios_regs.es");
static_assert(offsetof(bios_regs, ds) == 38, "bios_regs.ds");
static_assert(offsetof(bios_regs, eflags) == 40, "bios_regs.eflags");

}  // namespace setup

extern "C" {

// Loads the registers from `in` (the ESP slot skipped), issues INT
// `vector`, and when `out` is not null stores the registers as the
// interrupt left them (`out` may be `in`; otherwise `in` is never
// written). Keeps the caller's general registers, FS, GS and EFLAGS;
// returns with DS = ES = the setup segment and the direction flag clear.
SETUP_STACK_ARGS void bios_call(uint8_t vector, const setup::bios_regs* in, setup::bios_regs* out);

// Zeroes the record, presets the carry flag, and fills DS, ES, FS and GS
// from the current segment registers.
SETUP_STACK_ARGS void bios_regs_init(setup::bios_regs* regs);

}
