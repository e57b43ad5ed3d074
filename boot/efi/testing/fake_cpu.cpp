// The processor and image of the stub in the host tests.
#include "boot/efi/efi_cpu.h"
#include "boot/efi/testing/sim_firmware.h"

#include <cstring>

namespace efi_fake_cpu {
uint64_t image_start = 0;
uint64_t loaded_size = 0;
uint64_t memory_size = 0;
bool interrupts_disabled = false;
uint64_t gdtr = 0;
uint16_t gdt_limit = 0;
uint64_t gdt_base = 0;

void reset() {
    image_start = loaded_size = memory_size = gdtr = gdt_base = 0;
    gdt_limit = 0;
    interrupts_disabled = false;
}
}  // namespace efi_fake_cpu

namespace efi_cpu {

uint64_t image_start() { return efi_fake_cpu::image_start; }
uint64_t loaded_image_size() { return efi_fake_cpu::loaded_size; }
uint64_t image_memory_size() { return efi_fake_cpu::memory_size; }

void disable_interrupts_and_load_gdt(uint64_t gdtr) {
    // The firmware still relies on its own descriptor table until it has exited, so an early load
    // is noted. With no active firmware there is nothing to check.
    if (efi_sim::active && !efi_sim::active->exited)
        efi_sim::active->violations.push_back("descriptor table loaded before ExitBootServices");
    efi_fake_cpu::interrupts_disabled = true;
    efi_fake_cpu::gdtr = gdtr;
    // The operand is ten packed bytes, a 16-bit limit and at offset 2 a 64-bit base. Both are
    // copied out, so they stay readable when the operand's memory is reused.
    std::memcpy(&efi_fake_cpu::gdt_limit, reinterpret_cast<const void*>(uintptr_t(gdtr)), 2);
    std::memcpy(&efi_fake_cpu::gdt_base, reinterpret_cast<const void*>(uintptr_t(gdtr + 2)), 8);
}

}  // namespace efi_cpu
