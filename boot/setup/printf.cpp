/*
 * Formats printf-style text for the setup without a C library. The public functions wrap the
 * destination in a cursor with an optional limit, and one parser walks the format, sending
 * integers to the number printer and copying the rest itself. Console output is formatted into a
 * shared static buffer and then printed as a whole, so text beyond that buffer is cut off.
 */
#include "boot/setup/printf.h"

#include "boot/decompressor/string_routines.h"
#include "boot/setup/console.h"

namespace setup {

namespace {

const char digit_chars[] = "0123456789ABCDEF";

// Where formatted bytes go; bytes past the limit are dropped.
struct text_out {
    char* at;
    // When set, it points at the last byte of the buffer, which stays reserved for the terminator.
    char* limit;  // null: no limit
    void put(char c) {
        if (!limit || at < limit) *at++ = c;
    }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int read_decimal(const char** s) {
    int v = 0;
    while (is_digit(**s)) v = v * 10 + (*(*s)++ - '0');
    return v;
}

void put_number(text_out& out, uint32_t value, int base, int width, int precision, int flags) {
    // ORing 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves '0' to '9' alone, as they already
    // have that bit.
    char locase = (flags & fmt::small) ? 0x20 : 0;
    // Zeros on the right would change the number, so left alignment cancels zero padding.
    if (flags & fmt::left) flags &= ~fmt::zeropad;
    char fill = (flags & fmt::zeropad) ? '0' : ' ';
    char sign = 0;
    if (flags & fmt::sign) {
        if (int32_t(value) < 0) {
            sign = '-';
            // Unsigned negation also handles the lowest value: 0x80000000 stays as it is and
            // prints as 2147483648 after the sign.
            value = 0u - value;
            --width;
        } else if (flags & fmt::plus) {
            sign = '+';
            --width;
        } else if (flags & fmt::space) {
            sign = ' ';
            --width;
        }
    }
    // The prefix takes its share of the width now, but is written only after any leading blanks.
    if (flags & fmt::special) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            --width;
    }
    // Octal is the longest case: 32 bits need 11 digits. They are stored lowest first and written
    // out backwards.
    char digits[12];
    int count = 0;
    if (value == 0) {
        digits[count++] = '0';
    } else {
        while (value) {
            digits[count++] = char(digit_chars[value % unsigned(base)] | locase);
            value /= unsigned(base);
        }
    }
    // Precision is the minimum digit count; an unset precision of -1 is raised here as well.
    if (count > precision) precision = count;
    width -= precision;
    // Blanks go before the sign and zeros after it. For %05d and -42 the sign leaves width 4, two
    // digits leave 2, and the result is "-0042". Each padding loop leaves width negative, so the
    // later ones add nothing.
    if (!(flags & (fmt::zeropad | fmt::left)))
        while (width-- > 0) out.put(' ');
    if (sign) out.put(sign);
    if (flags & fmt::special) {
        if (base == 8) {
            out.put('0');
        } else if (base == 16) {
            out.put('0');
            out.put(char('X' | locase));
        }
    }
    if (!(flags & fmt::left))
        while (width-- > 0) out.put(fill);
    while (count < precision--) out.put('0');
    while (count-- > 0) out.put(digits[count]);
    while (width-- > 0) out.put(' ');
}

int format_to(text_out& out, const char* format, va_list args) {
    char* start = out.at;
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            out.put(*f);
            continue;
        }
        int flags = 0;
        for (;;) {
            char c = *++f;
            if (c == '-') flags |= fmt::left;
            else if (c == '+') flags |= fmt::plus;
            else if (c == ' ') flags |= fmt::space;
            else if (c == '#') flags |= fmt::special;
            else if (c == '0') flags |= fmt::zeropad;
            else break;
        }
        int width = -1;
        if (is_digit(*f)) {
            width = read_decimal(&f);
        } else if (*f == '*') {
            ++f;
            width = va_arg(args, int);
            // A negative width argument means left alignment with its absolute value.
            if (width < 0) {
                width = -width;
                flags |= fmt::left;
            }
        }
        int precision = -1;
        if (*f == '.') {
            ++f;
            if (is_digit(*f)) {
                precision = read_decimal(&f);
            } else if (*f == '*') {
                ++f;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0) precision = 0;
        }
        char qualifier = 0;
        // At most one size letter is taken. Only 'h' changes the result; int and long are both 32
        // bits on this target.
        if (*f == 'h' || *f == 'l' || *f == 'L') qualifier = *f++;

        int base = 10;
        switch (*f) {
        case 'c':
            // The decrement comes first because the character itself takes one column.
            if (!(flags & fmt::left))
                while (--width > 0) out.put(' ');
            out.put(char(va_arg(args, int)));
            while (--width > 0) out.put(' ');
            continue;
        case 's': {
            const char* s = va_arg(args, const char*);
            // An unset precision of -1 becomes the largest size_t, so the whole string is
            // measured. With a precision, the string need not be terminated within it.
            int len = int(bootlib::strnlen(s, size_t(precision)));
            if (!(flags & fmt::left))
                while (len < width--) out.put(' ');
            for (int i = 0; i < len; ++i) out.put(s[i]);
            while (len < width--) out.put(' ');
            continue;
        }
        case 'p':
            // A plain %p prints eight digits padded with zeros.
            if (width == -1) {
                width = 8;
                flags |= fmt::zeropad;
            }
            put_number(out, uint32_t(uintptr_t(va_arg(args, void*))), 16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int*) = int(out.at - start);
            continue;
        case '%':
            out.put('%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= fmt::small;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= fmt::sign;
            break;
        case 'u':
            break;
        default:
            // An unknown conversion is echoed with its percent sign. If the format ends after '%',
            // stepping back lets the loop's increment land on the terminator again instead of
            // passing it.
            out.put('%');
            if (*f)
                out.put(*f);
            else
                --f;
            continue;
        }
        uint32_t value;
        if (qualifier == 'h') {
            unsigned raw = va_arg(args, unsigned);
            // Varargs arrive widened, so the value is cut to 16 bits: 0xffff gives -1 with %hd and
            // 65535 with %hu.
            value = (flags & fmt::sign) ? uint32_t(int32_t(int16_t(raw))) : uint32_t(uint16_t(raw));
        } else {
            value = va_arg(args, unsigned);
        }
        put_number(out, value, base, width, precision, flags);
    }
    *out.at = 0;
    // The terminator is not counted. With a limit this is the number of bytes kept, not the length
    // the full text would have had.
    return int(out.at - start);
}

char printf_buffer[printf_buffer_size];

}  // namespace

// Writes no terminator; the caller continues or ends the text at the returned pointer.
char* format_number(char* out, uint32_t value, int base, int width, int precision, int flags) {
    text_out o{out, nullptr};
    put_number(o, value, base, width, precision, flags);
    return o.at;
}

// Has no limit, so the buffer must hold the longest possible result and its terminator.
int setup_vsprintf(char* buffer, const char* format, va_list args) {
    text_out o{buffer, nullptr};
    return format_to(o, format, args);
}

int format_bounded(char* buffer, uint32_t capacity, const char* format, va_list args) {
    // Capacity must be at least 1, as one byte is set aside for the terminator.
    text_out o{buffer, buffer + capacity - 1};
    return format_to(o, format, args);
}

int setup_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = setup_vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

}  // namespace setup

extern "C" int setup_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = setup::format_bounded(setup::printf_buffer, sizeof setup::printf_buffer, format, args);
    va_end(args);
    // The text is passed as data, so percent signs in it are not interpreted again.
    setup_puts(setup::printf_buffer);
    return n;
}
