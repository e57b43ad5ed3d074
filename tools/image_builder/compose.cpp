/*
 * Joins the setup, the protected-mode program and the packed kernel into one file that serves as
 * boot sector, PE32+ executable and bootable kernel image. The linked programs are first compared
 * with the builder's constants and the derived kernel facts, and a mismatch throws refusal before
 * a byte is laid out. Sector counts and offsets then follow from the setup's size, and the headers
 * are written from them into a zero-filled buffer. The setup and protected-mode bytes go in next.
 * The CRC comes last because it covers everything before it.
 */
#include "compose.h"

#include <string.h>

#include <algorithm>

#include "boot/boot_params.h"
#include "boot/image_layout.h"
#include "boot/pe_header.h"
#include "crc32.h"

namespace builder {

namespace {

const char refusal_text[] = "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n";
// The text is copied to 0x40 with its zero byte, so it occupies 0x40 to 0x81; a change of length
// moves that end.
static_assert(sizeof refusal_text == 66, "refusal text with its zero byte");

// Copies the struct as it lies in memory, so the builder relies on a little-endian host and on T
// having the file's exact layout. at() checks the first byte only: the caller must leave room for
// the rest.
template <typename T>
void put_struct(bytes& file, size_t at, const T& v) {
    memcpy(&file.at(at), &v, sizeof v);
}

pe::section_header section(const char* name, uint32_t vsize, uint32_t va, uint32_t raw_size, uint32_t raw_ptr,
                           uint32_t characteristics) {
    pe::section_header s{};
    // strncpy fills the rest of the name field with zeros, as PE expects; a name that fills the
    // field has no terminator.
    strncpy(s.name, name, sizeof s.name);
    s.virtual_size = vsize;
    s.virtual_address = va;
    s.size_of_raw_data = raw_size;
    s.pointer_to_raw_data = raw_ptr;
    s.characteristics = characteristics;
    return s;
}

// 0xffffffff still passes, 0x100000000 throws; the caller's text opens the message.
uint32_t checked32(uint64_t v, const char* what) {
    if (v > 0xffffffffu) throw refusal(std::string(what) + " does not fit in 32 bits");
    return uint32_t(v);
}

// The image headers take entry offsets and sizes from constants and kernel facts, not from the
// linked program. Each must therefore match what was really linked, or loaders would jump to the
// wrong code.
void check_pm_layout(const compose_inputs& in) {
    const elf_file& pm = in.pm;
    const std::pair<const char*, uint32_t> entries[] = {
        {"start32", boot::entry_start32},          {"efi_handover_entry32", boot::entry_efi_handover32},
        {"start64", boot::entry_start64},          {"efi_image_entry", boot::entry_efi_image},
        {"efi_handover_entry64", boot::entry_efi_handover64},
    };
    for (const auto& [name, off] : entries)
        if (pm.symbol(name) != off) throw refusal(std::string("protected-mode program: ") + name + " is not at its fixed offset");
    // Inflated output grows upwards behind the unread part of the member. Code that runs meanwhile
    // must lie past the member's end, where the output does not reach it.
    uint64_t member_end = pm.symbol("packed_kernel_end");
    for (const char* late : {"relocated_tail", "decompress_kernel"})
        if (pm.symbol(late) < member_end)
            throw refusal(std::string("protected-mode program: ") + late + " lies before the end of the packed kernel");
    if (pm.symbol("head_target_gap") != in.kernel.target_gap)
        throw refusal("protected-mode program: the head was built for another target gap");
    uint64_t file_end = pm.symbol("_file_end");
    // kernel_size_paras counts units of 16 bytes, so a remainder would be lost in the division
    // there.
    if (file_end % 16) throw refusal("protected-mode program: _file_end is not a multiple of 16");
    if (in.pm_bin.size() != file_end) throw refusal("protected-mode program: pm.bin is not _file_end bytes long");
    // The EFI stub sizes a move of the image from these two words and
    // _image_end, as image_memory_size is computed below.
    uint64_t memory_at = pm.symbol("head_memory");
    if (get_le(in.pm_bin, memory_at, 8) != in.kernel.footprint ||
        get_le(in.pm_bin, memory_at + 8, 8) != in.kernel.target_gap)
        throw refusal("protected-mode program: the head carries another footprint or target gap for the EFI stub");
    // The range tests come first: only when start, end and length agree may std::equal walk pm_bin
    // alongside the member.
    uint64_t start = pm.symbol("packed_kernel");
    if (start > member_end || member_end > in.pm_bin.size() || member_end - start != in.member.size() ||
        !std::equal(in.member.begin(), in.member.end(), in.pm_bin.begin() + long(start)))
        throw refusal("protected-mode program: the packed kernel differs from the gzip member");
}

}  // namespace

bytes compose_image(const compose_inputs& in) {
    // The code is copied to offset 2, so 45 bytes end at 0x2e, ahead of the text at 0x40.
    if (in.refusal_code.size() > 45) throw refusal("refusal code is longer than 45 bytes");
    check_pm_layout(in);

    // Setup area: the setup's data, then the relocation block in the last 32
    // bytes of the last sector.
    uint64_t setup_end = in.setup.symbol("_setup_data_end");
    if (in.setup.symbol("setup_start") != setup_code_offset) throw refusal("setup: setup_start is not at 0x268");
    // The setup's symbols count from the start of the image file, while setup_bin begins at 0x268;
    // the two ends must meet.
    if (setup_code_offset + in.setup_bin.size() != setup_end) throw refusal("setup: setup.bin does not end at _setup_data_end");
    if (get_le(in.setup_bin, in.setup_bin.size() - 4, 4) != boot::setup_signature)
        throw refusal("setup: the last word of its data is not the setup signature");
    // Rounds up to whole sectors with the relocation block counted in. With setup_end = 0x3a00 the
    // data fills 28 sectors exactly, the block forces a 29th, pm_start becomes 0x3c00 and
    // reloc_offset 0x3be0.
    uint32_t setup_sectors = uint32_t((setup_end - 0x200 + reloc_block_size + 511) / 512);
    if (setup_sectors > 255) throw refusal("setup: too large for setup_sector_count");
    // heap_end_offset is a 16-bit count from 0x200, so memory may end at 0x101ff at the latest.
    uint64_t memory_end = in.setup.symbol("_setup_memory_end");
    if (memory_end < setup_end || memory_end - 0x200 > 0xffff)
        throw refusal("setup: its memory image does not fit heap_end_offset");
    // The terminating zero must be found here, because the text is later read back as a C string.
    uint64_t version_at = in.setup.symbol("version_string");
    if (version_at < setup_code_offset || version_at >= setup_end ||
        std::find(in.setup_bin.begin() + long(version_at - setup_code_offset), in.setup_bin.end(), 0) == in.setup_bin.end())
        throw refusal("setup: version_string does not lie in the setup's data");
    uint32_t pm_start = (setup_sectors + 1) * 512;
    uint32_t reloc_offset = pm_start - reloc_block_size;

    // Zero fill supplies the header fields not set below and the padding between the setup's data
    // and the relocation block.
    bytes file(pm_start + in.pm_bin.size(), 0);
    uint32_t file_len = uint32_t(file.size());
    uint64_t image_memory_size = boot::image_memory_size(in.kernel.footprint, in.kernel.target_gap, in.pm.symbol("_image_end"));

    // Boot sector.
    file[0] = 'M';
    file[1] = 'Z';
    std::copy(in.refusal_code.begin(), in.refusal_code.end(), file.begin() + 2);
    put_le(file, pe::dos_lfanew_offset, pe::signature_offset, 4);
    memcpy(&file[0x40], refusal_text, sizeof refusal_text);
    memcpy(&file[pe::signature_offset], "PE\0\0", 4);

    pe::coff_header coff{};
    coff.machine = pe::machine_x86_64;
    coff.number_of_sections = pe::section_count;
    coff.number_of_symbols = 1;
    coff.size_of_optional_header = sizeof(pe::optional_header64);
    coff.characteristics = pe::image_characteristics;
    put_struct(file, pe::coff_offset, coff);

    pe::optional_header64 opt{};
    opt.magic = pe::magic_pe32plus;
    opt.major_linker_version = 0x02;
    opt.minor_linker_version = 0x14;
    opt.size_of_code = file_len - 0x200;
    // Checked before the .bss size, which follows from it.
    opt.size_of_image = checked32(image_memory_size, "image_memory_size (the image's memory from its load address)");
    // If the memory size were below the file's length, the 64-bit subtraction would wrap to a huge
    // value, which checked32 refuses.
    opt.size_of_uninitialized_data = checked32(image_memory_size - file_len, "the .bss size");
    opt.address_of_entry_point = pm_start + boot::entry_efi_image;
    opt.base_of_code = 0x200;
    opt.section_alignment = 0x200000;
    opt.file_alignment = 0x20;
    opt.size_of_headers = 0x200;
    opt.subsystem = pe::subsystem_efi_application;
    opt.number_of_rva_and_sizes = pe::data_directory_count;
    put_struct(file, pe::optional_offset, opt);

    // Each section with file bytes has the same virtual address and file offset, and each begins
    // where the last one ends. With pm_start = 0x3c00, .setup covers 0x200 to 0x3bdf, .reloc
    // 0x3be0 to 0x3bff, and .text starts at 0x3c00. The .bss section has no file bytes and extends
    // memory from file_len to image_memory_size.
    const pe::section_header sections[pe::section_count] = {
        section(".setup", reloc_offset - 0x200, 0x200, reloc_offset - 0x200, 0x200, pe::code_section),
        section(".reloc", reloc_block_size, reloc_offset, reloc_block_size, reloc_offset, pe::reloc_section),
        section(".text", uint32_t(in.pm_bin.size()), pm_start, uint32_t(in.pm_bin.size()), pm_start, pe::code_section),
        section(".bss", opt.size_of_uninitialized_data, file_len, 0, 0, pe::bss_section),
    };
    for (int i = 0; i < pe::section_count; ++i) put_struct(file, pe::sections_offset + 40 * i, sections[i]);
    file[0x1ef] = file[0x1f0] = 0xff;

    // Setup header.
    boot::setup_header h{};
    h.setup_sector_count = uint8_t(setup_sectors);
    h.root_readonly = 1;
    h.kernel_size_paras = uint32_t(in.pm_bin.size() / 16);
    h.video_request = 0xffff;
    h.boot_signature = boot::boot_signature_value;
    h.setup_jump[0] = 0xeb;
    // A short jump counts from the end of its own two bytes, at 0x202: 0x268 - 0x202 = 0x66. The
    // displacement is signed, so the setup code could start no later than 0x281.
    h.setup_jump[1] = uint8_t(setup_code_offset - 0x202);
    memcpy(h.header_magic, "HdrS", 4);
    h.protocol_version = 0x020d;
    h.legacy_load_segment = 0x1000;
    // Counted from 0x200, like heap_end_offset, and not from the start of the file.
    h.version_string_offset = uint16_t(version_at - 0x200);
    h.load_flags = boot::load_flag_loaded_high;
    h.setup_move_bytes = 0x8000;
    h.entry32_address = 0x100000;
    h.heap_end_offset = uint16_t(memory_end - 0x200);
    h.initrd_address_max = 0x7fffffff;
    h.kernel_alignment_bytes = uint32_t(boot::kernel_alignment);
    h.relocatable = 1;
    // A power of two: 1 << 21 is 2 MiB.
    h.alignment_log2_min = 21;
    h.entry_capabilities = 0x001f;
    h.cmdline_limit = 0x7ff;
    // Counted from the start of the protected-mode part, so it does not change with the number of
    // setup sectors.
    h.packed_kernel_offset = uint32_t(in.pm.symbol("packed_kernel"));
    h.packed_kernel_length = uint32_t(in.member.size());
    h.preferred_address = boot::kernel_link_base;
    // The cast loses nothing: checked32 has already accepted this value for size_of_image.
    h.image_memory_size = uint32_t(image_memory_size);
    // Under the Linux boot protocol a 64-bit caller adds 0x200 to this offset itself, so the
    // 32-bit entry is the one stored.
    h.efi_handover_offset = boot::entry_efi_handover32;
    put_struct(file, offsetof(boot::boot_params, hdr), h);

    // Setup code and data, and the relocation block: one entry of type 0,
    // which does nothing.
    std::copy(in.setup_bin.begin(), in.setup_bin.end(), file.begin() + setup_code_offset);
    // Reads the text through the header's own offset, which tests offset and contents together.
    // The setup must already have been copied in.
    std::string version(reinterpret_cast<const char*>(&file[0x200 + h.version_string_offset]));
    if (version != in.version) throw refusal("setup: version_string differs from the version file");
    put_le(file, reloc_offset, reloc_offset + 10, 4);
    // Ten bytes are the two 4-byte words and one 2-byte entry; the entry's zero comes from the
    // file's initial fill.
    put_le(file, reloc_offset + 4, 10, 4);

    std::copy(in.pm_bin.begin(), in.pm_bin.end(), file.begin() + pm_start);
    // Replaces the CRC slot that ends pm_bin. A byte changed after this would spoil the property
    // that the register, run over the whole file, ends at 0.
    put_le(file, file.size() - 4, crc_register(file.data(), file.size() - 4), 4);
    return file;
}

}  // namespace builder
