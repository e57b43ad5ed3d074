/*
 * Decides whether a kernel and its gzip member suit the decompressor, and derives the sizes the
 * image is built from. The member and the layout are checked before anything is computed, so the
 * later arithmetic can rely on their bounds. The layout rules exist because segments are copied
 * down within the inflated file itself, where a careless order or overlap would destroy bytes
 * still to be copied.
 */
#include "kernel_check.h"

#include "boot/image_layout.h"

namespace builder {

void check_gzip_member(const bytes& m) {
    // Ten header bytes and eight trailer bytes; this also keeps the later ISIZE read, at size - 4,
    // inside the member.
    if (m.size() < 18) throw refusal("gzip member: shorter than a header and trailer");
    if (m[0] != 0x1f || m[1] != 0x8b) throw refusal("gzip member: not gzip (ID1/ID2)");
    if (m[2] != 8) throw refusal("gzip member: compression method is not deflate");
    // Flags 0x00 and 0x08 pass; 0x0c leaves 0x04 and is refused.
    if (m[3] & ~0x08) throw refusal("gzip member: flag bits other than FNAME are set (the decompressor skips only a name)");
}

void check_kernel_layout(const bytes& kernel) {
    if (!has_elf_magic(kernel) || kernel[4] != 2) throw refusal("kernel: not an ELF64 file");
    if (get_le(kernel, 0x36, 2) != 56) throw refusal("kernel: program headers are not 56 bytes each");
    std::vector<program_header> phdrs = read_program_headers(kernel);
    if (phdrs.size() > max_program_headers)
        throw refusal("kernel: " + std::to_string(phdrs.size()) + " program headers, more than the decompressor's heap holds (" +
                      std::to_string(max_program_headers) + ")");
    std::vector<program_header> loads;
    for (const auto& p : phdrs)
        if (p.type == pt_load) loads.push_back(p);
    // First means first in table order. With the loop's refusal of lower addresses, this makes the
    // first segment the lowest one too.
    if (loads.empty() || loads.front().paddr != boot::kernel_link_base)
        throw refusal("kernel: the first loadable segment is not at physical address 0x1000000");
    // The decompressor enters the kernel at its first byte.
    if (get_le(kernel, 0x18, 8) != loads.front().vaddr)
        throw refusal("kernel: the entry point is not the first byte of the first loadable segment");
    for (size_t i = 0; i < loads.size(); ++i) {
        const auto& p = loads[i];
        if (p.paddr < boot::kernel_link_base) throw refusal("kernel: a segment lies below physical address 0x1000000");
        // Must precede the sums of paddr and memsz below, which could otherwise wrap and look
        // small.
        if (p.memsz > UINT64_MAX - p.paddr) throw refusal("kernel: a segment's memory runs past the address space");
        // The extent becomes image_memory_size, a 32-bit header field.
        if (p.paddr + p.memsz - boot::kernel_link_base > 0xffffffffu)
            throw refusal("kernel: its extent from 0x1000000 to the end of a segment's memory is 4 GiB or more "
                          "(image_memory_size holds 32 bits)");
        // image_memory_size counts p_memsz, the decompressor copies p_filesz.
        if (p.filesz > p.memsz)
            throw refusal("kernel: a segment has more file bytes than memory (p_filesz above p_memsz)");
        // The file bounds and the placement rules concern copied bytes only: a
        // segment of zero-initialised memory alone (p_offset 0 from GNU ld) is
        // never copied.
        if (!p.filesz) continue;
        // Comparing filesz first keeps the subtraction from going below zero, and no sum of offset
        // and filesz is needed that could wrap.
        if (p.filesz > kernel.size() || p.offset > kernel.size() - p.filesz)
            throw refusal("kernel: a segment runs past the end of the file");
        // Destinations count from the start of the output, as file offsets do. Offset 0x200000
        // with paddr 0x1000000 gives dest 0, a move downwards.
        uint64_t dest = p.paddr - boot::kernel_link_base;
        if (dest > p.offset) throw refusal("kernel: a segment's destination lies above its source");
        // dest <= offset and offset + filesz fits: dest + filesz cannot wrap.
        for (size_t j = i + 1; j < loads.size(); ++j) {
            const auto& q = loads[j];
            if (!q.filesz) continue;
            // Segments are taken in table order, so an earlier copy must end at or before each
            // later source. With dest 0 and filesz 0x1000000, a later offset of 0x1000000 just
            // passes.
            if (dest + p.filesz > q.offset)
                throw refusal("kernel: a segment's destination reaches a later segment's source");
            uint64_t qdest = q.paddr - boot::kernel_link_base;
            // Both ranges exclude their end, so destinations that merely touch are accepted.
            if (q.filesz && qdest < dest + p.filesz && dest < qdest + q.filesz)
                throw refusal("kernel: two segments' destinations overlap");
        }
    }
}

// damaged_member waives the ISIZE comparison alone; the header and layout checks still apply.
kernel_facts derive_kernel_facts(const bytes& kernel, const bytes& member, bool damaged_member) {
    check_gzip_member(member);
    check_kernel_layout(kernel);
    kernel_facts k;
    k.packed_length = member.size();
    k.inflated_size = kernel.size();
    uint64_t isize = get_le(member, member.size() - 4, 4);
    // ISIZE holds the length modulo 2^32: a kernel of 0x100000010 bytes must show 0x10.
    if (!damaged_member && isize != (kernel.size() & 0xffffffffu))
        throw refusal("gzip member: ISIZE does not match the kernel file");
    k.target_gap = boot::compute_target_gap(k.inflated_size, k.packed_length);
    uint64_t end = 0;
    // Takes the highest end in memory, not the last segment's, and counts segments without file
    // bytes, since they need room as well.
    for (const auto& p : read_program_headers(kernel))
        if (p.type == pt_load && p.paddr + p.memsz > end) end = p.paddr + p.memsz;
    // Cannot go below zero: the layout check requires a loadable segment at the link base.
    k.footprint = end - boot::kernel_link_base;
    return k;
}

}  // namespace builder
