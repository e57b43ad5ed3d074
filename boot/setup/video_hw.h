// The video code's contact with the machine besides BIOS calls: the VGA
// register ports, 16-bit stores into far memory (text cells), and the
// setup-segment address of a heap block. On the target each is an
// instruction or two (video_hw16.cpp); the host tests link a simulated VGA.
#pragma once

#include <stdint.h>

namespace setup::video_hw {

uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);
// One 16-bit write: low byte to `port`, high byte to `port` + 1.
void outw(uint16_t port, uint16_t value);

void far_write16(uint16_t segment, uint16_t offset, uint16_t value);

// The heap hands out offsets in the setup segment; this is the pointer.
void* near_pointer(uint32_t offset);

}  // namespace setup::video_hw
