// The test loader's real-mode mode (entry=16), started from loader_main:
//   seg=<setup segment> ss=<stack segment, default seg> sp=<stack pointer>
//   heap=<heap_end_offset; sets load_flags bit 7> oldcmd=<offset: old protocol>
//   hook=1 (real_mode_hook) a20=0 (A20 closed first) cut=<sectors fewer>
//   sectors=<exactly this many setup sectors>
//   bioscall=<offset of bios_call> regsinit=<offset of bios_regs_init>
//   intbyte=<offset of its INT's vector byte>: instead of starting the
//   setup, run those routines under a scripted BIOS (bios_call_driver.S)
#pragma once

#include <stdint.h>

#include "tests/loader/scenario.h"

namespace testloader {

struct real_mode_scenario {
    uint16_t segment = 0x1000;
    uint16_t stack_segment = 0;  // 0: the setup segment
    uint16_t stack_pointer = 0xfff0;
    int32_t heap_end_offset = -1;  // -1: load_flags bit 7 clear
    int32_t old_cmdline_offset = -1;
    bool hook = false;
    bool close_a20 = false;
    int cut_sectors = 0;
    int load_sectors = 0;  // > 0: exactly this many setup sectors
    uint16_t bios_call = 0;  // non-zero: the bios_call driver runs
    uint16_t regs_init = 0;
    uint16_t vector_byte = 0;
};

real_mode_scenario parse_real_mode(const char* line);

[[noreturn]] void start_real_mode(const char* line, const scenario& s, const uint8_t* image,
                                  uint32_t initrd_address, uint32_t initrd_size);

}  // namespace testloader
