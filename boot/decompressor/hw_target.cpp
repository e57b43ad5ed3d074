// Hardware access on the machine itself.
#include "boot/decompressor/hw.h"

namespace hw {

uint8_t inb(uint16_t port) {
    uint8_t v;
    // With "Nd" a constant port below 256 goes into the instruction itself, and any other port
    // through dx.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void outb(uint16_t port, uint8_t value) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void cpu_pause() { asm volatile("pause"); }

void halt_forever() {
    // An interrupt ends hlt, so it is repeated.
    for (;;) asm volatile("hlt");
}

uint8_t* text_memory(uint64_t physical) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(physical));
}

}  // namespace hw
