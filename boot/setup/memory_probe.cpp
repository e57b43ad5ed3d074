#include "boot/setup/memory_probe.h"

#include "boot/decompressor/string_routines.h"
#include "boot/setup/bios_call.h"
#include "boot/setup/cpu_check.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/setup_hw.h"
#include "boot/setup/setup_state.h"

namespace setup {

e820_bios_record e820_buffer;

namespace {

// Each query in a function of its own, so that the records of the queries
// never pile up on the small stack.
#define QUERY __attribute__((noinline))

bool carry(const bios_regs& r) { return r.eflags & eflags_carry; }

QUERY void detect_e820() {
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0xe820;
    in.ecx = sizeof(boot::e820_range);
    in.edx = e820_signature;
    in.edi = hw::near_offset(&e820_buffer);
    int count = 0;
    do {
        bios_call(0x15, &in, &out);
        in.ebx = out.ebx;
        if (carry(out)) break;
        if (out.eax != e820_signature) {
            count = 0;
            break;
        }
        bootlib::memcpy(&boot_params.e820_table[count++], &e820_buffer.range, sizeof e820_buffer.range);
    } while (in.ebx != 0 && count < e820_max_records);
    boot_params.e820_count = uint8_t(count);
}

QUERY void detect_e801() {
    bios_regs out;
    bios_regs_init(&out);
    out.ax = 0xe801;
    bios_call(0x15, &out, &out);
    if (carry(out)) return;
    // Some BIOSes answer in CX and DX instead; if either is non-zero, that pair is used.
    if (out.cx || out.dx) {
        out.ax = out.cx;
        out.bx = out.dx;
    }
    uint32_t below16 = out.ax, blocks = out.bx;
    if (below16 > 0x3c00) return;
    // AX counts KiB from 1 to 16 MiB, BX 64 KiB blocks above that. A full 0x3c00 with 0x700 blocks
    // gives 1792 * 64 + 15360 = 130048 KiB. Anything less means a hole below 16 MiB, and the upper
    // memory is left out.
    boot_params.alt_mem_kib = below16 == 0x3c00 ? blocks * 64 + 0x3c00 : below16;
}

QUERY void detect_88() {
    bios_regs out;
    bios_regs_init(&out);
    out.ah = 0x88;
    bios_call(0x15, &out, &out);
    // On a carry AX holds an error code, not a size.
    if (!carry(out)) boot_params.screen.ext_mem_kib = out.ax;
}

}  // namespace

void probe_memory() {
    detect_e820();
    detect_e801();
    detect_88();
}

void read_keyboard_state() {
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x02;
    bios_call(0x16, &in, &out);
    boot_params.keyboard_status = out.al;
    // Shortest delay, fastest rate.
    in.ax = 0x0305;
    // BX is still zero from the init and selects both settings.
    bios_call(0x16, &in, nullptr);
}

void read_system_config_table() {
    bios_regs out;
    bios_regs_init(&out);
    out.ah = 0xc0;
    bios_call(0x15, &out, &out);
    if (carry(out)) return;
    uint16_t length = hw::far_read16(out.es, out.bx);
    // Clipped so that a long BIOS table cannot overrun the field.
    if (length > sizeof boot_params.system_config_table) length = sizeof boot_params.system_config_table;
    copy_from_far(boot_params.system_config_table, out.es, out.bx, length);
}

void read_speedstep_info() {
    // The level has to be set by the processor check first; left at zero, the query is skipped.
    if (cpu_probe.level <= 5) return;
    bios_regs out;
    bios_regs_init(&out);
    out.ax = 0xe980;
    out.edx = 0x47534943;
    bios_call(0x15, &out, &out);
    boot_params.speedstep_info[0] = out.eax;
    boot_params.speedstep_info[1] = out.ebx;
    boot_params.speedstep_info[2] = out.ecx;
    boot_params.speedstep_info[3] = out.edx;
}

}  // namespace setup
