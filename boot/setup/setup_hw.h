// The setup's contact with the machine besides BIOS calls and port I/O
// (hw::inb/hw::outb, shared with the decompressor): far memory through FS,
// segment and stack registers, processor instructions, and the switch to
// protected mode. On the target each is a few instructions (hw16.cpp,
// pm_jump.S); the host tests link a simulated machine instead.
#pragma once

#include <stdint.h>

#include "boot/head/cpu_check.h"
#include "boot/setup/stack_args.h"

namespace setup::hw {

// Memory at segment:offset, whatever the setup segment is.
uint8_t far_read8(uint16_t segment, uint16_t offset);
uint16_t far_read16(uint16_t segment, uint16_t offset);
uint32_t far_read32(uint16_t segment, uint16_t offset);
void far_write32(uint16_t segment, uint16_t offset, uint32_t value);

// The setup segment (DS) and the stack pointer (SP).
uint16_t setup_segment();
uint32_t stack_pointer();
// Offset of a setup variable in the setup segment, and back.
uint16_t near_offset(const void* p);
// E: where code, data and zero-initialised data end.
uint16_t image_end();

// One write to the delay port.
void io_delay();

// Processor.
boot::cpu::cpuid_regs cpuid(uint32_t leaf);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);
uint32_t read_eflags();
void write_eflags(uint32_t value);
uint32_t read_cr0();
void write_cr0(uint32_t value);
// FNINIT, then stores the status and control words over the presets.
void fpu_probe(uint16_t* status, uint16_t* control);

// The switch.
void disable_interrupts();
// Far call to segment:offset (high:low 16 bits); the setup's segments and
// a clear direction flag are restored before it returns.
void call_real_mode_hook(uint32_t far_address);
void load_null_idt();
// A 6-byte pseudo-descriptor: 16-bit limit, 32-bit base.
void load_gdt(const void* pseudo_descriptor);

}  // namespace setup::hw

extern "C" {
// Sets CR0.PE and far-jumps to 32-bit code that loads the flat selectors
// and jumps to `entry` with ESI = `params`.
[[noreturn]] SETUP_STACK_ARGS void pm_jump32(uint32_t entry, uint32_t params);
// HLT for ever, interrupt flag unchanged.
[[noreturn]] void setup_halt();
}
