// What the minimal kernel does once its entry has set up paging, descriptors
// and a stack: nothing. It keeps the boot parameters' address and halts.
#include "boot/boot_params.h"

extern "C" [[noreturn]] void kernel_main(boot::boot_params* params) {
    asm volatile("" : : "r"(params));
    for (;;) asm volatile("cli; hlt");
}
