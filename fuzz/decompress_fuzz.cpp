// Arbitrary members and kernel images through decompress_kernel, laid out in
// place as the head lays them out, with a command line and a screen that the
// input chooses too. Every input must end in success or in one of the
// decompressor's messages; nothing may be written outside the output area
// (which ends where the member ends), the heap, the block and the character
// cells of the chosen screen; the line is read only inside its window, only up
// to its NUL and only at its full 64-bit address, and both option searches give
// what plain word splitting of it gives. A member whose stream the host's
// zlib inflates to its end without reaching the member must halt with
// "uncompression error" when its trailer (CRC-32, ISIZE) is missing, cut short
// or does not describe what was inflated (on the serial port when there is one
// to read, and on the screen when it holds the whole halt), and must get past
// inflation when the trailer does.
//
// Input: a header of 8 bytes (missing bytes read as 0), the command line, then
// the member or the kernel image.
//   [0] bit 0: the rest is a kernel image, packed here first (so the fuzzer
//              reaches placement); else a member as it stands
//       bit 1: there is a command line (else its address is 0)
//       bit 2: the line lies above 4 GiB
//       bit 3: the line ends in a NUL (it then ends right before a fence);
//              else it fills its 64 KiB window, repeated, up to a fence
//       bits 4-7: the low four bits of an unterminated line's address
//   [1] video_mode  [2] video_cols  [3] video_lines  [4] cursor_col  [5] cursor_row
//   [6..7] length of the command line, little-endian (cut to what follows)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/option_search.h"
#include "boot/decompressor/serial_console.h"
#include "boot/decompressor/testing/fake_hw.h"
#include "boot/decompressor/testing/gzip_pack.h"
#include "boot/decompressor/testing/inplace_layout.h"
#include "boot/image_layout.h"

