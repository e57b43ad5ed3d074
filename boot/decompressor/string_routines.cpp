/*
 * Supplies memory, string and number-parsing routines that need no C library. They keep no state
 * and trust the caller for valid pointers, buffer sizes and terminated strings. The two number
 * parsers stop at the first character that is not a digit, and overflow wraps without a report.
 */
#include "boot/decompressor/string_routines.h"

namespace bootlib {

void* memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    // The word copy advances d and s, so the tail loop below starts where it ended: with 8-byte
    // words, n = 13 moves one word and then 5 single bytes.
    size_t words = n / sizeof(unsigned long);
#if defined(__x86_64__)
    // Ascending 8-byte moves: the string instruction is the fastest way
    // without vector registers, and stays correct for a lower destination.
    asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
#else
    for (; words; --words) {
        unsigned long w;
        // Going through w permits unaligned pointers, and reads the whole word before any of it is
        // overwritten.
        __builtin_memcpy(&w, s, sizeof w);
        __builtin_memcpy(d, &w, sizeof w);
        d += sizeof w;
        s += sizeof w;
    }
#endif
    for (size_t i = 0; i < n % sizeof(unsigned long); ++i) d[i] = s[i];
    return dst;
}

void* memset(void* dst, int c, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(c);
    return dst;
}

int bytes_differ(const void* a, const void* b, size_t n) {
    auto* x = static_cast<const uint8_t*>(a);
    auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return 1;
    return 0;
}

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

int strcmp(const char* a, const char* b) {
    auto* x = reinterpret_cast<const unsigned char*>(a);
    auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *x == *y) ++x, ++y;
    return int(*x) - int(*y);
}

int strncmp(const char* a, const char* b, size_t n) {
    auto* x = reinterpret_cast<const unsigned char*>(a);
    auto* y = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        // Bytes compare as unsigned, so 0x80 and above sort after ASCII.
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
        if (!x[i]) break;
    }
    return 0;
}

char* strstr(const char* haystack, const char* needle) {
    size_t hl = strlen(haystack), nl = strlen(needle);
    // Written as i + nl <= hl because hl - nl would wrap for a needle longer than the haystack. An
    // empty needle matches at once.
    for (size_t i = 0; i + nl <= hl; ++i)
        if (nl == 0 || !bytes_differ(haystack + i, needle, nl)) return const_cast<char*>(haystack + i);
    return nullptr;
}

int parse_decimal(const char* s) {
    unsigned v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + unsigned(*s++ - '0');
    return int(v);
}

static int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static bool is_hex_prefix(const char* t) {
    return t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
}

// Base 0 takes the base from the text: "0x1f" gives 31, "017" gives 15 and "17" gives 17. With no
// digit at all the result is 0 and *end_out shows where reading stopped.
uint64_t parse_unsigned(const char* text, const char** end_out, unsigned base) {
    if (base == 0) {
        if (text[0] == '0')
            base = (is_hex_prefix(text) && digit_value(text[2]) >= 0) ? 16 : 8;
        else
            base = 10;
    }
    if (base == 16 && is_hex_prefix(text)) text += 2;
    uint64_t value = 0;
    for (;;) {
        int d = digit_value(*text);
        // A digit too large for the base ends the number, so "019" in octal yields 1.
        if (d < 0 || d >= int(base)) break;
        value = value * base + unsigned(d);
        ++text;
    }
    if (end_out) *end_out = text;
    return value;
}

}  // namespace bootlib
