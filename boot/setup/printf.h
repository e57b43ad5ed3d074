// The setup's small formatter: 32-bit arguments, no floating point.
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace setup {

namespace fmt {
constexpr int left = 1, plus = 2, space = 4, special = 8, zeropad = 16, sign = 32, small = 64;
}

// Stores the text and a NUL; returns the bytes stored without the NUL. The
// buffer must hold the whole text.
int setup_vsprintf(char* buffer, const char* format, va_list args);
int setup_sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes value in base 8, 10 or 16; returns the position after the last byte.
char* format_number(char* out, uint32_t value, int base, int width, int precision, int flags);

// As setup_vsprintf, but stores at most capacity - 1 bytes and the NUL; a
// longer text is cut there. Returns the bytes stored.
int format_bounded(char* buffer, uint32_t capacity, const char* format, va_list args);

// Size of setup_printf's buffer, with its NUL.
constexpr uint32_t printf_buffer_size = 1024;

}  // namespace setup

// Formats into a buffer of its own (not on the stack, which is small) and
// writes it with setup_puts. Returns the bytes written.
extern "C" int setup_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
