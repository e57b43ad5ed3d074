// A small simulated PC for the host tests: 8250-style UARTs with divisor
// latches and a status register, VGA text buffers with guard bytes, a log of
// every port write, and a halt that unwinds back into the test.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace fake {

struct uart {
    uint8_t lcr = 0, ier = 0, fcr = 0, mcr = 0, dll = 0, dlm = 0;
    // LSR reads that report "busy" before THRE comes; -1 never comes.
    int busy_reads = 0;
    int lsr_reads = 0;
    std::string sent;
    unsigned divisor() const { return unsigned(dlm) << 8 | dll; }
};

struct port_write {
    uint16_t port;
    uint8_t value;
    bool operator==(const port_write& o) const { return port == o.port && value == o.value; }
};

constexpr uint64_t colour_text = 0xb8000, mono_text = 0xb0000;
constexpr size_t text_window = 0x8000, guard = 512;
constexpr uint8_t guard_byte = 0xa5;

struct machine {
    std::map<uint16_t, uart> uarts;  // by I/O base
    std::vector<port_write> writes;
    std::vector<uint64_t> text_mapped;
    // Each text window lies between guard bytes, and those between pages
    // that fault.
    uint8_t* colour = nullptr;
    uint8_t* mono = nullptr;

    uart& add_uart(uint16_t base) { return uarts[base]; }
    uint8_t* screen(uint64_t phys) { return (phys == mono_text ? mono : colour) + guard; }
    bool guards_intact() const;
    // Everything the console sent to the serial port at `base`.
    std::string serial(uint16_t base = 0x3f8) const;
    // `count` characters from the start of row `row` of a screen `width` wide.
    std::string screen_row(uint64_t phys, int row, int width, int count);
};

extern machine m;

// Clears the machine and the decompressor's state, as at a fresh boot.
void reset();

struct halted {};

}  // namespace fake
