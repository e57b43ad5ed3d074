// The C names the compiler and zlib call in the image itself.
#include "boot/decompressor/string_routines.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return bootlib::memcpy(dst, src, n); }
void* memset(void* dst, int c, size_t n) { return bootlib::memset(dst, c, n); }

}
