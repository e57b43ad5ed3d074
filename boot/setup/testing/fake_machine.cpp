/*
 * Stands in for the hardware under the setup on the host: BIOS calls, ports, far memory, processor
 * instructions and the switch to protected mode act on the one global machine m and leave their
 * traces in it. A test calls reset first, since the memory has no bytes until then, sets the
 * fields of m it cares about, runs setup code and reads the records. pm_jump32 and setup_halt
 * throw, which gives the test control back from functions that must not return.
 */
#include "boot/setup/testing/fake_machine.h"

#include <gtest/gtest.h>
#include <string.h>

#include "boot/decompressor/hw.h"
#include "boot/decompressor/serial_console.h"
#include "boot/setup/cpu_check.h"
#include "boot/setup/heap.h"
#include "boot/setup/memory_probe.h"
#include "boot/setup/protected_mode.h"
#include "boot/setup/setup_hw.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/video_text_state.h"

extern "C" {
uint32_t setup_heap_position;
uint32_t setup_heap_end;
}

namespace fake {

machine m;

namespace {

constexpr uint32_t memory_size = 0x110000;
constexpr uint16_t com1 = 0x3f8;

// Turns the line on at once, or starts a countdown that far_read32 finishes. The first test keeps
// a second mechanism from restarting a countdown that is already running.
void a20_acts() {
    if (m.a20 || m.a20_pending >= 0) return;
    if (m.a20_by.delay_reads > 0)
        m.a20_pending = m.a20_by.delay_reads;
    else
        m.a20 = true;
}

}  // namespace

// With A20 off, ffff:0010 gives 0x100000 and wraps to 0. The largest sum, 0xffff0 + 0xffff =
// 0x10ffef, still lies inside memory_size.
uint32_t machine::linear(uint16_t seg, uint16_t off) const {
    uint32_t a = uint32_t(seg) * 16 + off;
    return a20 ? a : a & ~0x100000u;
}

// at() throws for an address outside the memory, so a stray access ends the test instead of
// corrupting the host.
uint8_t& machine::byte(uint32_t linear_address) { return memory.at(linear_address); }

void machine::put16(uint16_t seg, uint16_t off, uint16_t v) {
    // The offset wraps inside its segment: a word put at offset 0xffff has its high byte at offset
    // 0.
    for (int i = 0; i < 2; ++i) byte(linear(seg, uint16_t(off + i))) = uint8_t(v >> (8 * i));
}

void machine::put32(uint16_t seg, uint16_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(linear(seg, uint16_t(off + i))) = uint8_t(v >> (8 * i));
}

// Takes a linear address as it is, so the A20 mask does not apply here.
uint32_t machine::get32(uint32_t a) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(memory.at(a + i)) << (8 * i);
    return v;
}

// Inverse of near_offset: 0x8200 is entry 2. Only the exact offsets handed out are accepted;
// 0x8210, or an entry not yet given, yields null.
void* machine::near_pointer(uint16_t offset) const {
    size_t index = (offset - 0x8000u) / 0x100u;
    if (offset < 0x8000 || offset % 0x100 || index >= near_objects.size()) return nullptr;
    return const_cast<void*>(near_objects[index]);
}

std::vector<port_access> machine::writes_to(uint16_t port) const {
    std::vector<port_access> out;
    for (const auto& p : ports)
        if (p.kind == 'w' && p.port == port) out.push_back(p);
    return out;
}

std::vector<bios_call_record> machine::calls_of(uint8_t vector, int ah) const {
    std::vector<bios_call_record> out;
    // The filter looks at AH as the caller passed it, not at the answer; a negative ah matches
    // every function of the vector.
    for (const auto& c : calls)
        if (c.vector == vector && (ah < 0 || c.in.ah == ah)) out.push_back(c);
    return out;
}

