// Moves the loadable segments of the inflated ELF image to their run-time
// places relative to the output address.
#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/string_routines.h"

namespace decomp {

namespace {

constexpr uint32_t pt_load = 1;
constexpr uint64_t link_base = 0x1000000;

struct elf_header {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version;
    uint64_t entry, phoff, shoff;
    uint32_t flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(elf_header) == 64, "ELF64 header");

struct program_header {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};
static_assert(sizeof(program_header) == phdr_entry_size, "ELF64 program header");

// True when [start, start + length) lies within [0, limit).
bool within(uint64_t start, uint64_t length, uint64_t limit) {
    return start <= limit && length <= limit - start;
}

}  // namespace

void place_elf_segments(uint8_t* output, uint64_t inflated_length) {
    elf_header eh;
    if (inflated_length < sizeof eh) halt_with_message("Kernel is not a valid ELF file");
    bootlib::memcpy(&eh, output, sizeof eh);
    if (eh.ident[0] != 0x7f || eh.ident[1] != 'E' || eh.ident[2] != 'L' || eh.ident[3] != 'F')
        halt_with_message("Kernel is not a valid ELF file");

    console_write("Parsing ELF... ");
    uint64_t table_bytes = uint64_t(eh.phnum) * phdr_entry_size;
    auto* phdrs = static_cast<program_header*>(heap_alloc(int32_t(table_bytes)));
    if (!phdrs) halt_with_message("Failed to allocate space for phdrs");
    // Everything read or written must lie inside the inflated image; what is
    // not copied (an empty table, an empty segment) is not checked.
    if (table_bytes && !within(eh.phoff, table_bytes, inflated_length))
        halt_with_message("Kernel is not a valid ELF file");
    // Copied out first: the first segment's destination covers the table.
    // An empty table's offset may lie anywhere, even past the address space.
    if (table_bytes) bootlib::memcpy(phdrs, output + eh.phoff, table_bytes);

    for (uint16_t i = 0; i < eh.phnum; ++i) {
        const program_header& ph = phdrs[i];
        if (ph.type != pt_load || !ph.filesz) continue;
        // A destination below the link base wraps to far beyond the image.
        if (!within(ph.offset, ph.filesz, inflated_length) || !within(ph.paddr - link_base, ph.filesz, inflated_length))
            halt_with_message("Kernel is not a valid ELF file");
        bootlib::memcpy(output + (ph.paddr - link_base), output + ph.offset, ph.filesz);
    }
    heap_release(phdrs);
}

}  // namespace decomp
