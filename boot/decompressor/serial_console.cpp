#include "boot/decompressor/serial_console.h"

#include "boot/decompressor/hw.h"
#include "boot/decompressor/option_search.h"
#include "boot/decompressor/string_routines.h"

namespace bootlib {

int serial_port_base;

namespace {

void out(int port, int reg, uint8_t v) { hw::outb(uint16_t(port + reg), v); }
uint8_t in(int port, int reg) { return hw::inb(uint16_t(port + reg)); }

// A port names a UART only when all eight of its registers are I/O ports;
// anything else would be cut to 16 bits and program some other device.
bool registers_in_io_space(int port) { return port >= 0 && port <= 0xffff - 7; }

}  // namespace

// "earlyprintk=[serial][,0xPORT|,ttySn][,baud]"
void setup_from_earlyprintk(const char* v) {
    int port = 0, i = 0;
    const char* end;
    if (!strncmp(v, "serial", 6)) {
        port = 0x3f8;
        i = 6;
    }
    if (v[i] == ',') ++i;
    if (i == 7 && v[7] == '0' && v[8] == 'x') {
        port = int(parse_unsigned(v + 7, &end, 16));
        if (port == 0)
            port = 0x3f8;
        else
            i = int(end - v);
    } else if (!strncmp(v + i, "ttyS", 4)) {
        port = v[i + 4] == '1' ? 0x2f8 : 0x3f8;
        int len = int(strlen(v));
        i = i + 5 < len ? i + 5 : len;
    }
    if (v[i] == ',') ++i;
    int baud = int(parse_unsigned(v + i, &end, 0));
    if (baud <= 0 || end == v + i) baud = uart::fallback_baud;
    if (port && registers_in_io_space(port)) serial_port_init(port, baud);
}

namespace {

// "console=uart8250,io,PORT[,baud]" or "console=uart,io,PORT[,baud]"
void setup_from_console(const char* v) {
    const char* end;
    int port;
    if (!strncmp(v, "uart8250,io,", 12))
        port = int(parse_unsigned(v + 12, &end, 0));
    else if (!strncmp(v, "uart,io,", 8))
        port = int(parse_unsigned(v + 8, &end, 0));
    else
        return;
    if (port == 0 || !registers_in_io_space(port)) return;
    int baud = 0;
    if (*end == ',') baud = int(parse_unsigned(end + 1, nullptr, 0));
    // No rate given, or a rate of 0 or less: keep what the UART is set to.
    if (baud <= 0) baud = baud_from_uart(port);
    serial_port_init(port, baud);
}

}  // namespace

void boot_console_setup() {
    char early[32];
    if (find_option_value("earlyprintk", early, sizeof early) > 0) setup_from_earlyprintk(early);
    if (serial_port_base) return;
    char console[64];
    if (find_option_value("console", console, sizeof console) > 0) setup_from_console(console);
}

void serial_port_init(int port, int baud) {
    out(port, uart::lcr, 0x03);
    out(port, uart::ier, 0x00);
    out(port, uart::fcr, 0x00);
    out(port, uart::mcr, 0x03);
    int divisor = uart::clock_rate / baud;
    // A rate above the clock's has no divisor: the latch would hold 0.
    if (divisor == 0) divisor = uart::clock_rate / uart::fallback_baud;
    uint8_t l = in(port, uart::lcr);
    out(port, uart::lcr, l | uart::lcr_dlab);
    out(port, uart::dll, uint8_t(divisor & 0xff));
    out(port, uart::dlm, uint8_t((divisor >> 8) & 0xff));
    out(port, uart::lcr, l & 0x7f);
    serial_port_base = port;
}

int baud_from_uart(int port) {
    uint8_t l = in(port, uart::lcr);
    out(port, uart::lcr, l | uart::lcr_dlab);
    unsigned divisor = in(port, uart::dll);
    divisor |= unsigned(in(port, uart::dlm)) << 8;
    // Puts back the line control value found on entry, so reading the rate leaves the UART as it
    // was.
    out(port, uart::lcr, l);
    // An unprogrammed latch reads 0: there is no rate to keep.
    if (divisor == 0) return uart::fallback_baud;
    return int(unsigned(uart::clock_rate) / divisor);
}

void serial_send_byte(uint8_t ch) {
    int reads = 1;
    // The bound keeps a UART that never reports ready from hanging the boot; the byte is then
    // written anyway.
    while (!(in(serial_port_base, uart::lsr) & uart::lsr_thre) && reads < uart::send_poll_limit) {
        hw::cpu_pause();
        ++reads;
    }
    out(serial_port_base, uart::thr, ch);
}

}  // namespace bootlib
