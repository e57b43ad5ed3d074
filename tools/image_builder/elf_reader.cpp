/*
 * Turns the raw bytes of an ELF file into program headers and a map from symbol names to values.
 * The class byte is checked first, since it decides the offset and width of nearly every later
 * field. Both 32-bit and 64-bit values are widened to 64 bits, so callers need not care which
 * class they were given.
 */
#include "elf_reader.h"

namespace builder {

// Sixteen bytes is the whole identification array, so callers may read the class and byte order
// after a true result.
bool has_elf_magic(const bytes& f) {
    return f.size() >= 16 && f[0] == 0x7f && f[1] == 'E' && f[2] == 'L' && f[3] == 'F';
}

// A missing name throws instead of giving 0, because 0 is a valid symbol value.
uint64_t elf_file::symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) throw refusal("symbol " + name + " is missing");
    return it->second;
}

namespace {

// The class, checked as every reader needs it: true for ELF64.
bool elf_class_is64(const bytes& f) {
    if (!has_elf_magic(f)) throw refusal("not an ELF file");
    if (f[5] != 1) throw refusal("not a little-endian ELF file");
    if (f[4] != 1 && f[4] != 2) throw refusal("unknown ELF class");
    return f[4] == 2;
}

}  // namespace

std::vector<program_header> read_program_headers(const bytes& f) {
    bool is64 = elf_class_is64(f);
    uint64_t phoff = get_le(f, is64 ? 0x20 : 0x1c, is64 ? 8 : 4);
    size_t phentsize = get_le(f, is64 ? 0x36 : 0x2a, 2);
    size_t phnum = get_le(f, is64 ? 0x38 : 0x2c, 2);
    std::vector<program_header> phdrs;
    for (size_t i = 0; i < phnum; ++i) {
        // The step is the entry size the file states, not the size of the fields read here.
        size_t p = phoff + i * phentsize;
        program_header ph;
        ph.type = uint32_t(get_le(f, p, 4));
        if (is64) {
            ph.offset = get_le(f, p + 0x08, 8);
            ph.vaddr = get_le(f, p + 0x10, 8);
            ph.paddr = get_le(f, p + 0x18, 8);
            ph.filesz = get_le(f, p + 0x20, 8);
            ph.memsz = get_le(f, p + 0x28, 8);
        } else {
            // ELF32 keeps p_flags near the end of the entry, ELF64 right after p_type, so the
            // offsets differ by more than field width.
            ph.offset = get_le(f, p + 0x04, 4);
            ph.vaddr = get_le(f, p + 0x08, 4);
            ph.paddr = get_le(f, p + 0x0c, 4);
            ph.filesz = get_le(f, p + 0x10, 4);
            ph.memsz = get_le(f, p + 0x14, 4);
        }
        phdrs.push_back(ph);
    }
    return phdrs;
}

elf_file parse_elf(const bytes& f) {
    elf_file e;
    e.is64 = elf_class_is64(f);
    e.phdrs = read_program_headers(f);
    int w = e.is64 ? 8 : 4;
    uint64_t shoff = get_le(f, e.is64 ? 0x28 : 0x20, w);
    size_t shentsize = get_le(f, e.is64 ? 0x3a : 0x2e, 2);
    size_t shnum = get_le(f, e.is64 ? 0x3c : 0x30, 2);

    // Symbols from .symtab and its string table.
    for (size_t i = 0; shoff && i < shnum; ++i) {
        // A section table offset of 0 means no table: the loop does not run and the symbol map
        // stays empty.
        size_t s = shoff + i * shentsize;
        if (get_le(f, s + 4, 4) != 2) continue;  // SHT_SYMTAB
        uint64_t off = get_le(f, s + (e.is64 ? 0x18 : 0x10), w);
        uint64_t size = get_le(f, s + (e.is64 ? 0x20 : 0x14), w);
        uint32_t link = uint32_t(get_le(f, s + (e.is64 ? 0x28 : 0x18), 4));
        uint64_t entsize = get_le(f, s + (e.is64 ? 0x38 : 0x24), w);
        // For a symbol table, sh_link is the section index of its string table.
        size_t str_sec = shoff + link * shentsize;
        uint64_t stroff = get_le(f, str_sec + (e.is64 ? 0x18 : 0x10), w);
        // An entry size of 0 would never advance, and a partial last entry is left out: size 0x50
        // with entries of 0x18 gives three.
        for (uint64_t at = off; entsize && at + entsize <= off + size; at += entsize) {
            uint32_t name = uint32_t(get_le(f, at, 4));
            uint64_t value = e.is64 ? get_le(f, at + 8, 8) : get_le(f, at + 4, 4);
            if (!name) continue;
            std::string n;
            for (size_t c = stroff + name; c < f.size() && f[c]; ++c) n += char(f[c]);
            // emplace keeps the first value when a name occurs again.
            e.symbols.emplace(n, value);
        }
    }
    return e;
}

}  // namespace builder
