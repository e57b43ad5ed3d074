// The reader takes offsets and counts from files it did not make (a kernel
// given on the command line): whatever they say, it refuses or reads within
// the file.
#include <gtest/gtest.h>

#include "elf_reader.h"

using namespace builder;

namespace {

bytes elf64_header() {
    bytes f(0x100, 0);
    f[0] = 0x7f, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 2, f[5] = 1, f[6] = 1;
    put_le(f, 0x20, 64, 8);  // e_phoff
    put_le(f, 0x36, 56, 2);  // e_phentsize
    put_le(f, 0x38, 1, 2);   // e_phnum
    put_le(f, 0x40, 1, 4);   // one PT_LOAD
    return f;
}

TEST(ElfReader, OffsetsFromTheFileStayInsideIt) {
    const struct {
        const char* name;
        size_t field;
        int width;
        uint64_t value;
    } cases[] = {
        {"program headers past the end", 0x20, 8, 0xf0},
        {"program header offset wrapping around", 0x20, 8, ~uint64_t(0) - 1},
        {"many program headers", 0x38, 2, 0xffff},
    };
    for (const auto& c : cases) {
        bytes f = elf64_header();
        put_le(f, c.field, c.value, c.width);
        EXPECT_THROW(parse_elf(f), refusal) << c.name;
    }
}

TEST(ElfReader, ReadsProgramHeaders) {
    bytes f = elf64_header();
    put_le(f, 0x40 + 0x08, 0x1000, 8);
    put_le(f, 0x40 + 0x18, 0x1000000, 8);
    put_le(f, 0x40 + 0x20, 0x80, 8);
    put_le(f, 0x40 + 0x28, 0x100, 8);
    elf_file e = parse_elf(f);
    ASSERT_EQ(e.phdrs.size(), 1u);
    EXPECT_TRUE(e.is64);
    EXPECT_EQ(e.phdrs[0].type, pt_load);
    EXPECT_EQ(e.phdrs[0].offset, 0x1000u);
    EXPECT_EQ(e.phdrs[0].paddr, 0x1000000u);
    EXPECT_EQ(e.phdrs[0].filesz, 0x80u);
    EXPECT_EQ(e.phdrs[0].memsz, 0x100u);
}

}  // namespace