setup::bios_regs initial_regs() {
    setup::bios_regs r;
    memset(&r, 0, sizeof r);
    // Carry is preset so that a call the handler ignores comes back looking like a failure.
    r.eflags = setup::eflags_carry;
    r.ds = r.es = m.segment;
    r.fs = m.fs;
    r.gs = m.gs;
    return r;
}

void reset() {
    // Comes first: it also drops the BIOS handler and the logs, and the heap line at the end reads
    // the fresh image_end.
    m = machine{};
    m.memory.assign(memory_size, 0);
    memset(&setup::boot_params, 0, sizeof setup::boot_params);
    memset(&setup::cpu_probe, 0, sizeof setup::cpu_probe);
    memset(setup::missing_words, 0, sizeof setup::missing_words);
    memset(&setup::e820_buffer, 0, sizeof setup::e820_buffer);
    memset(&setup::switch_gdt_pointer, 0, sizeof setup::switch_gdt_pointer);
    setup::text_segment = 0;
    setup::adapter_kind = setup::adapter_cga;
    setup::forced_cols = setup::forced_rows = 0;
    bootlib::serial_port_base = 0;
    // An empty heap at the image end; code that needs heap space must first have its end raised,
    // by set_heap_end or by the test.
    setup_heap_position = setup_heap_end = m.image_end;
}

}  // namespace fake

using fake::m;

extern "C" void bios_regs_init(setup::bios_regs* regs) { *regs = fake::initial_regs(); }

namespace {

enum reg_bit { r_eax = 1, r_ebx = 2, r_ecx = 4, r_edx = 8, r_esi = 16, r_edi = 32, r_ebp = 64 };

// The registers the setup's calls may set, for the functions it uses;
// -1 for functions this table does not know (other users of the fake).
int named_registers(uint8_t vector, const setup::bios_regs& r) {
    if (vector == 0x10 && r.ah == 0x0e) return r_eax | r_ebx | r_ecx;
    if (vector == 0x10 && r.ah == 0x03) return r_eax | r_ebx;
    if (vector == 0x10 && r.ah == 0x0f) return r_eax;
    if (vector == 0x15 && r.ax == 0xe820) return r_eax | r_ebx | r_ecx | r_edx | r_edi;
    if (vector == 0x15 && r.ax == 0xe980) return r_eax | r_edx;
    if (vector == 0x15 && r.ax == 0xec00) return r_eax | r_ebx;
    if (vector == 0x15 && (r.ax == 0xe801 || r.ah == 0x88 || r.ah == 0xc0 || r.ax == 0x2401)) return r_eax;
    if (vector == 0x16 && r.ah == 0x02) return r_eax;
    if (vector == 0x16 && r.ax == 0x0305) return r_eax | r_ebx;
    return -1;
}

// Registers outside the named ones hold 0, and so does the upper half of
// EAX (every named function takes AX or AH only).
void expect_only_named(uint8_t vector, const setup::bios_regs& r) {
    // The negative answer has to be sorted out before the mask test, because -1 has all bits set
    // and would pass as a mask naming every register.
    int named = named_registers(vector, r);
    if (named < 0) return;
    const std::pair<int, uint32_t> regs[] = {{r_ebx, r.ebx}, {r_ecx, r.ecx}, {r_edx, r.edx},
                                             {r_esi, r.esi}, {r_edi, r.edi}, {r_ebp, r.ebp}};
    for (const auto& [bit, value] : regs)
        EXPECT_TRUE((named & bit) || value == 0)
            << "INT " << std::hex << int(vector) << " AX " << r.ax << ": register " << bit << " set to " << value;
    EXPECT_EQ(r.eax >> 16, 0u) << "INT " << std::hex << int(vector) << ": upper EAX";
}

}  // namespace

