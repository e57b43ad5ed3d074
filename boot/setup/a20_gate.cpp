/*
 * Turns on the A20 address line by trying the BIOS, then the keyboard controller, then port 0x92,
 * and probing memory after each attempt. No method's own status counts as success; the probe alone
 * decides. The round repeats up to the attempt limit, since a slow machine may respond late.
 */
#include "boot/setup/a20_gate.h"

#include "boot/decompressor/hw.h"
#include "boot/setup/bios_call.h"
#include "boot/setup/setup_hw.h"

namespace setup {

namespace {

constexpr uint16_t kbc_data = 0x60, kbc_status = 0x64, system_control = 0x92;
constexpr uint8_t kbc_output_full = 0x01, kbc_input_full = 0x02;

void a20_by_bios() {
    bios_regs r;
    bios_regs_init(&r);
    r.ax = 0x2401;
    bios_call(0x15, &r, nullptr);
}

void a20_by_kbc() {
    kbc_wait_idle();
    ::hw::outb(kbc_status, 0xd1);  // write the output port
    kbc_wait_idle();
    ::hw::outb(kbc_data, 0xdf);    // A20 on
    kbc_wait_idle();
    ::hw::outb(kbc_status, 0xff);  // pulses nothing
    kbc_wait_idle();
}

void a20_by_port92() {
    uint8_t v = ::hw::inb(system_control);
    // Bit 1 enables A20 and bit 0 resets the machine, so bit 0 is cleared whatever was read.
    v = uint8_t((v & ~0x01) | 0x02);  // never the reset line
    ::hw::outb(system_control, v);
}

}  // namespace

uint32_t a20_is_on(int passes) {
    // 0000:0200 is linear 0x200 and ffff:0210 is 0xffff0 + 0x210 = 0x100200, exactly 1 MiB higher.
    // With A20 off both reach the same cell.
    uint32_t saved = hw::far_read32(0x0000, 0x200);
    uint32_t counter = saved;
    uint32_t result = 0;
    for (int i = 0; i < passes; ++i) {
        // A fresh value each pass rules out a chance match: high memory that happened to equal one
        // counter differs from the next.
        ++counter;
        hw::far_write32(0x0000, 0x200, counter);
        hw::io_delay();
        uint32_t high = hw::far_read32(0xffff, 0x210);
        if (high != counter) {
            result = high ^ counter;
            break;
        }
    }
    hw::far_write32(0x0000, 0x200, saved);
    return result;
}

int kbc_wait_idle() {
    int absent = 0;
    for (int i = 0; i < kbc_poll_limit; ++i) {
        hw::io_delay();
        uint8_t status = ::hw::inb(kbc_status);
        // An absent controller reads as 0xff. The count covers the whole call and is not reset by
        // other values.
        if (status == 0xff && ++absent == kbc_absent_reads) return -1;
        // Pending output is read and dropped, because idle means both buffers are empty.
        if (status & kbc_output_full) {
            hw::io_delay();
            (void)::hw::inb(kbc_data);
        } else if (!(status & kbc_input_full)) {
            return 0;
        }
    }
    return -1;
}

int open_a20_gate() {
    for (int attempt = 0; attempt < a20_attempts; ++attempt) {
        if (a20_is_on(a20_quick_passes)) return 0;
        a20_by_bios();
        if (a20_is_on(a20_quick_passes)) return 0;
        bool kbc_failed = kbc_wait_idle() != 0;
        // The wait above took time, so a BIOS switch that acts late can show here before the
        // controller is touched.
        if (a20_is_on(a20_quick_passes)) return 0;
        if (!kbc_failed) {
            a20_by_kbc();
            if (a20_is_on(a20_long_passes)) return 0;
        }
        a20_by_port92();
        if (a20_is_on(a20_long_passes)) return 0;
    }
    return -1;
}

}  // namespace setup
