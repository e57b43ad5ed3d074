/*
 * Lets the user pick a mode at the keyboard and returns the choice as a request number, without
 * setting it. video_menu first waits for Enter, and a space or the timeout ends it with 0x0f04,
 * which keeps the current mode. After that it prints the list and reads an entry until one is not
 * "scan"; each scan probes the class 1 cards and shows the list again.
 */
#include "boot/setup/video_menu.h"

#include "boot/setup/bios_call.h"
#include "boot/setup/console.h"
#include "boot/setup/printf.h"
#include "boot/setup/video_cards.h"
#include "boot/setup/video_select.h"

namespace setup {

namespace {

struct key_result {
    uint16_t ax, dx;
    uint32_t eflags;
};

__attribute__((noinline)) key_result keyboard_call(uint8_t vector, uint8_t ah) {
    bios_regs r;
    bios_regs_init(&r);
    r.ah = ah;
    bios_call(vector, &r, &r);
    return {r.ax, r.dx, r.eflags};
}

// Keys run from 0 to 9, then a to z; modes after that get a blank and are chosen by id.
char next_key(char key) {
    if (key == '9') return 'a';
    if (key == 'z' || key == ' ') return ' ';
    return char(key + 1);
}

bool entry_character(int c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

int read_key() { return keyboard_call(0x16, 0x00).ax & 0xff; }

int key_waiting() { return (keyboard_call(0x16, 0x01).eflags & eflags_zero) ? 0 : 1; }

void flush_keys() {
    while (key_waiting()) read_key();
}

uint8_t rtc_seconds() { return uint8_t(keyboard_call(0x1a, 0x02).dx >> 8); }

__attribute__((noinline)) int read_key_timeout() {
    uint8_t t = rtc_seconds();
    // Counts changes of the clock's second, not full seconds. The first change may come at once,
    // so the wait is between 29 and 30 seconds.
    int count = 30;
    for (;;) {
        if (key_waiting()) return read_key();
        uint8_t now = rtc_seconds();
        if (now != t) {
            if (--count == 0) return 0;
            t = now;
        }
    }
}

__attribute__((noinline)) void print_mode_list() {
    int total = 0;
    for (const video_card& card : video_card_table) total += card.mode_count;
    int per_line = total > 19 ? 3 : 1;
    for (int i = 0; i < per_line; ++i) setup_puts("Mode: Resolution:  Type: ");
    setup_puts("\n");
    char key = '0';
    int column = 0;
    for (const video_card& card : video_card_table) {
        for (int i = 0; i < card.mode_count; ++i) {
            const video_mode_entry& e = card.modes[i];
            // A hidden mode must not use up a key, or the keys would no longer agree with the
            // positions.
            if (!mode_shown_in_menu(e)) continue;
            char rows[8];
            setup_sprintf(rows, "%d", e.rows);
            setup_printf("%c %03X %4dx%-7s %-6s", key, e.id, e.columns, rows, card.name);
            if (++column == per_line) {
                setup_puts("\n");
                column = 0;
            }
            key = next_key(key);
        }
    }
    if (column) setup_puts("\n");
}

__attribute__((noinline)) uint32_t read_mode_entry() {
    char buffer[4];
    int held = 0;
    for (;;) {
        int c = read_key();
        if (c == 0x0d) break;
        if (c == 0x08) {
            if (held) {
                setup_puts("\b \b");
                --held;
            }
        } else if (entry_character(c) && held < 4) {
            buffer[held++] = char(c);
            setup_putchar(c);
        }
    }
    setup_puts("\n");
    // An empty entry keeps the current mode.
    if (!held) return 0x0f04;
    uint32_t value = 0;
    for (int i = 0; i < held; ++i) {
        // Bit 5 turns capitals into small letters and is already set in digits. Letters past f go
        // on counting, so g is 16, and "scan" gives 28 * 4096 + 12 * 256 + 10 * 16 + 23 = 0x1ccb7,
        // which needs more than 16 bits.
        int c = buffer[i] | 0x20;
        value = value * 16 + uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

uint16_t video_menu() {
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    // Keys typed before the prompt must not answer it.
    flush_keys();
    for (;;) {
        int key = read_key_timeout();
        if (key == ' ' || key == 0) return 0x0f04;
        if (key == 0x0d) break;
        setup_putchar(0x07);
    }
    for (;;) {
        print_mode_list();
        setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        uint32_t value = read_mode_entry();
        // Compared before the cast, since cut to 16 bits "scan" would look like the request
        // 0xccb7.
        if (value != scan_entry) return uint16_t(value);
        probe_card_class(1);
    }
}

}  // namespace setup
