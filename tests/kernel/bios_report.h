// What only the 16-bit setup fills from the BIOS, and the interrupt
// controllers as the kernel finds them. Reported raw; the boot tests judge it.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "tests/kernel/port_io.h"

namespace testio {

inline void report_bios_handover(const boot::boot_params& p) {
    report_hex("heap_end_offset", p.hdr.heap_end_offset);
    report_hex("video_request", p.hdr.video_request);
    report_hex("ext_mem_kib", p.screen.ext_mem_kib);
    report_hex("keyboard_status", p.keyboard_status);
    report_hex("video_page", p.screen.video_page);
    report_hex("video_flags", p.screen.video_flags);
    report_hex("font_height", p.screen.font_height);
    report_hex("ega_info", p.screen.ega_info);
    report_hex("display_kind", p.screen.display_kind);
    serial_puts("system_config_table=");
    for (uint8_t b : p.system_config_table) {
        serial_putc("0123456789abcdef"[b >> 4]);
        serial_putc("0123456789abcdef"[b & 15]);
    }
    serial_putc('\n');
    serial_puts("speedstep_info=");
    for (int i = 0; i < 4; ++i) {
        if (i) serial_putc(',');
        serial_hex(p.speedstep_info[i]);
    }
    serial_putc('\n');
    // The header copy whole, for the boot tests to hold against the file.
    serial_puts("setup_header=");
    const uint8_t* h = reinterpret_cast<const uint8_t*>(&p.hdr);
    for (unsigned i = 0; i < sizeof p.hdr; ++i) {
        serial_putc("0123456789abcdef"[h[i] >> 4]);
        serial_putc("0123456789abcdef"[h[i] & 15]);
    }
    serial_putc('\n');
    report_hex("pic_master_mask", inb(0x21));
    report_hex("pic_slave_mask", inb(0xa1));
}

}  // namespace testio
