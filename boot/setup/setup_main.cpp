/*
 * Runs the setup from the header copy to the jump into 32-bit code, with boot_params as the block
 * the steps share. The header copy comes first because set_heap_end and enter_protected_mode
 * decide by its fields. A failed processor check prints a message and halts before the memory and
 * video steps run.
 */
#include "boot/setup/setup_main.h"

#include "boot/decompressor/option_search.h"
#include "boot/decompressor/serial_console.h"
#include "boot/setup/bios_call.h"
#include "boot/setup/cmdline.h"
#include "boot/setup/console.h"
#include "boot/setup/cpu_check.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/heap.h"
#include "boot/setup/memory_probe.h"
#include "boot/setup/protected_mode.h"
#include "boot/setup/setup_hw.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/video_mode.h"

namespace setup {

boot::boot_params boot_params;

void copy_header() {
    copy_from_far(&boot_params.hdr, hw::setup_segment(), offsetof(boot::boot_params, hdr), sizeof boot_params.hdr);
}

void set_heap_end() {
    if (boot_params.hdr.load_flags & boot::load_flag_heap_end_valid) {
        // With heap_end_offset 0xfe00 and a stack pointer of 0xfff0 the choice is between 0x10000
        // and 0xfdf0; the heap ends at 0xfdf0, 0x200 bytes below the stack pointer.
        setup_heap_end = heap_end_for(boot_params.hdr.heap_end_offset, hw::stack_pointer());
    } else {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
        // Position and end coincide here, so the heap holds no bytes.
        setup_heap_end = setup_heap_position = hw::image_end();
    }
}

namespace {

__attribute__((noinline)) void notify_long_mode_only() {
    bios_regs r;
    bios_regs_init(&r);
    r.ax = 0xec00;
    r.bx = 2;
    bios_call(0x15, &r, nullptr);
}

}  // namespace

}  // namespace setup

extern "C" void setup_main() {
    using namespace setup;
    copy_header();
    apply_old_cmdline_protocol();
    bootlib::boot_console_setup();
    if (bootlib::find_option_flag("debug") > 0) setup_puts("early console in setup code\n");
    set_heap_end();
    if (check_cpu_requirements()) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }
    notify_long_mode_only();
    probe_memory();
    read_keyboard_state();
    read_system_config_table();
    read_speedstep_info();
    choose_video_mode();
    enter_protected_mode();
}
