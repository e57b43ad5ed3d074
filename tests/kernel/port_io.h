// Port output and COM1 text for the test programs (kernel and loader).
#pragma once

#include <stdint.h>

namespace testio {

inline void outb(uint16_t port, uint8_t value) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}
inline uint8_t inb(uint16_t port) {
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

constexpr uint16_t com1 = 0x3f8;
constexpr uint16_t debug_exit_port = 0xf4;

inline void serial_putc(char c) {
    // Waits for the transmitter to be empty (bit 5 of the line status), but only for a bounded
    // number of tries, so that a port that never gets ready cannot hang the run.
    for (int spin = 0; spin < 100000 && !(inb(com1 + 5) & 0x20); ++spin) {
    }
    outb(com1, uint8_t(c));
}
inline void serial_puts(const char* s) {
    while (*s) serial_putc(*s++);
}
// Skips leading zeros but keeps those after the first digit: 0x1f0 prints as "0x1f0". The shift ==
// 0 test makes 0 print as "0x0".
inline void serial_hex(uint64_t value) {
    serial_puts("0x");
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned digit = unsigned(value >> shift) & 0xf;
        if (digit || started || shift == 0) {
            serial_putc(char(digit < 10 ? '0' + digit : 'a' + digit - 10));
            started = true;
        }
    }
}
// One "key=0x..." line.
inline void report_hex(const char* key, uint64_t value) {
    serial_puts(key);
    serial_putc('=');
    serial_hex(value);
    serial_putc('\n');
}

// With interrupts off only events such as an NMI can end the hlt, and the loop then halts again.
[[noreturn]] inline void halt_forever() {
    for (;;) asm volatile("cli; hlt");
}

}  // namespace testio
