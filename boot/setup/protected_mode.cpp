#include "boot/setup/protected_mode.h"

#include "boot/decompressor/hw.h"
#include "boot/setup/a20_gate.h"
#include "boot/setup/console.h"
#include "boot/setup/setup_hw.h"
#include "boot/setup/setup_state.h"

namespace setup {

// 0x10 flat code, 0x18 flat data, 0x20 a task state that only gives TR
// something valid to hold.
alignas(16) const uint64_t switch_gdt[5] = {
    0,
    0,
    0x00cf9b000000ffffull,
    0x00cf93000000ffffull,
    0x0000890010000067ull,
};
table_pointer switch_gdt_pointer;

namespace {

void out_delayed(uint16_t port, uint8_t value) {
    ::hw::outb(port, value);
    hw::io_delay();
}

}  // namespace

void enter_protected_mode() {
    const boot::setup_header& h = boot_params.hdr;
    if (h.real_mode_hook) {
        hw::call_real_mode_hook(h.real_mode_hook);
    } else {
        hw::disable_interrupts();
        out_delayed(0x70, 0x80);  // NMI off
    }
    if (open_a20_gate()) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }
    out_delayed(0xf0, 0);  // coprocessor reset
    out_delayed(0xf1, 0);
    out_delayed(0xa1, 0xff);  // slave: all masked
    out_delayed(0x21, 0xfb);  // master: all but the cascade
    hw::load_null_idt();
    uint32_t base = uint32_t(hw::setup_segment()) * 16;
    switch_gdt_pointer.limit = sizeof switch_gdt - 1;
    switch_gdt_pointer.base = base + hw::near_offset(switch_gdt);
    hw::load_gdt(&switch_gdt_pointer);
    pm_jump32(h.entry32_address, base + hw::near_offset(&boot_params));
}

}  // namespace setup
