// Every setup message goes to the BIOS screen and, once the early console
// has a port, to the serial line.
#pragma once

#include <stdint.h>

// The first-sector routines take their argument in EAX on the target: it
// keeps them small enough for that sector.
#if defined(__i386__)
#define SETUP_REGPARM __attribute__((regparm(1)))
#else
#define SETUP_REGPARM
#endif

extern "C" {
void setup_putchar(int ch);
SETUP_REGPARM void setup_puts(const char* s);
// One byte to both outputs, as it is (no CR for a newline).
SETUP_REGPARM void setup_put_byte(uint8_t ch);
}
