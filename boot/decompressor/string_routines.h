// String and memory routines of the boot stages. They live in a namespace so
// that the host tests keep the C library's own; the image exports the C names
// separately (c_abi.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bootlib {

// Strictly forward, machine words first: a copy to a lower address over an
// overlapping source is correct.
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
// 0 when the first n bytes are equal, 1 otherwise.
int bytes_differ(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strstr(const char* haystack, const char* needle);
int parse_decimal(const char* s);
uint64_t parse_unsigned(const char* text, const char** end_out, unsigned base);

}  // namespace bootlib
