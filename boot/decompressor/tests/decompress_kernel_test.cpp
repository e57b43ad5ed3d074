// decompress_kernel run in place, laid out as the head lays it out, over the
// fake machine.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <zlib.h>

#include <functional>
#include <memory>

#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/testing/fake_hw.h"
#include "boot/decompressor/testing/inplace_layout.h"
#include "boot/image_layout.h"
#include "kernel_fixture.h"

using fixture::bytes;

namespace {

// Runs decompress_kernel on packed ELF images and compares the returned entry, the bytes at the
// output and the exact text on the consoles. A test builds an image, packs it, places it with
// lay_out or make_inplace and then calls run(), which takes its pointers from layout and turns the
// fake halt into a flag. A test that runs more than once resets the fake machine and adds the UART
// again, or the transcripts would run together, but keeps the block from SetUp. Payloads covers
// kernels that boot, Failures damaged members and their messages.
const std::string greeting = "early console in decompress_kernel\r\n";
const std::string decompressing = "\r\nDecompressing Vemor... ";
const std::string success = greeting + decompressing + "Parsing ELF... done.\r\nBooting the kernel.\r\n";

// The text ends without a line break, so an exact comparison also shows that nothing was printed
// after the halt.
std::string failure(const std::string& before, const std::string& message) {
    return before + "\r\n\r\n" + message + "\r\n\r\n -- System halted";
}

struct run_result {
    bool halted = false;
    uint64_t entry = 0;
};

class DecompressKernel : public ::testing::Test {
protected:
    // decomp::g.block is not set here, unlike in ConsoleFixture: decompress_kernel gets the block
    // as its argument. The 80 by 25 colour screen is valid, so text goes to screen and serial line
    // alike.
    void SetUp() override {
        fake::reset();
        fake::m.add_uart(0x3f8);
        block = std::make_unique<boot::boot_params>();
        memset(block.get(), 0, sizeof *block);
        set_cmdline("earlyprintk=serial,ttyS0,115200");
        block->screen.video_mode = 3;
        block->screen.video_cols = 80;
        block->screen.video_lines = 25;
    }

    // Clears the high half, so a test that wants a line above 4 GiB, or a stale high half, sets it
    // after this call.
    void set_cmdline(const char* text) {
        char* line = fake::low_page();
        strcpy(line, text);
        block->hdr.cmdline_address = uint32_t(uintptr_t(line));
        block->cmdline_address_high = 0;
    }

    // Lays the member out at O + gap + offset with the gap the builder would
    // choose for this kernel.
    void lay_out(const bytes& member, uint64_t inflated_size) {
        // A member that was damaged first is measured as it then is, while inflated_size is
        // whatever the test passes.
        layout = fake::make_inplace(member, boot::compute_target_gap(inflated_size, member.size()));
    }

    // Pointers are passed on unchecked so that tests can hand in bad ones. The fake halt throws,
    // which ends decompress_kernel where the real one would stop the machine; entry then stays 0.
    run_result run(const uint8_t* packed, int64_t length, uint8_t* output, uint8_t* heap) {
        run_result r;
        try {
            r.entry = decompress_kernel(block.get(), heap, packed, length, output);
        } catch (const fake::halted&) {
            r.halted = true;
        }
        return r;
    }
    run_result run() { return run(layout.member, int64_t(layout.member_length), layout.output, layout.heap); }

    std::string transcript() const { return fake::m.serial(0x3f8); }

