// Read-only data of the 16-bit setup. Built with the 16-bit flags, so that the
// hand-over definitions are proved to hold their layout there too.
#include "boot/boot_params.h"
#include "boot_version.h"

static_assert(sizeof(boot::boot_params) == 4096, "boot_params under -m16");

extern "C" __attribute__((used, section(".setup.rodata"))) const char version_string[] = BOOT_VERSION_STRING;
