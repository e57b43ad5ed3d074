// Lays the image file out: boot sector with the refusal code and PE32+
// headers, setup header, setup area with the relocation block, the
// protected-mode part, and the trailing CRC.
#pragma once

#include <string>

#include "elf_reader.h"
#include "kernel_check.h"

namespace builder {

struct compose_inputs {
    bytes refusal_code;
    bytes setup_bin;      // from setup_start (0x268) to the end of its data
    elf_file setup;
    bytes pm_bin;         // the loaded part, CRC slot included
    elf_file pm;
    bytes member;
    kernel_facts kernel;
    std::string version;  // the version text the setup was built with
};

constexpr uint32_t setup_code_offset = 0x268;
constexpr uint32_t reloc_block_size = 32;

bytes compose_image(const compose_inputs& in);

}  // namespace builder
