// A small simulated PC for the setup's host tests: a BIOS that answers from
// handlers and checks every record it is given, I/O ports (UART, keyboard
// controller with an A20 output bit, port 0x92, CMOS index, PICs, delay
// port), a processor with CPUID leaves and MSRs, and a far memory of 1 MiB +
// 64 KiB whose A20 line masks address bit 20.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/head/cpu_check.h"
#include "boot/setup/bios_call.h"

namespace fake {

struct bios_call_record {
    uint8_t vector;
    setup::bios_regs in;
};

struct port_access {
    char kind;  // 'r' or 'w'
    uint16_t port;
    uint8_t value;
    bool operator==(const port_access& o) const { return kind == o.kind && port == o.port && value == o.value; }
};

// What each A20 mechanism does on this machine.
struct a20_behaviour {
    bool by_bios = false;
    bool by_kbc = false;
    bool by_port92 = false;
    // Passes of the test after the mechanism acted before the line follows.
    int delay_reads = 0;
};

struct machine {
    uint16_t segment = 0x1000;
    uint32_t sp = 0xfff0;
    uint16_t image_end = 0x4fc0;
    uint16_t fs = 0, gs = 0;

    std::vector<uint8_t> memory;  // 0x110000 bytes
    bool a20 = false;
    a20_behaviour a20_by;
    int a20_pending = -1;  // reads until A20 turns on; -1: nothing pending

    // BIOS: the handler may change the registers; a call whose handler does
    // nothing returns the record as it came, carry flag included.
    std::function<void(uint8_t vector, setup::bios_regs& r)> bios;
    std::vector<bios_call_record> calls;
    std::string screen;  // INT 10h AH=0Eh output

    // Ports.
    std::vector<port_access> ports;
    int delays = 0;
    bool kbc_present = true;
    int kbc_busy_reads = 0;         // status reads with input full first
    std::vector<uint8_t> kbc_output;  // bytes waiting at port 0x60
    bool kbc_expect_output_port = false;
    uint8_t kbc_output_port = 0;
    uint8_t port92 = 0;
    std::string serial;  // bytes sent to COM1's THR
    uint8_t uart_lcr = 0, uart_dll = 0, uart_dlm = 0;

    // Processor.
    uint32_t eflags = 0x2;
    uint32_t eflags_fixed = 0;  // bits that cannot be changed
    std::map<uint32_t, boot::cpu::cpuid_regs> leaves;
    std::function<boot::cpu::cpuid_regs(uint32_t leaf)> cpuid;  // overrides leaves when set
    std::map<uint32_t, uint64_t> msrs;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    uint32_t cr0 = 0x10;
    bool fpu = true;

    // The switch.
    bool interrupts_off = false;
    std::vector<uint32_t> hook_calls;
    bool idt_null_loaded = false;
    uint16_t gdt_limit = 0;
    uint32_t gdt_base = 0;

    // Offsets handed out for setup variables (near_offset), and back.
    std::vector<const void*> near_objects;
    void* near_pointer(uint16_t offset) const;

    uint32_t linear(uint16_t seg, uint16_t off) const;
    uint8_t& byte(uint32_t linear_address);
    void put16(uint16_t seg, uint16_t off, uint16_t v);
    void put32(uint16_t seg, uint16_t off, uint32_t v);
    uint32_t get32(uint32_t linear_address) const;
    std::vector<port_access> writes_to(uint16_t port) const;
    // BIOS calls with this vector (and AH, when given).
    std::vector<bios_call_record> calls_of(uint8_t vector, int ah = -1) const;
};

extern machine m;

// A fresh machine and fresh setup state (as after the entry cleared its
// zero-initialised data).
void reset();

struct halted {};
struct jumped {
    uint32_t entry, params;
};

// The record bios_regs_init gives on this machine, for comparisons.
setup::bios_regs initial_regs();

}  // namespace fake