    std::unique_ptr<boot::boot_params> block;
    fake::inplace layout;
};

// A kernel of three loadable segments and a note, each destination below its
// source, as the kernel's linker lays them out.
std::vector<fixture::segment> kernel_segments(const bytes& payload) {
    // File offsets exceed destinations by 0x2000, 0x4000 and 0x4000 for the loadable segments, and
    // each copy ends below the next one's source, so copying in table order loses nothing. The
    // note has address 0, below the load base 0x1000000, and must be skipped by its type.
    size_t half = payload.size() / 2;
    bytes first(payload.begin(), payload.begin() + half), second(payload.begin() + half, payload.end());
    return {
        {1, 0x2000, 0x1000000, first},
        {1, 0x2000 + half + 0x3000, 0x1000000 + half + 0x1000, second},
        {4, 0x1000, 0x0, bytes(32, 0x11)},
        {1, 0x2000 + payload.size() + 0x6000, 0x1000000 + payload.size() + 0x4000, bytes(5000, 0x77)},
    };
}

// Packs to Huffman-coded literals: letters with few repeats long enough to match.
bytes letters() {
    bytes text = fixture::random_bytes(64 << 10, 12);
    for (auto& c : text) c = uint8_t('a' + c % 16);
    return text;
}

struct payload_case {
    const char* name;
    bytes payload;
};

// DecompressKernel already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Payloads : public DecompressKernel, public ::testing::WithParamInterface<payload_case> {};

TEST_P(Payloads, InflatesAndPlacesEverySegment) {
    auto segments = kernel_segments(GetParam().payload);
    // The ELF entry differs from the load address, so the check on r.entry proves that the output
    // address is returned, not e_entry.
    bytes elf = fixture::make_elf(segments, /*entry elsewhere*/ 0x1234567);
    bytes member = fixture::gzip(elf);
    lay_out(member, elf.size());

    run_result r = run();
    ASSERT_FALSE(r.halted) << transcript();
    EXPECT_EQ(r.entry, uintptr_t(layout.output));
    EXPECT_EQ(transcript(), success);
    for (const auto& s : segments) {
        if (s.type != 1) continue;
        // A segment belongs at its address less 0x1000000: the second one of the zeros case, with
        // half = 0x180000, at output + 0x181000.
        ASSERT_EQ(0, memcmp(layout.output + (s.paddr - 0x1000000), s.data.data(), s.data.size()))
            << "segment at " << std::hex << s.paddr;
    }
    EXPECT_EQ(decomp::g.heap_live_blocks, 0);
    EXPECT_EQ(decomp::g.heap_next, uintptr_t(layout.heap));
    EXPECT_TRUE(fake::m.guards_intact());
}

// The zeros case uses up hardly any input for its output, random does not shrink at all, and
// zeros_then_random joins both: the output leaps 2 MiB ahead on little input and must then stay
// behind unread input for a whole megabyte.
INSTANTIATE_TEST_SUITE_P(
    All, Payloads,
    ::testing::Values(payload_case{"zeros", fixture::zeros(3 << 20)},
                      payload_case{"random", fixture::random_bytes(1 << 20, 1)},
                      payload_case{"letters", letters()},
                      payload_case{"zeros_then_random",
                                   fixture::concat(fixture::zeros(2 << 20), fixture::random_bytes(1 << 20, 2))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecompressKernel, NoProgramHeadersMovesNothingAndBoots) {
    bytes elf = fixture::make_elf({});
    bytes member = fixture::gzip(elf);
    lay_out(member, elf.size());
    run_result r = run();
    ASSERT_FALSE(r.halted) << transcript();
    // With no segment to move, the output still holds the inflated ELF image from its first byte
    // on.
    EXPECT_EQ(0, memcmp(layout.output, elf.data(), elf.size()));
}

void put64(bytes& elf, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) elf[at + i] = uint8_t(value >> (8 * i));
}
constexpr size_t phdr0 = 64, phdr1 = 64 + 56;  // program headers behind the ELF header

// What is not copied is not checked: tables and segments without bytes boot
// wherever their offsets point, and only p_paddr and p_filesz steer a copy.
TEST_F(DecompressKernel, OnlyCopiedBytesAreCheckedAndPlaced) {
    const bytes first = fixture::random_bytes(0x3000, 21), second = fixture::random_bytes(0x800, 22);
    // The edits work on raw field offsets. In the ELF header 0x20 is e_phoff and 0x38 e_phnum; in
    // a program header 0x08 is p_offset, 0x10 p_vaddr, 0x18 p_paddr, 0x20 p_filesz and 0x28
    // p_memsz.
    const struct {
        const char* name;
        std::function<void(bytes&)> edit;
    } cases[] = {
        {"no program headers, table offset far beyond the image",
         [](bytes& e) { e[0x38] = e[0x39] = 0; put64(e, 0x20, uint64_t(1) << 40); }},
        {"empty PT_LOAD with its offset beyond the image", [](bytes& e) { put64(e, phdr1 + 0x08, uint64_t(1) << 40); put64(e, phdr1 + 0x20, 0); }},
        {"empty PT_LOAD with its destination beyond the image",
         [](bytes& e) { put64(e, phdr1 + 0x18, 0x1000000 + (uint64_t(1) << 40)); put64(e, phdr1 + 0x20, 0); }},
        {"virtual addresses differ from physical ones",
         [](bytes& e) { put64(e, phdr0 + 0x10, 0xffffffff81000000); put64(e, phdr1 + 0x10, 0xffffffff82000000); }},
        {"memory size beyond the file size", [](bytes& e) { put64(e, phdr1 + 0x28, 0x100000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::m.add_uart(0x3f8);
        bytes elf = fixture::make_elf({{1, 0x2000, 0x1000000, first}, {1, 0x8000, 0x1000000 + 0x4000, second}});
        // Edited before packing, so the trailer's CRC-32 fits the edited image and the run gets as
        // far as the ELF parser.
        c.edit(elf);
        lay_out(fixture::gzip(elf), elf.size());
        run_result r = run();
        ASSERT_FALSE(r.halted) << transcript();
        EXPECT_EQ(transcript(), success);
        const bool tabled = elf[0x38] != 0, second_copied = elf[phdr1 + 0x20] != 0;
        if (tabled) EXPECT_EQ(0, memcmp(layout.output, first.data(), first.size()));
        if (second_copied) EXPECT_EQ(0, memcmp(layout.output + 0x4000, second.data(), second.size()));
        // Behind each copy (p_memsz included) the inflated image is untouched.
        size_t after = tabled ? (second_copied ? 0x4800 : 0x3000) : 0;
        EXPECT_EQ(0, memcmp(layout.output + after, elf.data() + after, 0x1000)) << std::hex << after;
    }
}

TEST_F(DecompressKernel, OtherFlagBitsAreIgnoredAndNameIsSkipped) {
    bytes elf = fixture::make_elf(kernel_segments(fixture::random_bytes(4096, 4)));
    bytes raw = fixture::deflate_raw(elf);
    // The flag byte also claims an extra field and a comment, but the member carries only the
    // name: ten header bytes, then kern and its zero. Skipping anything more would start the
    // inflater in the wrong place.
    bytes member = {0x1f, 0x8b, 8, 0x08 | 0x04 | 0x10, 0, 0, 0, 0, 2, 3, 'k', 'e', 'r', 'n', 0};
    member.insert(member.end(), raw.begin(), raw.end());
    bytes packed = fixture::gzip(elf);
    member.insert(member.end(), packed.end() - 8, packed.end());  // its trailer, found behind the name
    lay_out(member, elf.size());
    EXPECT_FALSE(run().halted) << transcript();
    EXPECT_EQ(transcript(), success);
}

TEST_F(DecompressKernel, ChangesToTheBlock) {
    bytes elf = fixture::make_elf({});
    lay_out(fixture::gzip(elf), elf.size());
    block->hdr.load_flags = 0xff;
    block->e820_count = 7;
    block->reserved_cd0[0] = 0x42;  // inside a stale range, kept while the sentinel is 0
    ASSERT_FALSE(run().halted);
    // Only bit 1 is cleared: 0xff & ~0x02 = 0xfd.
    EXPECT_EQ(block->hdr.load_flags, 0xfd);
    EXPECT_EQ(block->e820_count, 7);
    EXPECT_EQ(block->reserved_cd0[0], 0x42);
}

TEST_F(DecompressKernel, SentinelClearsExactlyTheStaleRanges) {
    bytes elf = fixture::make_elf({});
    lay_out(fixture::gzip(elf), elf.size());
    auto* bytes_of = reinterpret_cast<uint8_t*>(block.get());
    // A nonzero pattern makes both a missed clear and a clear too far visible. The run itself
    // needs a usable screen and command line, so these are then written over the pattern.
    memset(bytes_of, 0x5a, sizeof *block);
    block->screen.video_mode = 3;
    block->screen.video_cols = 80;
    block->screen.video_lines = 25;
    block->screen.cursor_col = block->screen.cursor_row = 0;
    set_cmdline("earlyprintk=serial");
    block->cmdline_address_high = 0x5a5a5a5a;  // stale: must be cleared before the line is read
    block->sentinel = 0xff;
    ASSERT_FALSE(run().halted) << transcript();
    EXPECT_EQ(transcript(), success);

    // Both ends are inclusive: 0x1bf must be zero while 0x0bf and 0x1c0 keep 0x5a.
    const std::pair<int, int> stale[] = {{0x0c0, 0x1bf}, {0x1eb, 0x1f0}, {0x268, 0x28f}, {0xcd0, 0xcff}, {0xeec, 0xfff}};
    auto in_stale = [&](int off) {
        for (auto [a, b] : stale)
            if (off >= a && off <= b) return true;
        return false;
    };
    // Starts at 0x40 to leave out the screen fields, which the console updates. load_flags is
    // skipped because the run turns its 0x5a into 0x58, cmdline_address because set_cmdline wrote
    // it.
    for (int off = 0x40; off < 0x1000; ++off) {
        if (off == 0x211 || (off >= 0x228 && off < 0x22c)) continue;  // load_flags, cmdline_address
        if (in_stale(off))
            ASSERT_EQ(bytes_of[off], 0) << std::hex << off;
        else
            ASSERT_EQ(bytes_of[off], 0x5a) << std::hex << off;
    }
}

struct failure_case {
    const char* name;
    // Changes the member (and so the run); returns the message expected.
    std::function<void(bytes& member)> damage;
    // Empty for failures up to the check of the ELF header; the later ones come after the parsing
    // message.
    const char* reached;  // what the console showed before the failure
    const char* message;
};

bytes small_kernel() { return fixture::make_elf(kernel_segments(fixture::random_bytes(64 << 10, 9))); }

class Failures : public DecompressKernel, public ::testing::WithParamInterface<failure_case> {};

TEST_P(Failures, HaltWithTheirMessage) {
    bytes elf = small_kernel();
    bytes member = fixture::gzip(elf);
    GetParam().damage(member);
    // The size is that of small_kernel() even when damage has put a different image into the
    // member.
    lay_out(member, elf.size());
    run_result r = run();
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(transcript(), failure(greeting + decompressing + GetParam().reached, GetParam().message));
}

// Adds `delta` to the member's ISIZE, modulo 2^32 as the field is.
void add_to_isize(bytes& m, uint32_t delta) {
    uint8_t* field = m.data() + m.size() - 4;
    uint32_t v = uint32_t(field[0]) | uint32_t(field[1]) << 8 | uint32_t(field[2]) << 16 | uint32_t(field[3]) << 24;
    v += delta;
    for (int i = 0; i < 4; ++i) field[i] = uint8_t(v >> (8 * i));
}

// Ten bytes are the shortest header that passes; with no stream behind it, reading on finds the
// input used up.
bytes header_only(uint8_t flags) { return {0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 2, 3}; }

// Huffman-coded literals are what flip_one_literal needs: a flipped bit can turn one code into
// another of the same length.
bytes lettered_kernel() { return fixture::make_elf(kernel_segments(letters())); }

// The member with one bit flipped in the middle of its stream such that the
// stream still decodes, ends where it ended and inflates to the same length
// with exactly one byte changed: a damaged literal that only the trailer's
// CRC-32 can tell.
bytes flip_one_literal(bytes m) {
    const size_t stream_length = m.size() - 10 - 8;
    // One mebibyte has to hold the whole inflated image, as Z_FINISH must reach the end in a
    // single call.
    bytes original(fixture::zeros(1 << 20)), damaged(original.size());
    auto inflate_stream = [&](bytes& out, size_t* in_used) {
        z_stream z{};
        // Negative window bits select raw deflate: zlib then checks no trailer, so damage that
        // only the CRC-32 would show still decodes here.
        inflateInit2(&z, -15);
        z.next_in = m.data() + 10;
        z.avail_in = uInt(stream_length);
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        int r = inflate(&z, Z_FINISH);
        *in_used = z.total_in;
        size_t produced = z.total_out;
        inflateEnd(&z);
        // 0 marks a stream that failed or did not end, which cannot match the length of an
        // original that decoded.
        return r == Z_STREAM_END ? produced : 0;
    };
    size_t used, original_length = inflate_stream(original, &used);
    for (size_t at = 10 + stream_length / 2; at < m.size() - 8; ++at)
        for (int bit = 0; bit < 8; ++bit) {
            m[at] ^= uint8_t(1 << bit);
            size_t damaged_used, length = inflate_stream(damaged, &damaged_used);
            if (length == original_length && damaged_used == used) {
                size_t changed = 0;
                for (size_t i = 0; i < length; ++i) changed += original[i] != damaged[i];
                // A damaged literal that a later match copies changes more than one byte, so such
                // flips are passed over.
                if (changed == 1) return m;
            }
            // Takes the flip back, or the next try would start from two damaged bits.
            m[at] ^= uint8_t(1 << bit);
        }
    ADD_FAILURE() << "no flip of a single literal found";
    return m;
}

// Input too short for a header is no gzip file, a name without its zero is a header error, and a
// stream that runs out is a read error; bad data or a bad trailer is an uncompression error. In
// invalid_block_type, 0x06 sets both type bits of the first deflate block, giving the reserved
// type 3; 0x07 in invalid_last_byte adds the last-block bit.
INSTANTIATE_TEST_SUITE_P(
    All, Failures,
    ::testing::Values(
        failure_case{"length_9", [](bytes& m) { m.resize(9); }, "", "Not a gzip file"},
        failure_case{"bad_id1", [](bytes& m) { m[0] = 0x1e; }, "", "Not a gzip file"},
        failure_case{"bad_id2", [](bytes& m) { m[1] = 0x8c; }, "", "Not a gzip file"},
        failure_case{"bad_method", [](bytes& m) { m[2] = 7; }, "", "Not a gzip file"},
        failure_case{"header_only", [](bytes& m) { m = header_only(0); }, "", "read error"},
        failure_case{"name_without_end",
                     [](bytes& m) { m = header_only(0x08); m.insert(m.end(), {'a', 'b', 'c'}); }, "",
                     "header error"},
        failure_case{"name_ends_at_last_byte",
                     [](bytes& m) { m = header_only(0x08); m.insert(m.end(), {'a', 'b', 0}); }, "",
                     "read error"},
        failure_case{"truncated_stream", [](bytes& m) { m.resize(m.size() / 2); }, "", "read error"},
        // The stream decodes; the trailer behind it is damaged, cut short or missing.
        failure_case{"trailer_crc_wrong", [](bytes& m) { m[m.size() - 8] ^= 0x01; }, "", "uncompression error"},
        failure_case{"trailer_isize_wrong", [](bytes& m) { m[m.size() - 4] ^= 0x01; }, "", "uncompression error"},
        // Right in its low bits only: a compare narrower than the field passes them.
        failure_case{"trailer_isize_off_by_2_16", [](bytes& m) { add_to_isize(m, 0x10000); }, "",
                     "uncompression error"},
        failure_case{"trailer_isize_off_in_top_byte", [](bytes& m) { add_to_isize(m, 0x01000000); }, "",
                     "uncompression error"},
        failure_case{"trailer_cut_short", [](bytes& m) { m.resize(m.size() - 1); }, "", "uncompression error"},
        failure_case{"trailer_missing", [](bytes& m) { m.resize(m.size() - 8); }, "", "uncompression error"},
        // The stream decodes to a kernel of the right length with one byte changed.
        failure_case{"flipped_literal", [](bytes& m) { m = flip_one_literal(fixture::gzip(lettered_kernel())); }, "",
                     "uncompression error"},
        failure_case{"invalid_block_type", [](bytes& m) { m[10] |= 0x06; }, "", "uncompression error"},
        failure_case{"invalid_last_byte", [](bytes& m) { m = header_only(0); m.push_back(0x07); }, "",
                     "uncompression error"},
        failure_case{"not_elf",
                     [](bytes& m) { m = fixture::gzip(fixture::random_bytes(100000, 5)); }, "", "Kernel is not a valid ELF file"},
        failure_case{"too_short_for_elf_header",
                     [](bytes& m) { m = fixture::gzip({0x7f, 'E', 'L', 'F'}); }, "", "Kernel is not a valid ELF file"},
        failure_case{"segment_outside_image",
                     [](bytes& m) {
                         m = fixture::gzip(fixture::make_elf({{1, 0x1000, 0x1000000 + (1ull << 40), bytes(16, 1)}}));
                     },
                     "Parsing ELF... ", "Kernel is not a valid ELF file"},
        failure_case{"segment_source_outside_image",
                     [](bytes& m) {
                         bytes elf = fixture::make_elf({{1, 0x1000, 0x1000000, bytes(16, 1)}});
                         // The size was 16; with bytes 0 and 3 changed it reads 0x010000ff, some
                         // 16 MiB.
                         elf[64 + 0x20] = 0xff;  // p_filesz far beyond the file
                         elf[64 + 0x23] = 0x01;
                         m = fixture::gzip(elf);
                     },
                     "Parsing ELF... ", "Kernel is not a valid ELF file"},
        failure_case{"phdr_table_outside_image",
                     [](bytes& m) {
                         bytes elf = fixture::make_elf({{1, 0x1000, 0x1000000, bytes(16, 1)}});
                         // Bytes 0 and 2 turn the offset 0x40 into 0x100000.
                         elf[0x20] = 0x00;  // e_phoff beyond the file
                         elf[0x22] = 0x10;
                         m = fixture::gzip(elf);
                     },
                     "Parsing ELF... ", "Kernel is not a valid ELF file"},
        failure_case{"phdrs_586", [](bytes& m) { m = fixture::gzip(fixture::make_elf(std::vector<fixture::segment>(586, {0, 0, 0, {}}))); },
                     "Parsing ELF... ", "Failed to allocate space for phdrs"}),
    [](const auto& info) { return std::string(info.param.name); });

// 585 headers of 56 bytes take 32760 bytes and fit; 586 take 32816 and do not. The segments have
// type 0, so none is copied.
TEST_F(DecompressKernel, Phdrs585FitTheHeap) {
    bytes elf = fixture::make_elf(std::vector<fixture::segment>(585, {0, 0, 0, {}}));
    lay_out(fixture::gzip(elf), elf.size());
    EXPECT_FALSE(run().halted) << transcript();
}

TEST_F(DecompressKernel, AddressChecks) {
    bytes elf = small_kernel();
    lay_out(fixture::gzip(elf), elf.size());
    // An output 1 MiB off a 2 MiB boundary, then a heap at 2^46 itself. Both are refused before
    // the decompressing message, so neither pointer may be used earlier.
    struct {
        uint8_t* output;
        uint8_t* heap;
        const char* message;
    } cases[] = {
        {layout.output + 0x100000, layout.heap, "Destination address inappropriately aligned"},
        {layout.output, reinterpret_cast<uint8_t*>(uintptr_t(1) << 46), "Destination address too large"},
    };
    for (const auto& c : cases) {
        fake::reset();
        fake::m.add_uart(0x3f8);
        EXPECT_TRUE(run(layout.member, int64_t(layout.member_length), c.output, c.heap).halted);
        EXPECT_EQ(transcript(), failure(greeting, c.message));
    }
    fake::reset();
    fake::m.add_uart(0x3f8);
    // Null counts as aligned and passes those checks; it is refused only after the decompressing
    // message.
    EXPECT_TRUE(run(layout.member, int64_t(layout.member_length), nullptr, layout.heap).halted);
    EXPECT_EQ(transcript(), failure(greeting + decompressing, "Out of memory while allocating output buffer"));
    // Without packed data the input buffer comes from the heap and the refill
    // fails at once.
    fake::reset();
    fake::m.add_uart(0x3f8);
    EXPECT_TRUE(run(nullptr, 0, layout.output, layout.heap).halted);
    EXPECT_EQ(transcript(), failure(greeting + decompressing, "Not a gzip file"));
}

// The limits themselves pass: an output on any 2 MiB boundary, a heap that
// starts at the last address below 2^46.
TEST_F(DecompressKernel, AddressLimitsPass) {
    bytes elf = small_kernel();
    bytes member = fixture::gzip(elf);
    layout = fake::make_inplace(member, boot::compute_target_gap(elf.size(), member.size()), 0x3b4, 0x200000);
    EXPECT_FALSE(run().halted) << transcript();

    constexpr uintptr_t last = (uintptr_t(1) << 46) - 1;
    // The heap starts on the last byte of the first page, so the mapping takes that page,
    // heap_size bytes and a page to spare. MAP_FIXED_NOREPLACE fails if something lies there
    // instead of replacing it.
    void* high = mmap(reinterpret_cast<void*>(last + 1 - 4096), 4096 + decomp::heap_size + 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    fake::reset();
    fake::m.add_uart(0x3f8);
    layout = fake::make_inplace(member, boot::compute_target_gap(elf.size(), member.size()));
    EXPECT_FALSE(run(layout.member, int64_t(layout.member_length), layout.output, reinterpret_cast<uint8_t*>(last)).halted)
        << transcript();
    munmap(high, 4096 + decomp::heap_size + 4096);
}

// A stream that inflates beyond the end of its own member is stopped there:
// nothing behind the member (the code, heap and page tables) is overwritten.
TEST_F(DecompressKernel, OutputEndsWhereTheMemberEnds) {
    // 8 MiB of zeros pack into a few KiB, so with gap 0 the full output would run far past the
    // member's end.
    bytes elf = fixture::make_elf({{1, 0x1000, 0x1000000, fixture::zeros(8 << 20)}});
    bytes member = fixture::gzip(elf);
    layout = fake::make_inplace(member, /*gap too small*/ 0);
    uint8_t* member_end = layout.member + member.size();
    size_t behind = size_t(layout.arena + layout.arena_size - member_end);
    memset(member_end, 0xc3, behind);
    run_result r = run();
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(transcript(), failure(greeting + decompressing, "uncompression error"));
    // The heap is left out because the run may write there; the pattern must hold from the
    // member's end up to it.
    for (size_t i = 0; i < behind; ++i)
        if (member_end + i < layout.heap) ASSERT_EQ(member_end[i], 0xc3) << i;
}

// A line above 4 GiB is used where it lies; the low page, which the low half
// alone points at, holds another.
TEST_F(DecompressKernel, CommandLineAboveFourGiB) {
    bytes elf = fixture::make_elf({});
    lay_out(fixture::gzip(elf), elf.size());
    fake::m.add_uart(0x2f8);
    set_cmdline("earlyprintk=serial");
    // The low half is 0x30000000, the low page's address, so cmdline_address stays as set_cmdline
    // left it and the high half alone chooses the line.
    char* high = fake::page_at(0x130000000);
    ASSERT_NE(high, nullptr);
    strcpy(high, "earlyprintk=serial,ttyS1,115200");
    block->cmdline_address_high = 1;
    ASSERT_FALSE(run().halted);
    EXPECT_EQ(fake::m.serial(0x2f8), success);
    EXPECT_EQ(fake::m.uarts[0x2f8].divisor(), 1u);
    EXPECT_EQ(transcript(), "");
}

TEST_F(DecompressKernel, ColourScreenOfItsOwnSizeScrolls) {
    bytes elf = fixture::make_elf({});
    lay_out(fixture::gzip(elf), elf.size());
    block->screen.video_cols = 40;
    block->screen.video_lines = 10;
    block->screen.cursor_row = 8;
    ASSERT_FALSE(run().halted);
    EXPECT_EQ(fake::m.text_mapped, std::vector<uint64_t>{0xb8000});
    // Five line advances from row 8 (one of them the wrap at column 40) on a
    // 10-line screen: four scroll.
    EXPECT_EQ(block->screen.cursor_row, 9);
    EXPECT_EQ(block->screen.cursor_col, 0);
    // Written on row 8, then moved up by the four scrolls.
    EXPECT_EQ(fake::m.screen_row(0xb8000, 4, 40, 34), "early console in decompress_kernel");
    // 23 and 15 characters leave two of the 40 columns, so the wrap splits "done." after "do".
    EXPECT_EQ(fake::m.screen_row(0xb8000, 6, 40, 40), "Decompressing Vemor... Parsing ELF... do");
    EXPECT_EQ(fake::m.screen_row(0xb8000, 7, 40, 3), "ne.");
    EXPECT_EQ(fake::m.screen_row(0xb8000, 8, 40, 19), "Booting the kernel.");
    unsigned pos = 9 * 40;
    // The cursor is programmed after the text, so the last four writes give its final place: 9 *
    // 40 = 360 = 0x168, sent as 0x01 and 0x68.
    std::vector<fake::port_write> last(fake::m.writes.end() - 4, fake::m.writes.end());
    EXPECT_EQ(last, (std::vector<fake::port_write>{{0x3d4, 0x0e}, {0x3d5, uint8_t(pos >> 8)}, {0x3d4, 0x0f},
                                                    {0x3d5, uint8_t(pos & 0xff)}}));
}

TEST_F(DecompressKernel, MonochromeScreenAndCursorCarryOver) {
    bytes elf = fixture::make_elf({});
    lay_out(fixture::gzip(elf), elf.size());
    block->screen.video_mode = 7;
    block->screen.cursor_row = 3;
    ASSERT_FALSE(run().halted);
    EXPECT_EQ(fake::m.text_mapped, std::vector<uint64_t>{0xb0000});
    EXPECT_EQ(fake::m.screen_row(0xb0000, 3, 80, 34), "early console in decompress_kernel");
    EXPECT_EQ(fake::m.screen_row(0xb0000, 5, 80, 23), "Decompressing Vemor... ");
    // Four newlines from row 3 and no wrap, since 23 + 15 + 5 = 43 characters fit in 80 columns.
    EXPECT_EQ(block->screen.cursor_row, 7);
    EXPECT_EQ(block->screen.cursor_col, 0);
    // Serial writes are in the same log, so the CRTC ports are picked out; the final position is
    // 560 = 0x230.
    std::vector<fake::port_write> crtc;
    for (auto w : fake::m.writes)
        if (w.port == 0x3b4 || w.port == 0x3b5) crtc.push_back(w);
    ASSERT_GE(crtc.size(), 4u);
    unsigned pos = 7 * 80;
    std::vector<fake::port_write> last(crtc.end() - 4, crtc.end());
    EXPECT_EQ(last, (std::vector<fake::port_write>{{0x3b4, 0x0e}, {0x3b5, uint8_t(pos >> 8)}, {0x3b4, 0x0f},
                                                    {0x3b5, uint8_t(pos & 0xff)}}));
}

}  // namespace
