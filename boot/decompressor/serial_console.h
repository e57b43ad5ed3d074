// Early serial console shared by the boot stages: the port is chosen from the
// "earlyprintk" or "console" options and programmed as an 8250-style UART.
#pragma once

#include <stdint.h>

namespace bootlib {

// I/O base of the UART in use; 0 means no serial output.
extern int serial_port_base;

void boot_console_setup();
// baud: at least 1.
void serial_port_init(int port, int baud);
// Sets up the port that an "earlyprintk" value names, if it names one.
void setup_from_earlyprintk(const char* value);
int baud_from_uart(int port);
void serial_send_byte(uint8_t ch);

namespace uart {
constexpr int thr = 0, dll = 0, ier = 1, dlm = 1, fcr = 2, lcr = 3, mcr = 4, lsr = 5;
constexpr uint8_t lcr_dlab = 0x80;
constexpr uint8_t lsr_thre = 0x20;
constexpr int clock_rate = 115200;
constexpr int fallback_baud = 9600;
constexpr int send_poll_limit = 65535;
}  // namespace uart

}  // namespace bootlib