namespace {

const char* const messages[] = {
    "Out of memory while allocating output buffer", "Out of memory while allocating input buffer",
    "Out of memory while allocating z_stream",      "Out of memory while allocating workspace",
    "Not a gzip file",                               "header error",
    "read error",                                    "uncompression error",
    "Kernel is not a valid ELF file",                "Failed to allocate space for phdrs",
};
constexpr size_t longest_message = 45;

// Stops the run with the broken invariant named.
void require(bool holds, const char* what) {
    if (holds) return;
    fprintf(stderr, "fuzz: broken: %s\n", what);
    abort();
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

constexpr size_t page = 4096, window = 0x10000;
constexpr size_t line_span = 2 * window;  // room for a window that starts up to 15 bytes early

// Two places for the line, each line_span bytes ending at a fence page. The
// high one has the low one's low 32 bits, and both lie where the sanitisers'
// shadow leaves room.
struct line_area {
    uint8_t* fence;
};
const line_area low_area{reinterpret_cast<uint8_t*>(uintptr_t(0x40000000))};
const line_area high_area{reinterpret_cast<uint8_t*>(uintptr_t(0x180040000000))};

void map_area(const line_area& a) {
    void* p = mmap(a.fence - line_span, line_span + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != a.fence - line_span) {
        fprintf(stderr, "cannot map the command-line area at %p\n", static_cast<void*>(a.fence - line_span));
        abort();
    }
    mprotect(a.fence, page, PROT_NONE);
}

// Puts the line into its area and returns its address.
uint8_t* place_line(const line_area& a, const uint8_t* text, size_t length, bool terminated, unsigned low_bits) {
    if (terminated || length == 0) {
        if (length + 1 > line_span) length = line_span - 1;
        uint8_t* line = a.fence - length - 1;
        memcpy(line, text, length);
        line[length] = 0;
        return line;
    }
    uint8_t* line = a.fence - window + low_bits;  // its window ends at the fence
    size_t span = size_t(a.fence - line);
    for (size_t i = 0; i < span; i += length) memcpy(line + i, text, length < span - i ? length : span - i);
    return line;
}

struct screen_choice {
    uint8_t mode, cols, lines, col, row;
};

bool screen_usable(const screen_choice& s) { return s.cols >= 1 && s.lines >= 1; }
int usable_lines(const screen_choice& s) {
    int fit = int(fake::text_window) / (2 * s.cols);
    return s.lines < fit ? s.lines : fit;
}

std::string row_text(const uint8_t* cells, int cols, int row, size_t count) {
    std::string r;
    for (size_t x = 0; x < count; ++x) r += char(cells[2 * (size_t(row) * cols + x)]);
    return r;
}

// Whether the screen holds a whole halt: the message on a line of its own, a
// blank line and the last words.
bool screen_can_tell(const screen_choice& s) {
    return screen_usable(s) && s.cols > longest_message && usable_lines(s) >= 3;
}

bool screen_shows_halt(const screen_choice& s, const uint8_t* cells, int col, int row, const char* message) {
    return col == 17 && row_text(cells, s.cols, row, 17) == " -- System halted" &&
           row_text(cells, s.cols, row - 2, strlen(message)) == message;
}

// The end of the run as the screen shows it: true when it shows success or a
// known message, or when the screen is too small to tell.
bool screen_tells_a_known_end(const screen_choice& s, const uint8_t* cells, bool halted, int col, int row) {
    if (!screen_can_tell(s)) return true;
    if (!halted) return col == 0 && row_text(cells, s.cols, row - 1, 19) == "Booting the kernel.";
    for (const char* m : messages)
        if (screen_shows_halt(s, cells, col, row, m)) return true;
    return false;
}

bool all_bytes(const uint8_t* p, size_t n, size_t step, uint8_t value) {
    for (size_t i = 0; i < n; i += step)
        if (p[i] != value) return false;
    return true;
}

// A word of the line: where it starts, how long it is, and whether it runs
// up to the end of the window.
struct word {
    const uint8_t* bytes;
    size_t offset, length;
    bool at_window_end;
};

std::vector<word> split_words(const uint8_t* line, size_t limit) {
    auto blank = [](uint8_t c) { return c >= 1 && c <= ' '; };
    std::vector<word> words;
    size_t i = 0;
    while (i < limit && line[i] != 0) {
        if (blank(line[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < limit && line[i] != 0 && !blank(line[i])) ++i;
        words.push_back({line + start, start, i - start, i == limit});
    }
    return words;
}

// 1-based position of the first whole word equal to name; 0 when there is
// none (a word cut by the window's end is no whole word).
int expected_flag(const std::vector<word>& words, const char* name) {
    size_t n = strlen(name);
    for (const word& w : words)
        if (!w.at_window_end && w.length == n && memcmp(w.bytes, name, n) == 0) return int(w.offset) + 1;
    return 0;
}

// Length of the value of the last word name=value (its bytes in *value);
// -1 when there is none.
int expected_value(const std::vector<word>& words, const char* name, std::string* value) {
    size_t n = strlen(name);
    int length = -1;
    value->clear();
    for (const word& w : words)
        if (w.length > n && memcmp(w.bytes, name, n) == 0 && w.bytes[n] == '=') {
            value->assign(reinterpret_cast<const char*>(w.bytes) + n + 1, w.length - n - 1);
            length = int(w.length - n - 1);
        }
    return length;
}

// What the host's zlib makes of a member whose output may take `room` bytes
// before it would reach the member itself.
enum class member_verdict { undecided, bad_trailer, sound };

member_verdict judge_member(const std::vector<uint8_t>& m, size_t room) {
    if (m.size() <= 9 || m[0] != 0x1f || m[1] != 0x8b || m[2] != 8) return member_verdict::undecided;
    size_t at = 10;
    if (m[3] & 0x08) {
        while (at < m.size() && m[at] != 0) ++at;
        if (at == m.size()) return member_verdict::undecided;
        ++at;
    }
    static std::vector<uint8_t> out;
    out.resize(room);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) abort();
    z.next_in = const_cast<uint8_t*>(m.data() + at);
    z.avail_in = uInt(m.size() - at);
    z.next_out = out.data();
    z.avail_out = uInt(room);
    int r = inflate(&z, Z_FINISH);
    size_t used = z.total_in, length = z.total_out;
    inflateEnd(&z);
    if (r != Z_STREAM_END) return member_verdict::undecided;
    const uint8_t* t = m.data() + at + used;
    auto le32 = [](const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };
    bool fits = m.size() - at - used >= 8;
    bool ok = fits && le32(t) == uint32_t(crc32(0, out.data(), uInt(length))) && le32(t + 4) == uint32_t(length);
    return ok ? member_verdict::sound : member_verdict::bad_trailer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    map_area(low_area);
    map_area(high_area);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t head[8] = {};
    memcpy(head, data, size < sizeof head ? size : sizeof head);
    size_t rest = size > sizeof head ? size - sizeof head : 0;
    const uint8_t* text = data + sizeof head;
    size_t text_length = size_t(head[6] | head[7] << 8);
    if (text_length > rest) text_length = rest;
    const uint8_t* payload = text + text_length;
    size_t payload_length = rest - text_length;

    const bool is_kernel = head[0] & 1, has_line = head[0] & 2, high = head[0] & 4, terminated = head[0] & 8;
    const screen_choice s{head[1], head[2], head[3], head[4], head[5]};

    std::vector<uint8_t> member = is_kernel ? fake::gzip_pack(payload, payload_length, 1)
                                            : std::vector<uint8_t>(payload, payload + payload_length);
    uint64_t inflated_guess = is_kernel ? payload_length : 1 << 20;
    uint64_t gap = boot::compute_target_gap(inflated_guess, member.size());

    auto* block = static_cast<boot::boot_params*>(calloc(1, sizeof(boot::boot_params)));
    const line_area& area = high ? high_area : low_area;
    if (has_line) {
        uint64_t address = uintptr_t(place_line(area, text, text_length, terminated, head[0] >> 4));
        block->hdr.cmdline_address = uint32_t(address);
        block->cmdline_address_high = uint32_t(address >> 32);
    }
    block->screen.video_mode = s.mode;
    block->screen.video_cols = s.cols;
    block->screen.video_lines = s.lines;
    block->screen.cursor_col = s.col;
    block->screen.cursor_row = s.row;
    // A line above 4 GiB must not be read through its low half.
    if (has_line && high) mprotect(low_area.fence - line_span, line_span, PROT_NONE);

    // A first pass of the console set-up alone tells where the serial copy
    // goes; a UART is put there unless it would share ports with the screen.
    fake::reset();
    decomp::g.block = block;
    bootlib::boot_console_setup();
    const uint16_t port = uint16_t(bootlib::serial_port_base);
    const uint16_t crtc = s.mode == 7 ? 0x3b4 : 0x3d4;
    const bool serial_readable = bootlib::serial_port_base != 0 && port <= 0xfff8 &&
                                 !(crtc + 1 >= port && crtc < port + 8);

    fake::reset();
    if (serial_readable) fake::m.add_uart(port);
    fake::inplace l = fake::make_inplace(member, gap);
    uint8_t* member_end = l.member + member.size();
    size_t slack = size_t(l.heap - member_end);
    memset(member_end, 0xc3, slack);

    const member_verdict verdict = judge_member(member, size_t(l.member - l.output));
    bool halted = false;
    try {
        decompress_kernel(block, l.heap, l.member, int64_t(member.size()), l.output);
    } catch (const fake::halted&) {
        halted = true;
    }
    // Both searches over the same line against plain word splitting.
    if (!has_line) {
        require(bootlib::find_option_flag("debug") == -1, "without a line the flag search gives -1");
    } else {
        const uint64_t address = uint64_t(block->cmdline_address_high) << 32 | block->hdr.cmdline_address;
        const auto* line = reinterpret_cast<const uint8_t*>(uintptr_t(address));
        const std::vector<word> words = split_words(line, 0x10000 - size_t(address & 15));
        require(bootlib::find_option_flag("debug") == expected_flag(words, "debug"), "the flag search finds the first word");
        for (const char* name : {"earlyprintk", "console"}) {
            std::string value;
            int expected = expected_value(words, name, &value);
            char buffer[32];
            memset(buffer, 0x5a, sizeof buffer);
            require(bootlib::find_option_value(name, buffer, sizeof buffer) == expected &&
                        value.compare(0, sizeof buffer - 1, buffer) == 0,
                    "the value search gives the last value");
        }
    }
    if (has_line && high) mprotect(low_area.fence - line_span, line_span, PROT_READ | PROT_WRITE);

    if (serial_readable) {
        std::string out = fake::m.serial(port);
        if (halted) {
            bool known = false;
            for (const char* m : messages)
                known |= ends_with(out, std::string("\r\n\r\n") + m + "\r\n\r\n -- System halted");
            require(known, "a halt ends in a known message");
            const bool past_inflation = ends_with(out, "Kernel is not a valid ELF file\r\n\r\n -- System halted") ||
                                        ends_with(out, "Failed to allocate space for phdrs\r\n\r\n -- System halted");
            if (verdict == member_verdict::bad_trailer)
                require(ends_with(out, "\r\n\r\nuncompression error\r\n\r\n -- System halted"),
                        "a trailer that does not match halts with uncompression error");
            if (verdict == member_verdict::sound) require(past_inflation, "a sound member gets past inflation");
        } else {
            require(ends_with(out, "done.\r\nBooting the kernel.\r\n"), "a return ends in the success message");
        }
    }
    if (verdict == member_verdict::bad_trailer) require(halted, "a trailer that does not match halts");
    require(all_bytes(member_end, slack, 1, 0xc3), "nothing written between the member and the heap");

    // The screen: cells of the chosen adapter only, never an attribute byte,
    // the cursor inside the screen and in the CRT controller.
    require(fake::m.guards_intact(), "the text windows' guard bytes are intact");
    const uint8_t* chosen = fake::m.screen(s.mode == 7 ? fake::mono_text : fake::colour_text);
    const uint8_t* other = fake::m.screen(s.mode == 7 ? fake::colour_text : fake::mono_text);
    require(all_bytes(other, fake::text_window, 1, fake::guard_byte), "the other adapter's window is untouched");
    require(all_bytes(chosen + 1, fake::text_window - 1, 2, fake::guard_byte), "no attribute byte is written");
    const int col = block->screen.cursor_col, row = block->screen.cursor_row;
    if (screen_usable(s)) {
        require(col < s.cols && row < usable_lines(s), "the cursor stays inside the screen");
        require(fake::m.writes.size() >= 4, "the cursor is programmed");
        unsigned pos = unsigned(row * s.cols + col);
        const fake::port_write expected[] = {{crtc, 0x0e},
                                             {uint16_t(crtc + 1), uint8_t(pos >> 8)},
                                             {crtc, 0x0f},
                                             {uint16_t(crtc + 1), uint8_t(pos & 0xff)}};
        for (int i = 0; i < 4; ++i)
            require(fake::m.writes[fake::m.writes.size() - 4 + i] == expected[i], "the CRT cursor is the cursor");
        require(screen_tells_a_known_end(s, chosen, halted, col, row), "the screen shows a known end");
        // Whatever the serial set-up, the screen must name the trailer's verdict.
        if (verdict == member_verdict::bad_trailer && screen_can_tell(s))
            require(screen_shows_halt(s, chosen, col, row, "uncompression error"),
                    "a trailer that does not match shows uncompression error on the screen");
    } else {
        require(col == s.col && row == s.row, "without a screen the cursor stays");
        require(all_bytes(chosen, fake::text_window, 1, fake::guard_byte), "without a screen nothing is written");
    }
    free(block);
    return 0;
}
