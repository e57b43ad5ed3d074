// The interactive video menu and the keyboard and clock it waits on.
#pragma once

#include <stdint.h>

#include "boot/setup/video_cards.h"

namespace setup {

// The entry "scan" yields: BIOS modes are probed and the list shown again.
constexpr uint32_t scan_entry = 0x1ccb7;

// The menu lists a mode, and counts a position for it, only when both its
// columns and its rows are known.
inline bool mode_shown_in_menu(const video_mode_entry& e) { return e.columns && e.rows; }

uint16_t video_menu();
void print_mode_list();
uint32_t read_mode_entry();

int read_key();
int key_waiting();
void flush_keys();
uint8_t rtc_seconds();
int read_key_timeout();

}  // namespace setup
