// Relations between the composed file's regions and header values, over small
// in-memory programs, and the refusals of inputs that would make a bad image.
#include <gtest/gtest.h>
#include <string.h>

#include "boot/boot_params.h"
#include "boot/image_layout.h"
#include "boot/pe_header.h"
#include "compose.h"
#include "crc32.h"

using namespace builder;

namespace {

// make_setup copies this text with its terminating NUL, 53 bytes, to 0x270, so it ends at 0x2a5.
// The smallest data_end used here, 0x2b0, puts the signature at 0x2ac; a text more than seven
// bytes longer would be partly overwritten by it.
const char version[] = "0.1.0 (dev@host) #1 SMP Mon Dec 21 19:00:00 UTC 2026";

// A setup whose initialised data end at data_end: code, the version text,
// zero padding, the signature as the last word.
void make_setup(compose_inputs& in, uint32_t data_end, uint32_t memory_end) {
    // Symbol values are offsets in the composed file, while setup_bin begins at setup_code_offset,
    // hence the subtraction before indexing.
    const uint32_t version_at = 0x270;
    // assign drops the earlier content, so a case can call make_setup again on finished inputs to
    // give the setup another size.
    in.setup_bin.assign(data_end - setup_code_offset, 0);
    in.setup_bin[0] = 0xfa;  // cli; hlt; jmp
    // The jump's displacement 0xfd is -3, counted from offset 4, so the jump returns to this hlt.
    in.setup_bin[1] = 0xf4;
    in.setup_bin[2] = 0xeb;
    in.setup_bin[3] = 0xfd;
    memcpy(&in.setup_bin[version_at - setup_code_offset], version, sizeof version);
    // data_end is where the signature ends, not where it starts: for 0x300 it fills 0x2fc to
    // 0x2ff.
    put_le(in.setup_bin, in.setup_bin.size() - 4, boot::setup_signature, 4);
    in.setup.symbols = {{"setup_start", setup_code_offset},
                        {"version_string", version_at},
                        {"_setup_data_end", data_end},
                        {"_setup_memory_end", memory_end}};
}

// A protected-mode part of file_end bytes with the member at 0x400.
void make_pm(compose_inputs& in, uint32_t file_end, uint64_t image_end) {
    in.member.clear();
    // The values step by 7, so neighbouring bytes differ and also stand out from the 0xcc filler;
    // a copy shifted by one byte does not compare equal.
    for (int i = 0; i < 0x123; ++i) in.member.push_back(uint8_t(i * 7 + 1));
    in.pm_bin.assign(file_end, 0xcc);
    const uint32_t member_at = 0x400;
    std::copy(in.member.begin(), in.member.end(), in.pm_bin.begin() + member_at);
    // This word becomes the last one of the composed file, the place where the CRC is stored.
    put_le(in.pm_bin, file_end - 4, 0, 4);
    // The member ends at 0x523, which puts relocated_tail at 0x533 and decompress_kernel at 0x563.
    // Both have to follow the member.
    uint64_t member_end = member_at + in.member.size();
    in.pm.symbols = {{"start32", 0},
                     {"efi_handover_entry32", 0x190},
                     {"start64", 0x200},
                     {"efi_image_entry", 0x210},
                     {"efi_handover_entry64", 0x390},
                     {"packed_kernel", member_at},
                     {"packed_kernel_end", member_end},
                     {"relocated_tail", member_end + 0x10},
                     {"decompress_kernel", member_end + 0x40},
                     {"_file_end", file_end},
                     {"_bss_start", file_end},
                     {"_image_end", image_end},
                     {"head_target_gap", 0},
                     {"head_memory", 0x1000}};
}

// The head's words for the EFI stub, as it is assembled for in.kernel.
void carry_memory(compose_inputs& in) {
    // The footprint goes to 0x1000 and the target gap to 0x1008. Composing refuses words that
    // disagree with in.kernel, so a case that changes either value there must call this again, or
    // it meets that refusal instead of the rule it is after.
    uint64_t at = in.pm.symbols["head_memory"];
    put_le(in.pm_bin, at, in.kernel.footprint, 8);
    put_le(in.pm_bin, at + 8, in.kernel.target_gap, 8);
}

// The accepted baseline that the cases alter. make_pm has to run before the kernel facts are
// filled in: packed_length is the size of the member it creates, and it resets head_target_gap to
// 0. carry_memory follows once the footprint and the gap are both set, because it copies them into
// pm_bin.
compose_inputs good_inputs() {
    compose_inputs in;
    in.refusal_code.assign(45, 0x90);
    make_setup(in, 0x300, 0x1300);
    make_pm(in, 0x2000, 0x15000);
    in.kernel.packed_length = in.member.size();
    in.kernel.inflated_size = 0x40000;
    in.kernel.target_gap = boot::compute_target_gap(in.kernel.inflated_size, in.kernel.packed_length);
    in.pm.symbols["head_target_gap"] = in.kernel.target_gap;
    in.kernel.footprint = 0x80000;
    carry_memory(in);
    in.version = version;
    return in;
}

// Copies the bytes out because an offset need not be aligned for T: the setup header starts at the
// odd offset 0x1f1. at() checks the first byte only, so the caller picks offsets where the whole
// of T fits.
template <typename T>
T read_at(const bytes& image, size_t offset) {
    T v;
    memcpy(&v, &image.at(offset), sizeof v);
    return v;
}

boot::setup_header header_of(const bytes& image) { return read_at<boot::setup_header>(image, 0x1f1); }

// Turns a refusal into its text, and acceptance into an empty one. An exception of another type
// passes through and fails the calling test.
std::string refusal_of(const compose_inputs& in) {
    try {
        compose_image(in);
    } catch (const refusal& r) {
        return r.what();
    }
    return "";
}

// The expected count is (data_end + 32) / 512 rounded up, less one for the boot sector. A data_end
// of 0x400 - 32 fills two sectors exactly and gives 1; four more bytes start a third sector and
// give 2.
TEST(ComposeLayout, SetupSectorCountIsTheSmallestThatHoldsDataAndRelocationBlock) {
    // data_end + 32 exactly filling n sectors after the boot sector, and one
    // byte (one word) more.
    const struct {
        uint32_t data_end;
        uint32_t sectors;
    } cases[] = {
        {0x2b0, 1}, {0x400 - 32, 1}, {0x400 - 32 + 4, 2}, {0x600 - 32, 2}, {0x3e00 - 32, 30}, {0x3e00 - 28, 31},
    };
    for (const auto& c : cases) {
        compose_inputs in = good_inputs();
        // The memory end moves along with data_end, since setup memory that ends before its data
        // is refused.
        make_setup(in, c.data_end, c.data_end + 0x100);
        bytes image = compose_image(in);
        boot::setup_header h = header_of(image);
        EXPECT_EQ(h.setup_sector_count, c.sectors) << std::hex << c.data_end;
        uint32_t pm_start = (h.setup_sector_count + 1) * 512;
        // The size field counts units of 16 bytes: the 0x2000 bytes from make_pm are stored as
        // 0x200.
        EXPECT_EQ(pm_start + h.kernel_size_paras * 16, image.size());
        EXPECT_TRUE(std::equal(in.setup_bin.begin(), in.setup_bin.end(), image.begin() + setup_code_offset));
        uint32_t reloc = pm_start - 32;
        for (size_t i = c.data_end; i < reloc; ++i) ASSERT_EQ(image[i], 0) << std::hex << i;
        // The block is an 8-byte header and one 2-byte entry, 10 bytes in a 32-byte slot. For
        // data_end 0x2b0 the slot starts at 0x3e0, so the first word is 0x3ea, the offset just
        // past the block. The entry itself is zero, like the rest of the slot.
        EXPECT_EQ(read_at<uint32_t>(image, reloc), reloc + 10);
        EXPECT_EQ(read_at<uint32_t>(image, reloc + 4), 10u);
        for (size_t i = reloc + 8; i < pm_start; ++i) ASSERT_EQ(image[i], 0) << std::hex << i;
    }
}

// The baseline setup ends at 0x300, so one setup sector is enough: the relocation block starts at
// 0x3e0, the protected-mode part at 0x400, and the file is 0x2400 bytes long. The sections have to
// meet at these borders, and the fourth covers the memory from the end of the file to
// image_memory_size.
TEST(ComposeLayout, PeHeadersFollowTheFile) {
    compose_inputs in = good_inputs();
    bytes image = compose_image(in);
    boot::setup_header h = header_of(image);
    uint32_t pm_start = (h.setup_sector_count + 1) * 512;
    auto opt = read_at<pe::optional_header64>(image, pe::optional_offset);
    EXPECT_EQ(opt.size_of_code, image.size() - 0x200);
    EXPECT_EQ(opt.address_of_entry_point, pm_start + boot::entry_efi_image);
    EXPECT_EQ(opt.size_of_image, h.image_memory_size);
    EXPECT_EQ(opt.size_of_uninitialized_data, h.image_memory_size - image.size());
    // The OR is zero only if both the address and the size are, so one comparison covers the pair.
    for (const auto& d : opt.directories) EXPECT_EQ(d.virtual_address | d.size, 0u);

    auto s = [&](int i) { return read_at<pe::section_header>(image, pe::sections_offset + 40 * i); };
    uint32_t reloc = pm_start - 32;
    EXPECT_STREQ(s(0).name, ".setup");
    EXPECT_EQ(s(0).virtual_address + s(0).virtual_size, reloc);
    EXPECT_EQ(s(1).virtual_address, reloc);
    EXPECT_EQ(s(2).pointer_to_raw_data, pm_start);
    EXPECT_EQ(s(2).size_of_raw_data, in.pm_bin.size());
    EXPECT_EQ(s(3).virtual_address, image.size());
    EXPECT_EQ(s(3).virtual_address + s(3).virtual_size, h.image_memory_size);
    // Equal memory and file offsets keep the loaded image laid out like the file, so an offset
    // taken from the file holds in memory too. The fourth section is left out because it describes
    // memory beyond the file.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s(i).virtual_address, s(i).pointer_to_raw_data) << i;
}

TEST(ComposeLayout, HeaderValuesFromTheInputs) {
    compose_inputs in = good_inputs();
    bytes image = compose_image(in);
    boot::setup_header h = header_of(image);
    // The field counts from 0x200, so 0x270 is stored as 0x70; the next check adds the 0x200 back
    // to find the text.
    EXPECT_EQ(h.version_string_offset, 0x270 - 0x200);
    EXPECT_STREQ(reinterpret_cast<const char*>(&image[0x200 + h.version_string_offset]), version);
    EXPECT_EQ(h.heap_end_offset, 0x1300 - 0x200);
    EXPECT_EQ(h.packed_kernel_offset, 0x400u);
    EXPECT_EQ(h.packed_kernel_length, in.member.size());
    // The jump at 0x200 is two bytes long and its displacement counts from the instruction after
    // it, hence 0x202.
    EXPECT_EQ(0x202 + h.setup_jump[1], setup_code_offset);
    EXPECT_EQ(image[0x1ef], 0xff);
    EXPECT_EQ(image[0x1f0], 0xff);
    EXPECT_EQ(read_at<uint16_t>(image, 0x1fe), 0xaa55);
}

TEST(ComposeLayout, ImageMemorySizeIsTheLargerNeed) {
    const struct {
        const char* name;
        uint64_t footprint, image_end;
    } cases[] = {
        {"kernel footprint larger", 0x4000000, 0x15000},
        {"moved image larger", 0x80000, 0x15000},
        {"equal", 0x80000, 0x80000 - 0x50000},
    };
    for (const auto& c : cases) {
        compose_inputs in = good_inputs();
        in.kernel.footprint = c.footprint;
        // The gap is kept in three places, the kernel facts, the head's symbol and the head's
        // words, and composing refuses a disagreement. carry_memory therefore runs after this
        // line. In the "equal" case 0x50000 + 0x30000 is exactly the footprint of 0x80000.
        in.kernel.target_gap = in.pm.symbols["head_target_gap"] = 0x50000;
        in.pm.symbols["_image_end"] = c.image_end;
        carry_memory(in);
        boot::setup_header h = header_of(compose_image(in));
        EXPECT_EQ(h.image_memory_size, std::max(c.footprint, 0x50000 + c.image_end)) << c.name;
    }
}

// The stored word is the raw register over everything before it, not its complement. Feeding that
// word back in, low byte first, cancels the register to zero, so a reader can check the file
// without knowing where the CRC lies.
TEST(ComposeLayout, CrcRegisterOverTheWholeFileEndsAtZero) {
    bytes image = compose_image(good_inputs());
    EXPECT_EQ(crc_register(image.data(), image.size()), 0u);
    EXPECT_EQ(read_at<uint32_t>(image, image.size() - 4), crc_register(image.data(), image.size() - 4));
}

TEST(ComposeRefusals, InputsThatWouldMakeABadImage) {
    const struct {
        const char* name;
        // Changes finished inputs, so whatever depends on the altered value must be brought along:
        // the 8 GiB case calls carry_memory again to get past the footprint comparison. The
        // lambdas capture nothing, which lets them convert to this pointer type.
        void (*damage)(compose_inputs&);
        // Text the refusal must contain, which ties a case to its rule when the damage breaks
        // several. Cutting four bytes off setup_bin also removes the signature, yet the message
        // has to name _setup_data_end. A setup ending at 0x20000 needs 256 sectors, one more than
        // the count allows.
        const char* message;
    } cases[] = {
        {"refusal code too long", [](compose_inputs& in) { in.refusal_code.push_back(0x90); }, "45"},
        {"start32 moved", [](compose_inputs& in) { in.pm.symbols["start32"] = 4; }, "start32"},
        {"efi_handover_entry32 moved", [](compose_inputs& in) { in.pm.symbols["efi_handover_entry32"] = 0x180; }, "efi_handover_entry32"},
        {"start64 moved", [](compose_inputs& in) { in.pm.symbols["start64"] = 0x208; }, "start64"},
        {"efi_image_entry moved", [](compose_inputs& in) { in.pm.symbols["efi_image_entry"] = 0x220; }, "efi_image_entry"},
        {"efi_handover_entry64 moved", [](compose_inputs& in) { in.pm.symbols["efi_handover_entry64"] = 0x380; }, "efi_handover_entry64"},
        {"head built for another gap", [](compose_inputs& in) { in.pm.symbols["head_target_gap"] += 0x1000; }, "target gap"},
        {"head carries another footprint", [](compose_inputs& in) { in.pm_bin[0x1000] ^= 0x10; }, "footprint"},
        {"head carries another gap for the stub", [](compose_inputs& in) { in.pm_bin[0x1009] ^= 0x10; }, "footprint"},
        {"relocated_tail inside the member", [](compose_inputs& in) { in.pm.symbols["relocated_tail"] = 0x410; }, "relocated_tail"},
        {"decompress_kernel before the member", [](compose_inputs& in) { in.pm.symbols["decompress_kernel"] = 0x300; }, "decompress_kernel"},
        {"pm.bin not _file_end long", [](compose_inputs& in) { in.pm_bin.resize(in.pm_bin.size() - 16); }, "_file_end"},
        {"member bytes differ", [](compose_inputs& in) { in.pm_bin[0x401] ^= 1; }, "packed kernel"},
        {"setup_start moved", [](compose_inputs& in) { in.setup.symbols["setup_start"] = 0x26c; }, "setup_start"},
        {"setup signature missing", [](compose_inputs& in) { in.setup_bin.back() = 0; }, "signature"},
        {"setup.bin short of _setup_data_end", [](compose_inputs& in) { in.setup_bin.resize(in.setup_bin.size() - 4); }, "_setup_data_end"},
        {"version text differs", [](compose_inputs& in) { in.version += "x"; }, "version"},
        {"image memory of 8 GiB", [](compose_inputs& in) { in.kernel.footprint = 0x200000000; carry_memory(in); }, "image_memory_size"},
        {"setup larger than 255 sectors", [](compose_inputs& in) { make_setup(in, 0x20000, 0x20000); }, "setup_sector_count"},
    };
    for (const auto& c : cases) {
        compose_inputs in = good_inputs();
        c.damage(in);
        std::string r = refusal_of(in);
        EXPECT_NE(r.find(c.message), std::string::npos) << c.name << ": \"" << r << "\"";
    }
    // The undamaged baseline must pass, or the refusals above could come from the fixture instead
    // of the damage.
    EXPECT_EQ(refusal_of(good_inputs()), "");
}

// Values that do not fit their header field must be refused, not truncated.
TEST(ComposeRefusals, SetupValuesThatDoNotFitTheirField) {
    // These cases ask for a refusal without fixing its text. A memory end of 0x10400 lies 0x10200
    // past 0x200, which 16 bits would cut to 0x200; 0x280 lies below the data end of 0x300, and
    // 0x3000 far above it.
    const struct {
        const char* name;
        void (*damage)(compose_inputs&);
    } cases[] = {
        {"setup memory beyond the 64 KiB segment", [](compose_inputs& in) { in.setup.symbols["_setup_memory_end"] = 0x10400; }},
        {"setup memory ending before its data", [](compose_inputs& in) { in.setup.symbols["_setup_memory_end"] = 0x280; }},
        {"version_string outside the setup's data", [](compose_inputs& in) { in.setup.symbols["version_string"] = 0x3000; }},
    };
    for (const auto& c : cases) {
        compose_inputs in = good_inputs();
        c.damage(in);
        EXPECT_NE(refusal_of(in), "") << c.name;
    }
}

}  // namespace
