// The video seam on the machine itself, in real mode.
#include "boot/setup/video_hw.h"

namespace setup::video_hw {

uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void outb(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void outw(uint16_t port, uint16_t value) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

void far_write16(uint16_t segment, uint16_t offset, uint16_t value) {
    asm volatile("movw %w0, %%fs\n\tmovw %w2, %%fs:(%1)"
                 :
                 : "r"(uint32_t(segment)), "r"(uint32_t(offset)), "r"(value)
                 : "memory");
}

// DS is the setup segment, and the setup is linked at its offsets in it.
void* near_pointer(uint32_t offset) { return reinterpret_cast<void*>(uintptr_t(offset)); }

}  // namespace setup::video_hw
