/*
 * Stands in for the port, halt and text memory functions of the hw namespace, so that the console
 * code runs inside a host process. Port accesses are looked up among the UARTs of the global
 * machine m, and the text windows are real memory between guards. reset() must run before a test
 * touches the screen, since it maps the windows and hands them to m.
 */
#include "boot/decompressor/testing/fake_hw.h"

#include <string.h>
#include <sys/mman.h>

#include <stdexcept>

#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/hw.h"
#include "boot/decompressor/serial_console.h"

namespace fake {

machine m;

namespace {

// guard bytes, the window, guard bytes, with a faulting page on either side.
uint8_t* fenced_text_window() {
    constexpr size_t page = 4096, inner = text_window + 2 * guard;
    // 0x8000 + 2 * 512 = 33792 bytes round up to 9 pages, 36864 bytes. The 3072 spare bytes end up
    // below the leading guard.
    constexpr size_t span = (inner + page - 1) / page * page;
    void* p = mmap(nullptr, span + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map a text window");
    auto* base = static_cast<uint8_t*>(p) + page;
    mprotect(base, span, PROT_READ | PROT_WRITE);
    // Placed so that the trailing guard ends right at the upper fence.
    return base + span - inner;
}

}  // namespace

void reset() {
    // Statics, so the windows are mapped once and later resets only refill them.
    static uint8_t* const colour = fenced_text_window();
    static uint8_t* const mono = fenced_text_window();
    m = machine();
    // Assigning a new machine has nulled both pointers.
    m.colour = colour;
    m.mono = mono;
    memset(colour, guard_byte, text_window + 2 * guard);
    memset(mono, guard_byte, text_window + 2 * guard);
    decomp::g = decomp::state{};
    bootlib::serial_port_base = 0;
}

bool machine::guards_intact() const {
    for (const uint8_t* buf : {colour, mono})
        for (size_t i = 0; i < guard; ++i)
            if (buf[i] != guard_byte || buf[guard + text_window + i] != guard_byte) return false;
    return true;
}

std::string machine::serial(uint16_t base) const {
    auto it = uarts.find(base);
    return it == uarts.end() ? std::string() : it->second.sent;
}

std::string machine::screen_row(uint64_t phys, int row, int width, int count) {
    std::string s;
    // A cell is two bytes, character then attribute, hence the factor 2 here and the even offsets
    // below.
    const uint8_t* p = screen(phys) + size_t(row) * width * 2;
    for (int x = 0; x < count; ++x) s += char(p[2 * x]);
    return s;
}

namespace {

// A UART covers 8 ports from its base. *reg is written only when one is found.
uart* uart_at(uint16_t port, int* reg) {
    for (auto& [base, u] : m.uarts)
        if (port >= base && port < base + 8) {
            *reg = port - base;
            return &u;
        }
    return nullptr;
}

}  // namespace

}  // namespace fake

namespace hw {

using fake::m;

uint8_t inb(uint16_t port) {
    int reg;
    fake::uart* u = fake::uart_at(port, &reg);
    // A port without a device reads as all ones.
    if (!u) return 0xff;
    bool dlab = u->lcr & 0x80;
    switch (reg) {
        case 0: return dlab ? u->dll : 0;
        case 1: return dlab ? u->dlm : u->ier;
        case 3: return u->lcr;
        case 4: return u->mcr;
        case 5: {
            ++u->lsr_reads;
            // With busy_reads = 10 the first ten reads return 0 and the eleventh reports ready.
            // The count runs on across bytes sent.
            bool busy = u->busy_reads < 0 || u->lsr_reads <= u->busy_reads;
            return busy ? 0x00 : 0x60;
        }
        default: return 0;
    }
}

void outb(uint16_t port, uint8_t value) {
    // Logged before the lookup, so writes to ports without a UART, such as the screen's cursor
    // registers, are recorded too.
    m.writes.push_back({port, value});
    int reg;
    fake::uart* u = fake::uart_at(port, &reg);
    if (!u) return;
    bool dlab = u->lcr & 0x80;
    switch (reg) {
        // With DLAB set this is the low divisor byte and must not appear in the sent text.
        case 0:
            if (dlab)
                u->dll = value;
            else
                u->sent += char(value);
            break;
        case 1: (dlab ? u->dlm : u->ier) = value; break;
        case 2: u->fcr = value; break;
        case 3: u->lcr = value; break;
        case 4: u->mcr = value; break;
    }
}

void cpu_pause() {}

// The exception leaves the code under test, so nothing after the halt runs.
void halt_forever() { throw fake::halted{}; }

uint8_t* text_memory(uint64_t physical) {
    m.text_mapped.push_back(physical);
    return m.screen(physical);
}

}  // namespace hw
