// Just enough of ELF (64-bit for the kernel and the protected-mode program,
// 32-bit for the setup) to read program headers and symbols.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "file_io.h"

namespace builder {

constexpr uint32_t pt_load = 1;

struct program_header {
    uint32_t type;
    uint64_t offset, vaddr, paddr, filesz, memsz;
};

struct elf_file {
    bool is64 = false;
    std::vector<program_header> phdrs;
    std::map<std::string, uint64_t> symbols;

    uint64_t symbol(const std::string& name) const;
};

bool has_elf_magic(const bytes& file);
// The program headers alone: a kernel's section table is none of the
// builder's business, nor a cost it should pay. Throws as parse_elf does.
std::vector<program_header> read_program_headers(const bytes& file);
// Throws refusal on a file that is not ELF or is cut short.
elf_file parse_elf(const bytes& file);

}  // namespace builder
