// Arbitrary members and kernel images through decompress_kernel, laid out in
// place as the head lays them out. Every input must end in success or in one
// of the decompressor's messages, and nothing may be written outside the
// output area (which ends where the member ends), the heap and the block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/decompressor/decompressor.h"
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

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte chooses what the rest is: a member as it stands, or a
    // kernel image that is packed first (so the fuzzer reaches placement).
    bool is_kernel = data[0] & 1;
    std::vector<uint8_t> member = is_kernel ? fake::gzip_pack(data + 1, size - 1, 1)
                                            : std::vector<uint8_t>(data + 1, data + size);
    uint64_t inflated_guess = is_kernel ? size - 1 : 1 << 20;
    uint64_t gap = boot::compute_target_gap(inflated_guess, member.size());

    fake::reset();
    fake::m.add_uart(0x3f8);
    fake::inplace l = fake::make_inplace(member, gap);
    uint8_t* member_end = l.member + member.size();
    size_t slack = size_t(l.heap - member_end);
    memset(member_end, 0xc3, slack);

    auto* block = static_cast<boot::boot_params*>(calloc(1, sizeof(boot::boot_params)));
    char* line = fake::low_page();
    strcpy(line, "earlyprintk=serial");
    block->hdr.cmdline_address = uint32_t(uintptr_t(line));
    block->screen.video_mode = 3;
    block->screen.video_cols = 80;
    block->screen.video_lines = 25;

    bool halted = false;
    try {
        decompress_kernel(block, l.heap, l.member, int64_t(member.size()), l.output);
    } catch (const fake::halted&) {
        halted = true;
    }
    std::string out = fake::m.serial();
    if (halted) {
        bool known = false;
        for (const char* m : messages)
            known |= ends_with(out, std::string("\r\n\r\n") + m + "\r\n\r\n -- System halted");
        if (!known) abort();
    } else if (!ends_with(out, "done.\r\nBooting the kernel.\r\n")) {
        abort();
    }
    for (size_t i = 0; i < slack; ++i)
        if (member_end[i] != 0xc3) abort();
    if (!fake::m.guards_intact()) abort();
    free(block);
    return 0;
}
