// The three video card drivers the mode selection knows: each lists the
// text modes it offers (its probe) and sets one of them. The table's order
// decides menu positions and which card wins a match.
#pragma once

#include <stdint.h>

#include "boot/setup/video_text_state.h"

namespace setup {

struct video_mode_entry {
    uint16_t id;
    uint16_t columns;
    uint16_t rows;
    uint16_t depth;  // 0: text (the only kind here)
};
static_assert(sizeof(video_mode_entry) == 8, "video_mode_entry is 8 bytes");

enum video_card_index : uint8_t { card_vga = 0, card_vesa = 1, card_bios = 2, video_card_count = 3 };

struct video_card {
    const char* name;
    const video_mode_entry* modes;
    int mode_count;
    uint8_t probe_class;  // 0: at the start; 1: after "scan"
    uint16_t extra_first;  // ids accepted unlisted: first <= id < first + count
    uint16_t extra_count;
};

extern video_card video_card_table[video_card_count];

// Set by every set operation that may have wiped the screen.
extern uint8_t screen_restore_needed;

// Dispatch by table position (no function pointers: the build's stack
// check follows direct calls only).
int card_probe(int card);
int card_set(int card, const video_mode_entry& mode);

int vga_card_probe();
int vga_card_set(const video_mode_entry& mode);
int vesa_card_probe();
int vesa_card_set(const video_mode_entry& mode);
int bios_card_probe();
int bios_card_set(const video_mode_entry& mode);

int mode_id_listed(uint16_t id);
int bios_set_text_mode(uint8_t mode);
void reprogram_text_height();

// VGA registers.
uint16_t crt_port_base();
uint8_t crt_read(uint16_t port, uint8_t index);
void crt_write(uint16_t port, uint8_t index, uint8_t value);
void load_font_8x8();
void load_font_8x14();
void program_480_lines();

// Mode lists built on the heap start at its position aligned to 2.
video_mode_entry* begin_heap_mode_list();
// Appends a record when 8 bytes are free; false when the heap is full.
bool append_heap_mode(uint16_t id, uint16_t columns, uint16_t rows);

// One INT 10h call from a fresh record with AX, BX, CX set; returns AX in
// the low and BX in the high 16 bits, as the BIOS left them. Its own frame,
// and arguments in registers on the target: the setup's stack is small.
#if defined(__i386__)
#define VIDEO_REGPARM __attribute__((regparm(3)))
#else
#define VIDEO_REGPARM
#endif
VIDEO_REGPARM uint32_t video_bios(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0);
inline uint16_t result_ax(uint32_t r) { return uint16_t(r); }
inline uint16_t result_bx(uint32_t r) { return uint16_t(r >> 16); }

// BIOS data area, segment 0.
namespace bda {
constexpr uint16_t columns = 0x44a, rows_minus_1 = 0x484, font_height = 0x485;
}

}  // namespace setup
