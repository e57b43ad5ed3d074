// The setup's hardware seam on the machine itself, in real mode.
#include "boot/decompressor/hw.h"
#include "boot/setup/protected_mode.h"
#include "boot/head/cpu_instructions.h"
#include "boot/setup/setup_hw.h"

extern "C" char _setup_image_end[];
extern "C" SETUP_STACK_ARGS void real_mode_hook_call(uint32_t far_address);

namespace hw {

uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void outb(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

// REP NOP: a pause hint on processors that know it, a no-op before.
void cpu_pause() { asm volatile("rep; nop"); }

}  // namespace hw

namespace setup::hw {

uint8_t far_read8(uint16_t segment, uint16_t offset) {
    uint8_t v;
    // FS keeps the new segment afterwards, so code here cannot rely on FS across a far access. The
    // offset is widened to 32 bits because the whole register forms the address, and stray upper
    // bits would exceed the real-mode limit.
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "r"(uint32_t(segment)), "r"(uint32_t(offset)) : "memory");
    return v;
}

uint16_t far_read16(uint16_t segment, uint16_t offset) {
    uint16_t v;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(v) : "r"(uint32_t(segment)), "r"(uint32_t(offset)) : "memory");
    return v;
}

uint32_t far_read32(uint16_t segment, uint16_t offset) {
    uint32_t v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "r"(uint32_t(segment)), "r"(uint32_t(offset)) : "memory");
    return v;
}

void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
    // The memory clobber stops the compiler from moving ordinary loads and stores across the
    // write, which may alias them.
    asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:(%1)" : : "r"(uint32_t(segment)), "r"(uint32_t(offset)), "r"(value) : "memory");
}

uint16_t setup_segment() {
    uint16_t v;
    // Setup data is addressed through DS, so DS names the setup's own segment.
    asm volatile("movw %%ds, %0" : "=rm"(v));
    return v;
}

uint32_t stack_pointer() {
    uint32_t v;
    asm volatile("movl %%esp, %0" : "=r"(v));
    return v;
}

// Valid for objects in the setup segment, where a pointer is already an offset; the upper half is
// dropped.
uint16_t near_offset(const void* p) { return uint16_t(uintptr_t(p)); }

uint16_t image_end() { return uint16_t(uintptr_t(_setup_image_end)); }

// A write to port 0x80 serves as a short bus delay. The value is whatever AL holds.
void io_delay() { asm volatile("outb %%al, $0x80" : : : "memory"); }

boot::cpu::cpuid_regs cpuid(uint32_t leaf) { return boot::cpu::cpuid_instruction(leaf); }

uint64_t rdmsr(uint32_t msr) { return boot::cpu::rdmsr_instruction(msr); }

void wrmsr(uint32_t msr, uint64_t value) { boot::cpu::wrmsr_instruction(msr, value); }

uint32_t read_eflags() { return boot::cpu::read_eflags_instruction(); }

void write_eflags(uint32_t v) { boot::cpu::write_eflags_instruction(v); }

uint32_t read_cr0() {
    uint32_t v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}

void write_cr0(uint32_t v) { asm volatile("movl %0, %%cr0" : : "r"(v) : "memory"); }

void fpu_probe(uint16_t* status, uint16_t* control) {
    // The operands are read-write so that the caller's presets are really in memory beforehand.
    // Without an FPU nothing is stored and the presets remain as the sign of its absence.
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}

void disable_interrupts() { asm volatile("cli" : : : "memory"); }

void call_real_mode_hook(uint32_t far_address) { real_mode_hook_call(far_address); }

void load_null_idt() {
    // With limit 0 no vector is valid, so any interrupt or exception from here on is fatal.
    // Interrupts have to be off before this is loaded.
    static const setup::table_pointer null_idt = {0, 0};
    asm volatile("lidtl %0" : : "m"(null_idt));
}

void load_gdt(const void* pseudo_descriptor) {
    // The 32-bit form loads all 32 bits of the base; the 16-bit form would take only 24. Segment
    // registers keep their old cached descriptors until they are reloaded.
    asm volatile("lgdtl %0" : : "m"(*static_cast<const setup::table_pointer*>(pseudo_descriptor)));
}

}  // namespace setup::hw
