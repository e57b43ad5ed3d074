#include "boot/setup/console.h"

#include "boot/decompressor/serial_console.h"
#include "boot/setup/bios_call.h"

// setup_puts and what it calls lie in the first setup sector: the message
// for a setup loaded short of its signature goes through them. They are
// built for size (the sector is small).
#define FIRST_SECTOR __attribute__((section(".setup.first")))

extern "C" FIRST_SECTOR __attribute__((noinline)) void setup_put_byte(uint8_t ch) {
    setup::bios_regs r;
    bios_regs_init(&r);
    r.bx = 0x0007;  // page 0, grey in graphics modes
    r.cx = 1;
    r.ah = 0x0e;
    r.al = ch;
    bios_call(0x10, &r, nullptr);
    if (bootlib::serial_port_base) bootlib::serial_send_byte(ch);
}

extern "C" void setup_putchar(int ch) {
    if (ch == '\n') setup_put_byte('\r');
    setup_put_byte(uint8_t(ch));
}

// Does what setup_putchar does for each byte, without leaving the sector.
extern "C" FIRST_SECTOR void setup_puts(const char* s) {
    for (; *s; ++s) {
        if (*s == '\n') setup_put_byte('\r');
        setup_put_byte(uint8_t(*s));
    }
}
