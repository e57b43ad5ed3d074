// The processor and the image itself, on the machine.
#include "boot/efi/efi_cpu.h"
#include "boot/image_layout.h"

// Linker-script and head symbols; taken RIP-relative, so no GOT is needed.
extern "C" {
extern const char start32[] __attribute__((visibility("hidden")));
extern const char _file_end[] __attribute__((visibility("hidden")));
extern const char _image_end[] __attribute__((visibility("hidden")));
// The kernel's footprint and the target gap, from the head of this image.
extern const uint64_t head_memory[2] __attribute__((visibility("hidden")));
}

namespace efi_cpu {

uint64_t image_start() {
    uint64_t address;
    asm("leaq start32(%%rip), %0" : "=r"(address));
    return address;
}

uint64_t loaded_image_size() {
    uint64_t start, end;
    asm("leaq start32(%%rip), %0" : "=r"(start));
    asm("leaq _file_end(%%rip), %0" : "=r"(end));
    return end - start;
}

uint64_t image_memory_size() {
    uint64_t end;
    asm("leaq _image_end(%%rip), %0" : "=r"(end));
    // As the builder computes the header's value.
    return boot::image_memory_size(head_memory[0], head_memory[1], end - image_start());
}

void disable_interrupts_and_load_gdt(uint64_t gdtr) {
    asm volatile("cli\n\tlgdt (%0)" : : "r"(gdtr) : "memory");
}

}  // namespace efi_cpu