extern "C" void bios_call(uint8_t vector, const setup::bios_regs* in, setup::bios_regs* out) {
    // Every record comes from bios_regs_init: carry preset, the setup's
    // segments, nothing in the ESP slot.
    EXPECT_TRUE(in->eflags & setup::eflags_carry) << "carry not preset, INT " << int(vector);
    EXPECT_EQ(in->ds, m.segment) << "DS, INT " << int(vector);
    EXPECT_EQ(in->es, m.segment) << "ES, INT " << int(vector);
    EXPECT_EQ(in->fs, m.fs);
    EXPECT_EQ(in->gs, m.gs);
    EXPECT_EQ(in->esp_slot, 0u);
    expect_only_named(vector, *in);
    // Recorded before the handler runs, so the log keeps the input registers even when the handler
    // changes its copy or throws.
    m.calls.push_back({vector, *in});
    setup::bios_regs r = *in;
    if (vector == 0x10 && in->ah == 0x0e) m.screen += char(in->al);
    // The line reacts before the handler, which can still decide what flags and registers the
    // caller sees.
    if (vector == 0x15 && in->ax == 0x2401 && m.a20_by.by_bios) fake::a20_acts();
    if (m.bios) m.bios(vector, r);
    if (out) *out = r;
}

extern "C" void pm_jump32(uint32_t entry, uint32_t params) { throw fake::jumped{entry, params}; }
extern "C" void setup_halt() { throw fake::halted{}; }

namespace hw {

uint8_t inb(uint16_t port) {
    uint8_t v = 0xff;
    if (port >= fake::com1 && port < fake::com1 + 8) {
        int reg = port - fake::com1;
        bool dlab = m.uart_lcr & 0x80;
        // Line status with the transmitter bits set, so code that waits for room to send goes on
        // at once.
        if (reg == 5) v = 0x60;
        else if (reg == 3) v = m.uart_lcr;
        else if (reg == 0 && dlab) v = m.uart_dll;
        else if (reg == 1 && dlab) v = m.uart_dlm;
        else v = 0;
        return v;  // not logged: the console polls it often
    }
    if (port == 0x64) {
        if (!m.kbc_present) {
            v = 0xff;
        } else if (m.kbc_busy_reads > 0) {
            --m.kbc_busy_reads;
            v = 0x02;
        } else {
            v = m.kbc_output.empty() ? 0x00 : 0x01;
        }
    } else if (port == 0x60) {
        v = 0;
        // A read takes one byte off the queue, so the status port shows no more output once the
        // queue is drained.
        if (!m.kbc_output.empty()) {
            v = m.kbc_output.front();
            m.kbc_output.erase(m.kbc_output.begin());
        }
    } else if (port == 0x92) {
        v = m.port92;
    }
    m.ports.push_back({'r', port, v});
    return v;
}

void outb(uint16_t port, uint8_t value) {
    if (port >= fake::com1 && port < fake::com1 + 8) {
        int reg = port - fake::com1;
        bool dlab = m.uart_lcr & 0x80;
        if (reg == 3) m.uart_lcr = value;
        else if (reg == 0 && dlab) m.uart_dll = value;
        else if (reg == 1 && dlab) m.uart_dlm = value;
        else if (reg == 0) m.serial += char(value);
        return;
    }
    if (port == 0x80) {
        // Shares its counter with io_delay and stays out of the port log, so delays do not disturb
        // comparisons of port sequences.
        ++m.delays;
        return;
    }
    m.ports.push_back({'w', port, value});
    if (port == 0x64 && m.kbc_present) {
        // Command 0xd1 makes the next byte at port 0x60 the controller's output port, whose bit 1
        // is the A20 gate. A different command in between cancels that.
        m.kbc_expect_output_port = value == 0xd1;
    } else if (port == 0x60 && m.kbc_present && m.kbc_expect_output_port) {
        m.kbc_expect_output_port = false;
        m.kbc_output_port = value;
        if ((value & 0x02) && m.a20_by.by_kbc) fake::a20_acts();
    } else if (port == 0x92) {
        // Bit 0 of this port resets the processor, so a write must leave it clear.
        EXPECT_FALSE(value & 0x01) << "port 0x92 reset line pulsed";
        m.port92 = value;
        if ((value & 0x02) && m.a20_by.by_port92) fake::a20_acts();
    }
}

void cpu_pause() {}

}  // namespace hw

