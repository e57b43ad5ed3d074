// The last step of the setup: interrupts off, A20 on, coprocessor reset,
// interrupt controllers masked, empty interrupt table, own descriptor table,
// and the jump into the 32-bit entry.
#pragma once

#include <stdint.h>

namespace setup {

struct __attribute__((packed)) table_pointer {
    uint16_t limit;
    uint32_t base;
};

extern const uint64_t switch_gdt[5];
extern table_pointer switch_gdt_pointer;

[[noreturn]] void enter_protected_mode();

}  // namespace setup
