// The whole setup (setup_main) on the simulated machine and display, with
// what the loader left, what the BIOS answers and the processor all chosen
// by the input. Every input must end in the jump to the 32-bit entry with a
// block that makes sense, or in a halt after its message; nothing may be
// written outside the heap (between E, the heap end and the stack pointer),
// the text buffers and the A20 test's word; the simulated machine's own
// checks of every BIOS record must hold.
//
// The input is read front to back as small fields (missing bytes read as
// 0), in the order of LLVMFuzzerTestOneInput: the loader's fields, the
// command line, the processor, the memory answers, the other INT 15h and
// INT 16h answers, the display, the VBE modes, the keys; last, one byte
// whose bit 0 runs the main sequence on the loader's SP field as it stands.
// The entry never hands over such a stack (it may lie too low for any
// heap), but the heap end must still keep off it.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/setup/heap.h"
#include "boot/setup/memory_probe.h"
#include "boot/setup/setup_hw.h"
#include "boot/setup/setup_main.h"
#include "boot/setup/setup_state.h"
#include "boot/setup/testing/fake_machine.h"
#include "boot/setup/testing/video_fake.h"
#include "boot/setup/video_cards.h"
#include "boot/setup/video_select.h"
#include "boot/setup/video_text_state.h"

namespace {

using fake::d;
using fake::m;

struct reader {
    const uint8_t* data;
    size_t size, at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    uint32_t u32() { return u16() | uint32_t(u16()) << 16; }
    uint64_t u64() { return u32() | uint64_t(u32()) << 32; }
};

const char* const halt_messages[] = {
    "Unable to boot - please use a kernel appropriate for your CPU.\n",
    "A20 gate not responding, unable to boot...\n",
};

[[noreturn]] void fail(const std::string& why) {
    fprintf(stderr, "setup_fuzz: %s\nscreen:\n%s\n", why.c_str(), m.screen.c_str());
    abort();
}

// What the BIOS answers besides the display (which video_fake answers).
struct e820_answer {
    uint8_t flags;  // bit 0 carry, 1 wrong signature, 2 last (EBX 0), 3 writes 24 bytes
    uint64_t base, length;
    uint32_t type, extended;
};

struct bios_answers {
    std::vector<e820_answer> e820;
    size_t e820_next = 0;
    bool e801_carry;
    uint16_t e801_ax, e801_bx, e801_cx, e801_dx;
    bool e88_carry, e88_junk;
    uint16_t e88_ax;
    bool c0_carry;
    uint16_t c0_es, c0_bx;
    bool e980_carry;
    uint32_t e980[4];
    uint8_t keyboard_flags;
};

bios_answers answers;
std::function<void(uint8_t, setup::bios_regs&)> video_bios;

void set_carry(setup::bios_regs& r, bool carry) {
    if (carry) r.eflags |= setup::eflags_carry;
    else r.eflags &= ~setup::eflags_carry;
}

void answer_e820(setup::bios_regs& r) {
    if (answers.e820_next >= answers.e820.size()) {
        set_carry(r, true);
        return;
    }
    const e820_answer& a = answers.e820[answers.e820_next++];
    auto* p = static_cast<uint8_t*>(m.near_pointer(r.di));
    if (!p) fail("E820 buffer is no setup variable");
    uint32_t bytes = (a.flags & 8) ? 24 : 20;
    uint8_t record[24];
    memcpy(record, &a.base, 8);
    memcpy(record + 8, &a.length, 8);
    memcpy(record + 16, &a.type, 4);
    memcpy(record + 20, &a.extended, 4);
    memcpy(p, record, bytes);
    r.eax = (a.flags & 2) ? 0x534d4151 : setup::e820_signature;
    r.ecx = bytes;
    r.ebx = (a.flags & 4) || answers.e820_next == answers.e820.size() ? 0 : uint32_t(answers.e820_next);
    set_carry(r, a.flags & 1);
}

void bios(uint8_t vector, setup::bios_regs& r) {
    if (vector == 0x15) {
        if (r.ax == 0xe820) answer_e820(r);
        else if (r.ax == 0xe801) {
            // With carry too: a failing BIOS may leave anything there.
            set_carry(r, answers.e801_carry);
            r.ax = answers.e801_ax;
            r.bx = answers.e801_bx;
            r.cx = answers.e801_cx;
            r.dx = answers.e801_dx;
        } else if (r.ah == 0x88) {
            set_carry(r, answers.e88_carry);
            // A BIOS without the function sets AH to an error code, or leaves junk.
            r.ax = answers.e88_carry && !answers.e88_junk ? 0x8600 : answers.e88_ax;
        } else if (r.ah == 0xc0) {
            set_carry(r, answers.c0_carry);
            if (!answers.c0_carry) {
                r.es = answers.c0_es;
                r.bx = answers.c0_bx;
                r.ah = 0;
            }
        } else if (r.ax == 0xe980) {
            set_carry(r, answers.e980_carry);
            if (!answers.e980_carry) {
                r.eax = answers.e980[0];
                r.ebx = answers.e980[1];
                r.ecx = answers.e980[2];
                r.edx = answers.e980[3];
            }
        }
        return;
    }
    if (vector == 0x16 && r.ah == 0x02) {
        r.al = answers.keyboard_flags;
        return;
    }
    video_bios(vector, r);
}

void choose_cpu(reader& in) {
    uint8_t kind = in.byte();
    const boot::cpu::vendor_id vendors[] = {
        boot::cpu::make_vendor_id("GenuineIntel"), boot::cpu::make_vendor_id("AuthenticAMD"),
        boot::cpu::make_vendor_id("CentaurHauls"), boot::cpu::make_vendor_id("GenuineTMx86")};
    const boot::cpu::vendor_id& v = vendors[kind & 3];
    uint32_t max_leaf = (kind & 4) ? in.byte() : 1;
    m.leaves[0] = {max_leaf, v.ebx, v.ecx, v.edx};
    uint32_t signature = (kind & 8) ? in.u32() : 0x0663;
    uint32_t missing = (kind & 16) ? in.u32() : 0;
    m.leaves[1] = {signature, 0, 0, boot::cpu::required_word0 & ~missing};
    uint32_t ext_max = (kind & 32) ? in.u32() : 0x80000001;
    m.leaves[0x80000000] = {ext_max, 0, 0, 0};
    m.leaves[0x80000001] = {0, 0, 0, (kind & 64) ? 0 : boot::cpu::feature_lm};
    if (kind & 128) {
        uint8_t old = in.byte();
        // 386: AC and ID fixed; 486 without CPUID: ID fixed.
        if (old & 1) m.eflags_fixed = (1u << 21) | ((old & 2) ? (1u << 18) : 0);
        m.fpu = !(old & 4);
        if (old & 8) m.cr0 |= 0x0c;  // EM and TS set
    }
}

void place_command_line(reader& in, uint32_t base) {
    uint8_t mode = in.byte();
    uint32_t address = 0;
    switch (mode & 3) {
    case 0: break;
    case 1: address = base + in.u16(); break;
    case 2: address = in.u32(); break;
    case 3: {
        // The old protocol: magic and offset in the setup segment.
        m.put16(m.segment, 0x20, (mode & 4) ? 0xa33e : 0xa33f);
        uint16_t offset = in.u16();
        m.put16(m.segment, 0x22, offset);
        m.put16(m.segment, 0x212, in.u16());  // setup_move_bytes
        address = (uint32_t(offset) < m.memory[base + 0x212] + (m.memory[base + 0x213] << 8) ? base : 0x90000) + offset;
        break;
    }
    }
    if ((mode & 3) != 3) m.put32(m.segment, 0x228, address);
    size_t length = in.byte();
    bool terminated = !(mode & 8);
    uint8_t filler = (mode & 16) ? 'd' : 'x';
    std::vector<uint8_t> text;
    for (size_t i = 0; i < length; ++i) text.push_back(in.byte());
    if (!address || address >= m.memory.size()) return;
    size_t i = 0;
    for (; i < text.size() && address + i < m.memory.size(); ++i) m.memory[address + i] = text[i];
    if (terminated) {
        if (address + i < m.memory.size()) m.memory[address + i] = 0;
    } else {
        // No terminator anywhere in the line's window.
        for (size_t j = i; j < 0x10000 && address + j < m.memory.size(); ++j) m.memory[address + j] = filler;
    }
}

void choose_display(reader& in) {
    uint8_t flags = in.byte();
    d.adapter = flags % 3;
    if (flags & 4) d.vga.misc &= ~1;  // CRT at 0x3B4
    d.vbe = !(flags & 8);
    if (flags & 16) d.vbe_signature[0] = 'W';
    d.vbe_info_bytes = (flags & 32) ? 256 : 512;
    d.ega_info = in.u16();
    if (flags & 64) {
        // One more BIOS mode; the fake writes its cells into the text buffer.
        uint8_t number = in.byte() & 0x7f;
        uint8_t columns = in.byte(), rows = uint8_t(in.byte() % 64 + 1), font = in.byte();
        d.modes[number] = {columns, rows, font, bool(number & 1)};
    }
    uint8_t entry_mode = in.byte();
    d.mode = entry_mode & 0x7f;
    // The BIOS data area as the loader's screen left it.
    m.put16(0, 0x44a, in.byte());
    m.byte(0x484) = in.byte();
    m.put16(0, 0x485, in.byte());
    m.byte(0x449) = d.mode;
    d.cursor_col = in.byte();
    d.cursor_row = in.byte();
    d.cursor_shape = in.u16();
    d.vbe_version = in.u16();
    if (flags & 128) {
        d.vbe_list_segment = in.u16();
        d.vbe_list_offset = in.u16();
    }
    int count = in.byte() % 24;
    std::vector<uint16_t> list;
    for (int i = 0; i < count; ++i) {
        uint8_t what = in.byte();
        uint16_t number = (what & 1) ? in.u16() : uint16_t(0x100 + in.byte());
        list.push_back(number);
        if (what & 2) continue;  // listed, but 4F01h refuses it
        fake::vbe_mode mode;
        mode.attributes = in.u16();
        mode.x = in.byte();
        mode.y = uint16_t(in.byte() % 64);
        mode.sets = !(what & 4);
        d.vbe_modes[number & 0x1ff] = mode;
    }
    fake::put_vbe_list(list, !(in.byte() & 1));
}

void choose_keys(reader& in) {
    int period = in.byte() % 16 + 1;
    auto reads = std::make_shared<int>(0);
    d.clock = [reads, period] { return uint8_t((*reads)++ / period); };
    int count = in.byte() % 64;
    for (int i = 0; i < count; ++i) {
        uint8_t code = in.byte();
        int polls = in.byte() % 8;
        d.keys.push_back({code, polls});
    }
}

// The stack top the entry (setup_entry.S) sets before setup_main: the
// loader's SP when SS = DS, else 0x200 above E or above heap_end_offset; 0
// (also after a carry) stands for the segment's top.
uint32_t stack_top(bool ss_is_ds, uint16_t sp, bool heap_end_valid, uint16_t heap_end_offset) {
    uint32_t top = sp;
    if (!ss_is_ds) {
        top = (heap_end_valid ? heap_end_offset : m.image_end) + 0x200u;
        if (top > 0xffff) top = 0;
    }
    top &= ~3u;
    if (!top) top = 0xfffc;
    // The stack's 0x200 bytes never over the setup itself: such a loader
    // gets the stack above E.
    uint32_t above_image = m.image_end + 0x200u;
    return top < above_image ? above_image : top;
}

bool allowed_write(uint32_t a, uint32_t base, uint32_t heap_top) {
    if (a >= base + m.image_end && a < base + heap_top) return true;  // the heap
    if (a >= 0x400 && a < 0x500) return true;                         // the BIOS's own data area
    if (a >= 0xb0000 && a < 0xc0000) return true;                     // text buffers
    return (a >= 0x200 && a < 0x204) || (a >= 0x100200 && a < 0x100204);  // the A20 test's word
}

void check_memory(const std::vector<uint8_t>& before, uint32_t base) {
    uint32_t heap_top = std::min<uint32_t>(setup_heap_end, std::min<uint32_t>(m.sp, 0x10000));
    // Page by page first: most of memory is untouched.
    constexpr uint32_t page = 4096;
    for (uint32_t a = 0; a < before.size(); ++a) {
        if (a % page == 0 && memcmp(&before[a], &m.memory[a], page) == 0) {
            a += page - 1;
            continue;
        }
        if (before[a] != m.memory[a] && !allowed_write(a, base, heap_top)) {
            char what[128];
            snprintf(what, sizeof what, "write at %#x (setup segment %#x, E %#x, heap end %#x, SP %#x)", a,
                     m.segment, m.image_end, setup_heap_end, m.sp);
            fail(what);
        }
    }
}

void check_block(const fake::jumped& j, uint32_t base) {
    const boot::boot_params& bp = setup::boot_params;
    if (j.entry != bp.hdr.entry32_address) fail("jump not to the 32-bit entry");
    if (j.params != base + setup::hw::near_offset(&setup::boot_params)) fail("jump without the block");
    if (bp.e820_count > setup::e820_max_records) fail("more E820 records than the table holds");
    for (int i = 0; i < bp.e820_count; ++i) {
        const e820_answer& a = answers.e820[i];
        const boot::e820_range& r = bp.e820_table[i];
        if (r.base != a.base || r.length != a.length || r.type != a.type) fail("E820 record not as the BIOS gave it");
    }
    if (answers.e88_carry && bp.screen.ext_mem_kib) fail("88h failed, yet a size is kept");
    if (answers.e801_carry && bp.alt_mem_kib) fail("E801 failed, yet a size is kept");
    // The heap ends at least the stack's room below the stack, or holds nothing.
    uint32_t below_stack = m.sp >= setup::stack_reserve ? m.sp - setup::stack_reserve : 0;
    if (setup_heap_end > std::max<uint32_t>(below_stack, m.image_end)) {
        char what[96];
        snprintf(what, sizeof what, "heap end %#x inside the stack's room (SP %#x, E %#x)", setup_heap_end, m.sp,
                 m.image_end);
        fail(what);
    }
    // The cursor the setup put back after a mode change lies on the screen.
    const boot::screen_info& s = bp.screen;
    if (setup::screen_restore_needed && setup::screen_snapshot.copy &&
        ((s.video_cols && d.cursor_col >= s.video_cols) || (s.video_lines && d.cursor_row >= s.video_lines)))
        fail("cursor put outside the screen");
}

void check_halt() {
    std::string shown;  // the console sends CR before LF
    for (char c : m.screen)
        if (c != '\r') shown += c;
    for (const char* message : halt_messages) {
        size_t n = strlen(message);
        if (shown.size() >= n && shown.compare(shown.size() - n, n, message) == 0) return;
    }
    fail("halt without its message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    fake::video_reset();
    video_bios = m.bios;
    m.bios = bios;
    answers = bios_answers{};

    // The loader: segment, stack, header fields, command line.
    m.segment = uint16_t(0x1000 + (in.byte() % 0x81) * 0x100);
    uint32_t base = uint32_t(m.segment) * 16;
    uint8_t load = in.byte();
    uint16_t loader_sp = in.u16();
    m.a20 = load & 1;
    m.a20_by.by_bios = load & 2;
    m.a20_by.by_kbc = load & 4;
    m.a20_by.by_port92 = load & 8;
    m.a20_by.delay_reads = (load & 16) ? 3 : 0;
    m.kbc_present = !(load & 32);
    m.byte(base + 0x211) = (load & 64) ? 0x81 : 0x01;
    uint16_t heap_end_offset = in.u16();
    m.put16(m.segment, 0x224, heap_end_offset);
    m.sp = stack_top(!(load & 128), loader_sp, load & 64, heap_end_offset);
    m.put16(m.segment, 0x212, 0x8000);    // setup_move_bytes
    m.put32(m.segment, 0x214, 0x100000);  // entry32_address
    uint8_t request = in.byte();
    const uint16_t requests[] = {0xffff, 0xfffe, 0xfffd, 0x0f04};
    m.put16(m.segment, 0x1fa, request < 4 ? requests[request] : (request & 1) ? in.u16() : request);
    place_command_line(in, base);

    choose_cpu(in);

    // Memory answers.
    int records = in.byte();
    if (records > 160) records = 160 + (records - 160) * 4;  // up to 540
    for (int i = 0; i < records; ++i) {
        e820_answer a{};
        a.flags = in.byte();
        if (a.flags & 0x80) {
            a.base = in.u64();
            a.length = in.u64();
            a.type = in.u32();
        } else {
            a.base = uint64_t(i) << 20;
            a.length = 1 << 20;
            a.type = 1 + (a.flags >> 4 & 7);
        }
        a.extended = 1;
        // Most records are plain: the flags' low bits pick the faults rarely.
        if (!(a.flags & 0x40)) a.flags &= 0xf0;
        answers.e820.push_back(a);
    }
    uint8_t memory_flags = in.byte();
    answers.e801_carry = memory_flags & 1;
    answers.e801_ax = in.u16();
    answers.e801_bx = in.u16();
    answers.e801_cx = (memory_flags & 2) ? in.u16() : 0;
    answers.e801_dx = (memory_flags & 2) ? in.u16() : 0;
    answers.e88_carry = memory_flags & 4;
    answers.e88_junk = memory_flags & 64;
    answers.e88_ax = in.u16();
    answers.c0_carry = memory_flags & 8;
    answers.c0_es = in.u16();
    answers.c0_bx = in.u16();
    uint16_t c0_length = in.u16();
    int c0_bytes = in.byte() % 32;
    uint32_t c0_at = m.linear(answers.c0_es, answers.c0_bx);
    if (!answers.c0_carry && c0_at + 1 < m.memory.size()) {
        m.put16(answers.c0_es, answers.c0_bx, c0_length);
        for (int i = 0; i < c0_bytes; ++i)
            m.byte(m.linear(answers.c0_es, uint16_t(answers.c0_bx + 2 + i))) = in.byte();
    }
    answers.e980_carry = memory_flags & 16;
    for (uint32_t& w : answers.e980) w = (memory_flags & 32) ? in.u32() : 0;
    answers.keyboard_flags = in.byte();

    choose_display(in);
    choose_keys(in);
    if (in.byte() & 1) m.sp = loader_sp;

    static std::vector<uint8_t> before;
    before = m.memory;
    bool jumped = false, halted = false;
    fake::jumped j{};
    try {
        setup_main();
    } catch (const fake::jumped& where) {
        jumped = true;
        j = where;
    } catch (const fake::halted&) {
        halted = true;
    } catch (const fake::out_of_keys&) {
        // The menu waits for a key that never comes: a person at the
        // machine would type one.
    } catch (const fake::endless_walk&) {
        fail("the VBE mode walk does not end");
    }
    if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed())
        fail("the simulated machine's checks failed (see above)");
    check_memory(before, base);
    if (jumped) check_block(j, base);
    if (halted) check_halt();
    return 0;
}