namespace setup::hw {

uint8_t far_read8(uint16_t segment, uint16_t offset) { return m.byte(m.linear(segment, offset)); }

uint16_t far_read16(uint16_t segment, uint16_t offset) {
    return uint16_t(far_read8(segment, offset) | far_read8(segment, uint16_t(offset + 1)) << 8);
}

uint32_t far_read32(uint16_t segment, uint16_t offset) {
    // The countdown moves on 32-bit reads alone, and before the read itself. With delay_reads 2
    // the first read still wraps and the second already sees the line on.
    if (m.a20_pending > 0 && --m.a20_pending == 0) {
        m.a20 = true;
        m.a20_pending = -1;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(far_read8(segment, uint16_t(offset + i))) << (8 * i);
    return v;
}

void far_write32(uint16_t segment, uint16_t offset, uint32_t value) { m.put32(segment, offset, value); }

uint16_t setup_segment() { return m.segment; }
uint32_t stack_pointer() { return m.sp; }

// The first variable asked for gets 0x8000, the next 0x8100, and a repeated address gets its old
// offset back. The steps of 0x100 leave room for 128 variables before the offset exceeds 16 bits.
uint16_t near_offset(const void* p) {
    for (size_t i = 0; i < m.near_objects.size(); ++i)
        if (m.near_objects[i] == p) return uint16_t(0x8000 + 0x100 * i);
    m.near_objects.push_back(p);
    return uint16_t(0x8000 + 0x100 * (m.near_objects.size() - 1));
}

uint16_t image_end() { return m.image_end; }

void io_delay() { ++m.delays; }

boot::cpu::cpuid_regs cpuid(uint32_t leaf) {
    if (m.cpuid) return m.cpuid(leaf);
    auto it = m.leaves.find(leaf);
    return it == m.leaves.end() ? boot::cpu::cpuid_regs{0, 0, 0, 0} : it->second;
}

// An MSR that was not set reads as 0.
uint64_t rdmsr(uint32_t msr) { return m.msrs[msr]; }

void wrmsr(uint32_t msr, uint64_t value) {
    m.msrs[msr] = value;
    m.msr_writes.push_back({msr, value});
}

uint32_t read_eflags() { return m.eflags; }
// Fixed bits keep their old value. With eflags 0x2 and eflags_fixed 0x200000, writing 0x200002
// reads back 0x2, as on a processor whose ID flag cannot be toggled.
void write_eflags(uint32_t value) { m.eflags = (value & ~m.eflags_fixed) | (m.eflags & m.eflags_fixed); }
uint32_t read_cr0() { return m.cr0; }
void write_cr0(uint32_t value) { m.cr0 = value; }

void fpu_probe(uint16_t* status, uint16_t* control) {
    // Without a coprocessor the caller's presets stay untouched, which is how the caller can tell
    // that nothing answered.
    if (!m.fpu) return;
    *status = 0;
    *control = 0x037f;
}

void disable_interrupts() { m.interrupts_off = true; }
void call_real_mode_hook(uint32_t far_address) { m.hook_calls.push_back(far_address); }
void load_null_idt() { m.idt_null_loaded = true; }

// After enter_protected_mode the limit is 39, for five 8-byte descriptors, and the base is the
// segment times 16 plus the near_offset value, for example 0x10000 + 0x8100 = 0x18100.
void load_gdt(const void* pseudo_descriptor) {
    const auto* p = static_cast<const setup::table_pointer*>(pseudo_descriptor);
    m.gdt_limit = p->limit;
    m.gdt_base = p->base;
}

}  // namespace setup::hw
