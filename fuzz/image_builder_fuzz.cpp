// Arbitrary kernel files through the image builder: the kernel checks, the
// facts derived from the kernel and its gzip member, and the composition of
// the image around a protected-mode program and a setup made up here (the
// head built for the kernel's target gap, as the build does it).
//
// Input: the kernel file itself. Its member is a gzip member of stored
// blocks, so that ISIZE and the CRC describe the kernel exactly.
//
// Every input must end in a refusal that names the rule, or in an image
// whose layout holds: the relations of tests/layout/check_image.py that
// concern the kernel and the sizes derived from it are checked here, with
// the kernel's segments read independently of the builder.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <regex>
#include <string>

#include "boot/boot_params.h"
#include "boot/image_layout.h"
#include "compose.h"
#include "crc32.h"

using namespace builder;

namespace {

[[noreturn]] void fail(const std::string& why) {
    fprintf(stderr, "image_builder_fuzz: %s\n", why.c_str());
    abort();
}

void require(bool condition, const std::string& why) {
    if (!condition) fail(why);
}

// What the builder may say about a kernel or its member: each names its rule.
bool names_a_rule(const std::string& m) {
    static const std::regex rules(
        "kernel: (not an ELF64 file"
        "|program headers are not 56 bytes each"
        "|[0-9]+ program headers, more than the decompressor's heap holds \\([0-9]+\\)"
        "|the first loadable segment is not at physical address 0x1000000"
        "|the entry point is not the first byte of the first loadable segment"
        "|a segment lies below physical address 0x1000000"
        "|a segment's memory runs past the address space"
        "|a segment has more file bytes than memory \\(p_filesz above p_memsz\\)"
        "|its extent from 0x1000000 to the end of a segment's memory is 4 GiB or more \\(image_memory_size holds 32 bits\\)"
        "|a segment runs past the end of the file"
        "|a segment's destination lies above its source"
        "|a segment's destination reaches a later segment's source"
        "|two segments' destinations overlap)"
        // The ELF reader's own, for headers it cannot read.
        "|read past the end of the file|not an ELF file|not a little-endian ELF file|unknown ELF class");
    return std::regex_match(m, rules);
}

// The one refusal of the composition a kernel can cause: an image whose
// memory would reach 4 GiB.
bool names_a_size_rule(const std::string& m) {
    return m.find("image_memory_size") != std::string::npos || m.find(".bss size") != std::string::npos;
}

uint64_t le(const bytes& b, size_t at, int n) {
    require(at <= b.size() && size_t(n) <= b.size() - at, "checker read past the image");
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}

uint32_t gzip_crc(const bytes& data) { return crc_register(data.data(), data.size()) ^ 0xffffffffu; }

// A gzip member of stored blocks (FLG 0, OS 3, as the build's).
bytes stored_member(const bytes& kernel) {
    bytes m = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(kernel.size() - at, 0xffff);
        bool last = at + n == kernel.size();
        m.push_back(last ? 1 : 0);
        m.push_back(uint8_t(n));
        m.push_back(uint8_t(n >> 8));
        m.push_back(uint8_t(~n));
        m.push_back(uint8_t(~n >> 8));
        m.insert(m.end(), kernel.begin() + long(at), kernel.begin() + long(at + n));
        at += n;
    } while (at < kernel.size());
    uint32_t crc = gzip_crc(kernel), isize = uint32_t(kernel.size());
    for (int i = 0; i < 4; ++i) m.push_back(uint8_t(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i) m.push_back(uint8_t(isize >> (8 * i)));
    return m;
}

constexpr uint64_t page = 0x1000;
uint64_t align_page(uint64_t n) { return (n + page - 1) & ~(page - 1); }

const char version[] = "0.1.0 (fuzz@host) #1 SMP Thu Jan 1 00:00:00 UTC 2026";

// A setup of two sectors: its code (filler), the version text, the
// signature last; its memory image ends at 0x4fc0.
void make_setup(compose_inputs& in) {
    bytes& b = in.setup_bin;
    b.assign(0x300, 0x90);
    size_t version_at = 0x100;
    memcpy(&b[version_at], version, sizeof version);
    put_le(b, b.size() - 4, boot::setup_signature, 4);
    in.setup.symbols = {{"setup_start", setup_code_offset},
                        {"_setup_data_end", setup_code_offset + b.size()},
                        {"_setup_memory_end", 0x4fc0},
                        {"version_string", setup_code_offset + version_at}};
    in.version = version;
}

constexpr uint32_t member_at = 0x400;
// The head's words for the EFI stub (footprint, target gap), before the member.
constexpr uint32_t head_memory_at = 0x3c0;
constexpr uint32_t tail_bytes = 0x200;

// The protected-mode part: the head up to the member, the member, code after
// it, padded with the CRC slot to a multiple of 32; its memory extent as the
// head's link gives it (heap, stack, variables, page tables).
void make_pm(compose_inputs& in) {
    uint64_t end = member_at + in.member.size() + tail_bytes + 4;
    end = (end + 31) & ~uint64_t(31);
    in.pm_bin.assign(end, 0xcc);
    std::copy(in.member.begin(), in.member.end(), in.pm_bin.begin() + member_at);
    put_le(in.pm_bin, end - 4, 0, 4);
    put_le(in.pm_bin, head_memory_at, in.kernel.footprint, 8);
    put_le(in.pm_bin, head_memory_at + 8, in.kernel.target_gap, 8);
    uint64_t member_end = member_at + in.member.size();
    uint64_t image_end = align_page(end + boot::decompressor_heap_size + boot::boot_stack_size + 0x300) +
                         boot::boot_page_tables_size;
    in.pm.symbols = {{"start32", boot::entry_start32},
                     {"efi_handover_entry32", boot::entry_efi_handover32},
                     {"start64", boot::entry_start64},
                     {"efi_image_entry", boot::entry_efi_image},
                     {"efi_handover_entry64", boot::entry_efi_handover64},
                     {"packed_kernel", member_at},
                     {"packed_kernel_end", member_end},
                     {"relocated_tail", member_end},
                     {"decompress_kernel", member_end + 0x40},
                     {"head_target_gap", in.kernel.target_gap},
                     {"head_memory", head_memory_at},
                     {"_file_end", end},
                     {"_image_end", image_end}};
}

struct load {
    uint64_t offset, vaddr, paddr, filesz, memsz;
};

// The kernel's PT_LOAD segments as the decompressor places them, read here
// without the builder's reader; each rule that an accepted kernel must meet.
std::vector<load> check_kernel(const bytes& k) {
    require(k.size() >= 64 && k[4] == 2 && k[5] == 1, "accepted kernel is no little-endian ELF64 file");
    uint64_t phoff = le(k, 0x20, 8), phnum = le(k, 0x38, 2);
    require(le(k, 0x36, 2) == 56, "accepted kernel's program headers are not 56 bytes");
    require(phnum <= max_program_headers, "accepted kernel has more program headers than the heap holds");
    std::vector<load> loads;
    for (uint64_t i = 0; i < phnum; ++i) {
        uint64_t p = phoff + 56 * i;
        if (le(k, p, 4) != pt_load) continue;
        loads.push_back({le(k, p + 8, 8), le(k, p + 0x10, 8), le(k, p + 0x18, 8), le(k, p + 0x20, 8), le(k, p + 0x28, 8)});
    }
    require(!loads.empty() && loads[0].paddr == boot::kernel_link_base, "accepted kernel's first PT_LOAD is not at 16 MiB");
    // The decompressor enters the kernel at its first byte.
    require(le(k, 0x18, 8) == loads[0].vaddr, "accepted kernel's entry is not its first segment's first byte");
    for (size_t i = 0; i < loads.size(); ++i) {
        const load& p = loads[i];
        require(p.paddr >= boot::kernel_link_base, "accepted kernel has a segment below 16 MiB");
        require(p.memsz <= UINT64_MAX - p.paddr, "accepted kernel has a segment wrapping the address space");
        // The decompressor copies p_filesz bytes and clears up to p_memsz.
        require(p.filesz <= p.memsz, "accepted kernel has a segment with more file bytes than memory");
        if (!p.filesz) continue;
        uint64_t dest = p.paddr - boot::kernel_link_base;
        require(p.filesz <= k.size() && p.offset <= k.size() - p.filesz, "accepted kernel's segment runs past its file");
        require(dest <= p.offset, "accepted kernel's segment moves up");
        for (size_t j = i + 1; j < loads.size(); ++j) {
            if (!loads[j].filesz) continue;
            require(dest + p.filesz <= loads[j].offset, "accepted kernel's segment reaches a later source");
            uint64_t qdest = loads[j].paddr - boot::kernel_link_base;
            require(qdest + loads[j].filesz <= dest || dest + p.filesz <= qdest, "accepted kernel's destinations overlap");
        }
    }
    return loads;
}

// The relations of check_image.py that a kernel's size and segments decide.
void check_image(const bytes& img, const bytes& kernel, const bytes& member, const std::vector<load>& loads) {
    require(img.size() >= 0x400, "image shorter than two sectors");
    require(img[0] == 'M' && img[1] == 'Z' && img[0x1fe] == 0x55 && img[0x1ff] == 0xaa, "boot sector marks");
    require(img[0x1ef] == 0xff && img[0x1f0] == 0xff, "bytes 0x1ef/0x1f0");
    uint64_t sectors = img[0x1f1], paras = le(img, 0x1f4, 4);
    uint64_t pm_start = (sectors + 1) * 512, pm_length = paras * 16;
    require(pm_start + pm_length == img.size(), "(setup_sector_count + 1) * 512 + kernel_size_paras * 16 != file length");
    require(pm_length % 32 == 0, "protected-mode part not a multiple of 32");
    require(le(img, 0x200, 2) == 0x66eb, "setup_jump");

    uint64_t packed_offset = le(img, 0x248, 4), packed_length = le(img, 0x24c, 4);
    require(packed_length == member.size(), "packed_kernel_length is not the member's length");
    uint64_t start = pm_start + packed_offset;
    require(start + packed_length <= img.size() - 4, "member does not end inside the protected-mode part");
    require(std::equal(member.begin(), member.end(), img.begin() + long(start)), "member differs in the image");

    // SizeOfCode, SizeOfImage, the .bss section and image_memory_size.
    uint64_t ims = le(img, 0x260, 4);
    const size_t opt = 0x9a;
    require(le(img, opt + 4, 4) == img.size() - 0x200, "SizeOfCode");
    require(le(img, opt + 0x38, 4) == ims, "SizeOfImage differs from image_memory_size");
    require(ims > img.size(), "image_memory_size does not exceed the file length");
    require(le(img, opt + 0x0c, 4) == ims - img.size(), "SizeOfUninitializedData");
    require(le(img, 0x13a + 3 * 40 + 8, 4) == ims - img.size(), ".bss section size");
    require(le(img, opt + 0x10, 4) - pm_start == boot::entry_efi_image, "AddressOfEntryPoint");

    uint64_t footprint = 0;
    for (const load& p : loads) footprint = std::max(footprint, p.paddr + p.memsz - boot::kernel_link_base);
    uint64_t gap = boot::compute_target_gap(kernel.size(), packed_length);
    uint64_t extent = align_page(pm_length + boot::decompressor_heap_size + boot::boot_stack_size) +
                      boot::boot_page_tables_size;
    uint64_t moved = gap + extent;
    require(ims >= footprint, "image_memory_size below the kernel's footprint");
    require(ims >= moved, "image_memory_size below target_gap + the moved image's extent");
    const uint64_t margin = 0x1000;
    if (footprint >= moved + margin)
        require(ims == footprint, "image_memory_size exceeds the footprint, the larger need");
    else
        require(ims <= moved + margin || ims == footprint, "image_memory_size exceeds the larger need");
    if (ims != footprint) require(ims % page == 0, "image_memory_size neither the footprint nor page-aligned");

    require(crc_register(img.data(), img.size()) == 0, "the CRC register over the whole file does not end at 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Its own allocation of exactly the input's size: a read past the file
    // is a read past the allocation.
    bytes kernel(data, data + size);
    compose_inputs in;
    in.member = stored_member(kernel);
    try {
        in.kernel = derive_kernel_facts(kernel, in.member, false);
    } catch (const refusal& r) {
        require(names_a_rule(r.what()), std::string("refusal without a rule: ") + r.what());
        return 0;
    }
    std::vector<load> loads = check_kernel(kernel);
    in.refusal_code.assign(45, 0x90);
    make_setup(in);
    make_pm(in);
    bytes image;
    try {
        image = compose_image(in);
    } catch (const refusal& r) {
        require(names_a_size_rule(r.what()), std::string("composition refused: ") + r.what());
        uint64_t footprint = 0;
        for (const load& p : loads) footprint = std::max(footprint, p.paddr + p.memsz - boot::kernel_link_base);
        uint64_t moved = in.kernel.target_gap + in.pm.symbol("_image_end");
        require(std::max(footprint, moved) > 0xffffffffu, std::string("refused an image below 4 GiB: ") + r.what());
        return 0;
    }
    check_image(image, kernel, in.member, loads);
    return 0;
}
