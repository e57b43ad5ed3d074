// Arbitrary load options, "efi=" and "initrd=" words, file names, file sizes
// and read answers through efi_build_boot_params against the simulated
// 64-bit firmware. Every input must end in a block or in the stub's own
// messages; every file must be closed and everything that was not kept for
// the kernel given back; free memory and free pool space must be untouched.
//
// Input (missing bytes read as 0):
//   [0] bit 0: load options present; bits 1-2: read answers (normal, none,
//       more than asked); bit 3: GetInfo asks for more twice
//   [1] bytes per Read at most (0: no limit, else n * 61)
//   [2] LoadOptionsSize: the text's bytes, then -2..+1 by the low two bits
//   [3] file count (low two bits), then per file: a name length byte, that
//       many UCS-2 units, a 3-byte data size (cut to 96 KiB) and a size mode
//       byte (0: the data's, 1: 2^63 + data, 2: data + 4096, 3: 2^64 - 1)
//   the rest: the load options, UCS-2 little-endian (an odd byte stays)
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <sstream>
#include <string>

#include "boot/efi/command_line.h"
#include "boot/efi/efi_stub.h"
#include "boot/efi/testing/sim_firmware.h"
#include "boot/efi/testing/stub_messages.h"

namespace {

const std::set<std::string>& messages = efi_test::file_loading_messages;

struct reader {
    const uint8_t* data;
    size_t size, at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

[[noreturn]] void fail(const std::string& why, const efi_sim::firmware& fw) {
    fprintf(stderr, "efi_options_fuzz: %s\nconsole:\n%s\n", why.c_str(), fw.console().c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    efi_sim::config cfg;
    cfg.arena_mib = 12;
    cfg.canary_fill = true;
    uint8_t flags = in.byte();
    cfg.has_load_options = flags & 1;
    cfg.reads = efi_sim::read_mode((flags >> 1 & 3) % 3);
    cfg.info_growth = flags & 8 ? 2 : 0;
    uint8_t max_read = in.byte();
    cfg.max_read = max_read ? uint64_t(max_read) * 61 : ~0ull;
    int size_delta = int(in.byte() & 3) - 2;
    int files = in.byte() & 3;
    for (int f = 0; f < files; ++f) {
        efi_sim::file file;
        int length = in.byte();
        for (int i = 0; i < length; ++i) {
            uint16_t lo = in.byte(), hi = in.byte();
            file.name += char16_t(lo | hi << 8);
        }
        uint32_t bytes = in.byte() | in.byte() << 8 | in.byte() << 16;
        file.data.resize(bytes % (96 << 10));
        for (size_t i = 0; i < file.data.size(); ++i) file.data[i] = uint8_t(i * 13 + f);
        switch (in.byte() & 3) {
        case 1: file.reported_size = (1ull << 63) + file.data.size(); break;
        case 2: file.reported_size = file.data.size() + 4096; break;
        case 3: file.reported_size = ~0ull - 1; break;
        default: break;
        }
        cfg.files.push_back(file);
    }
    size_t rest = in.size - in.at;
    cfg.load_options.assign(rest / 2, 0);
    memcpy(&cfg.load_options[0], data + in.at, rest / 2 * 2);
    int64_t text_bytes = int64_t(rest / 2 * 2);
    int64_t reported = text_bytes + size_delta + (rest & 1);
    cfg.load_options_size = reported < 0 ? 0 : reported > text_bytes + 1 ? text_bytes + 1 : reported;

    efi_sim::firmware fw(cfg);
    active_call_table = nullptr;
    firmware_system_table = 0;
    efi_read_chunk_limit = efi_default_read_chunk;
    uint64_t block = efi_build_boot_params(&fw.record);

    std::istringstream console(fw.console());
    std::string line;
    while (std::getline(console, line))
        if (!messages.count(line) && !efi_test::names_a_file(line)) fail("unknown message: " + line, fw);
    std::string problems;
    for (const std::string& v : fw.check_invariants("build", block, nullptr, {}, {})) problems += v + "\n";
    problems += fw.memory_intact();
    if (!problems.empty()) fail(problems, fw);
    return 0;
}
