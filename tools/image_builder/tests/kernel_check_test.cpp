/*
 * Builds small ELF64 files and gzip members in memory and runs the layout rules, the member check
 * and the derived sizes over them. elf64 turns a list of segments into a file image, which
 * with_sections_past_end can give an unusable section table, and member_of supplies a matching or
 * mismatching member. Layout cases go through refusal_of, which turns the thrown refusal into
 * text, so one table can hold accepted and refused kernels. The facts are compared with values
 * that follow from the segment list.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "kernel_check.h"

using namespace builder;

namespace {

// The physical address the first loadable segment must have. A segment's destination is its paddr
// less this, and the refusal messages quote the value, so the expected texts change with it.
const uint64_t base = 0x1000000;

// The fields follow the order of the ELF program header, without its flags, virtual address and
// alignment, so cases can be written as plain lists.
struct seg {
    uint32_t type;
    uint64_t offset, paddr, filesz, memsz;
};

// The entry is the first segment's first byte unless given.
bytes elf64(const std::vector<seg>& segs, size_t file_size = 0x10000, uint64_t entry = base) {
    // The file always holds its whole program header table, however small a file_size is asked
    // for, so the writes below stay inside it. Segment contents remain zero.
    bytes f(std::max<size_t>(file_size, 64 + 56 * segs.size()), 0);
    f[0] = 0x7f, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 2, f[5] = 1, f[6] = 1;
    put_le(f, 0x18, entry, 8);
    put_le(f, 0x20, 64, 8);
    put_le(f, 0x36, 56, 2);
    put_le(f, 0x38, segs.size(), 2);
    for (size_t i = 0; i < segs.size(); ++i) {
        size_t p = 64 + 56 * i;
        put_le(f, p, segs[i].type, 4);
        put_le(f, p + 0x08, segs[i].offset, 8);
        put_le(f, p + 0x10, segs[i].paddr, 8);
        // The same address was just written as the virtual one at 0x10; the layout rules are about
        // this physical one.
        put_le(f, p + 0x18, segs[i].paddr, 8);
        put_le(f, p + 0x20, segs[i].filesz, 8);
        put_le(f, p + 0x28, segs[i].memsz, 8);
    }
    return f;
}

// The kernel with a section table that the file does not hold: the builder
// reads the program headers only, so this changes nothing. The default offset
// wraps a naive end check; the file's own length is a file cut before it.
bytes with_sections_past_end(bytes kernel, uint64_t offset = ~uint64_t(0) - 0x40) {
    // With the default offset, three entries of 64 bytes end at 0x7f after wrapping, which looks
    // like a position well inside the file.
    put_le(kernel, 0x28, offset, 8);
    put_le(kernel, 0x3a, 64, 2);
    put_le(kernel, 0x3c, 3, 2);
    return kernel;
}

// Only a refusal is turned into text; an exception of another type leaves the function and fails
// the test.
std::string refusal_of(const bytes& kernel) {
    try {
        check_kernel_layout(kernel);
    } catch (const refusal& r) {
        return r.what();
    }
    return "";
}

TEST(KernelLayout, RulesAndTheirMessages) {
    bytes elf32 = elf64({{1, 0x1000, base, 0x100, 0x100}});
    // Byte 4 is the ELF class, where 1 means 32-bit; the rest of the file stays as elf64 made it.
    elf32[4] = 1;
    bytes sections_past_end = with_sections_past_end(elf64({{1, 0x1000, base, 0x100, 0x100}}));
    // Copying goes from a segment's offset to paddr - base, so a destination must not lie above
    // its source: base + 0x3000 with offset 0x2000 is refused. It must not reach a later source
    // either: 0x2100 bytes written from 0 run over the one at 0x2000. Segments without file bytes
    // copy nothing and are exempt from both. The 4 GiB limit looks at every segment: the middle
    // one reaches 0x2000 + 0xfffff000, although the last ends at 0x1100.
    const struct {
        const char* name;
        bytes kernel;
        const char* message;  // empty: accepted
    } cases[] = {
        {"good", elf64({{1, 0x1000, base, 0x800, 0x900}, {4, 0x200, 0, 0x10, 0x10}, {1, 0x3000, base + 0x1000, 0x800, 0x4000}}), ""},
        {"segment staying in place", elf64({{1, 0, base, 0x1000, 0x1000}}), ""},
        {"section table past the end of the file", sections_past_end, ""},
        {"section table at the end of the file", with_sections_past_end(elf64({{1, 0x1000, base, 0x100, 0x100}}), 0x10000), ""},
        {"not elf", bytes(0x100, 0x90), "not an ELF64 file"},
        {"elf32", elf32, "not an ELF64 file"},
        {"first load elsewhere", elf64({{1, 0x2000, base + 0x1000, 0x100, 0x100}}), "first loadable segment is not at physical address 0x1000000"},
        {"no load", elf64({{4, 0x200, 0, 0x10, 0x10}}), "first loadable segment"},
        {"destination above source", elf64({{1, 0x1000, base, 0x100, 0x100}, {1, 0x2000, base + 0x3000, 0x100, 0x100}}), "destination lies above its source"},
        {"reaches later source", elf64({{1, 0x1000, base, 0x2100, 0x2100}, {1, 0x2000, base + 0x1800, 0x100, 0x100}}), "reaches a later segment's source"},
        {"past end of file", elf64({{1, 0x1000, base, 0x20000, 0x20000}}), "runs past the end of the file"},
        {"offset wrapping past the end", elf64({{1, 0x1000, base, 0x100, 0x100}, {1, ~uint64_t(0xff), base + 0x2000, 0x200, 0x200}}),
         "runs past the end of the file"},
        {"memory wrapping the address space", elf64({{1, 0x1000, base, 0x100, ~uint64_t(0)}}), "runs past the address space"},
        {"file bytes beyond the memory", elf64({{1, 0x1000, base, 0x200, 0x1ff}}), "p_filesz above p_memsz"},
        {"later segment's file bytes beyond its memory",
         elf64({{1, 0x1000, base, 0x100, 0x100}, {1, 0x2000, base + 0x1000, 0x1000, 0}}), "p_filesz above p_memsz"},
        {"extent of 4 GiB", elf64({{1, 0x1000, base, 0x100, 0x100000000}}), "extent from 0x1000000 to the end of a segment's memory is 4 GiB or more"},
        {"extent just below 4 GiB", elf64({{1, 0x1000, base, 0x100, 0xffffffff}}), ""},
        {"extent of 4 GiB reached by an earlier segment",
         elf64({{1, 0x1000, base, 0x100, 0x100}, {1, 0, base + 0x2000, 0, 0xfffff000}, {1, 0x2000, base + 0x1000, 0x100, 0x100}}),
         "4 GiB or more"},
        {"entry elsewhere", elf64({{1, 0x1000, base, 0x100, 0x100}}, 0x10000, base + 0x400), "entry point"},
        {"destinations overlap", elf64({{1, 0x1000, base, 0x2000, 0x2000}, {1, 0x4000, base + 0x1000, 0x100, 0x100}}),
         "destinations overlap"},
        {"last segment zero-initialised memory only, offset 0",
         elf64({{1, 0x1000, base, 0x2000, 0x2000}, {1, 0, base + 0x3000, 0, 0x5000}}), ""},
        {"empty segment with its offset past the file", elf64({{1, 0x1000, base, 0x100, 0x100}, {1, ~uint64_t(0), base + 0x2000, 0, 0x10}}), ""},
        {"empty segment placed above its offset", elf64({{1, 0x1000, base, 0x100, 0x100}, {1, 0x200, base + 0x8000, 0, 0x10}}), ""},
        {"empty segment below the link base", elf64({{1, 0x1000, base, 0x100, 0x100}, {1, 0, base - 0x1000, 0, 0x10}}),
         "below physical address 0x1000000"},
        {"too many headers", elf64(std::vector<seg>(586, {1, 0x1000, base, 0, 0}), 0x10000), "more than the decompressor's heap holds"},
    };
    for (const auto& c : cases) {
        std::string r = refusal_of(c.kernel);
        // An accepted kernel needs an exact comparison, because searching for an empty text
        // succeeds in any string.
        if (!*c.message)
            EXPECT_EQ(r, "") << c.name;
        else
            EXPECT_NE(r.find(c.message), std::string::npos) << c.name << ": " << r;
    }
    // 585 headers of 56 bytes take 32760 bytes and end below the 32768 of the heap; the 586
    // refused above would take 32816.
    EXPECT_EQ(refusal_of(elf64(std::vector<seg>(585, {1, 0x8000, base, 0, 0}), 0x10000)), "");
}

// A 20-byte member: a 10-byte header, two bytes of compressed data and an 8-byte trailer. The CRC
// word stays zero and isize is whatever the caller claims, so it suits only checks that do not
// inflate the data.
bytes member_of(uint8_t flags, uint32_t isize) {
    bytes m = {0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 2, 3, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    // The inflated size is the last word of the trailer, stored little-endian.
    put_le(m, m.size() - 4, isize, 4);
    return m;
}

TEST(GzipMember, OnlyTheNameFlagIsAccepted) {
    EXPECT_NO_THROW(check_gzip_member(member_of(0, 0)));
    EXPECT_NO_THROW(check_gzip_member(member_of(0x08, 0)));
    for (uint8_t f : {0x01, 0x02, 0x04, 0x10, 0x20, 0x80}) EXPECT_THROW(check_gzip_member(member_of(f, 0)), refusal) << int(f);
    // Each bad member starts from a fresh good one, so a single wrong byte has to cause the
    // refusal.
    bytes bad = member_of(0, 0);
    bad[2] = 7;
    EXPECT_THROW(check_gzip_member(bad), refusal);
    bad = member_of(0, 0);
    bad[1] = 0;
    EXPECT_THROW(check_gzip_member(bad), refusal);
}

TEST(KernelFacts, DerivedFromTheRealKernel) {
    bytes k = elf64({{1, 0x1000, base, 0x800, 0x900}, {1, 0x3000, base + 0x1000, 0x800, 0x4000}});
    kernel_facts f = derive_kernel_facts(k, member_of(0, uint32_t(k.size())), false);
    EXPECT_EQ(f.inflated_size, k.size());
    EXPECT_EQ(f.packed_length, 20u);
    // The second segment starts 0x1000 above the base and takes 0x4000 bytes of memory, giving
    // 0x5000. Its 0x800 file bytes would give only 0x1800.
    EXPECT_EQ(f.footprint, 0x5000u);
    EXPECT_EQ(f.target_gap % 4096, 0u);
    // For this 0x10000-byte kernel the bound is 0x1ffec, so with the page alignment checked above
    // the gap is at least 0x20000.
    EXPECT_GE(f.target_gap, k.size() - 20 + 0x10000);
    // The trailer must state the kernel's own length. With damaged_member set, the same wrong size
    // is let through.
    EXPECT_THROW(derive_kernel_facts(k, member_of(0, 1234), false), refusal);
    EXPECT_NO_THROW(derive_kernel_facts(k, member_of(0, 1234), true));
}

// What kernel-constants and compose take from the kernel.
TEST(KernelFacts, SectionTablePastTheEndOfTheFileChangesNothing) {
    bytes sound = elf64({{1, 0x1000, base, 0x800, 0x900}, {1, 0x3000, base + 0x1000, 0x800, 0x4000}});
    bytes member = member_of(0, uint32_t(sound.size()));
    kernel_facts want = derive_kernel_facts(sound, member, false);
    // kernel_facts has no comparison operator, so its fields are compared as a tuple; a field
    // added to the struct has to be added here too.
    auto fields = [](const kernel_facts& k) {
        return std::make_tuple(k.packed_length, k.inflated_size, k.target_gap, k.footprint);
    };
    const struct {
        const char* name;
        bytes kernel;
    } cases[] = {
        {"table near the end of the address space", with_sections_past_end(sound)},
        {"table at the end of the file", with_sections_past_end(sound, sound.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the assertion so that the derived facts remain available to the
        // comparisons after it.
        kernel_facts f{};
        ASSERT_NO_THROW(f = derive_kernel_facts(c.kernel, member, false));
        EXPECT_EQ(fields(f), fields(want));
        EXPECT_EQ(f.footprint, 0x5000u);
    }
}

}  // namespace
