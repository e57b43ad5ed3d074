// The boot-parameter block and the setup header: the hand-over record that
// loaders, every stage of the boot image and the kernel share. Fixed layout,
// little-endian, packed; compiled for the host, the 64-bit image and the
// 16-bit setup alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot {

// Occupies the first 64 bytes of boot_params, up to apm_info at 0x040. Unused bytes are named as
// reserved fields so that later fields keep their offsets. A new field has to come out of one of
// these.
struct __attribute__((packed)) screen_info {
    uint8_t cursor_col;       // 0x00
    uint8_t cursor_row;       // 0x01
    uint16_t ext_mem_kib;     // 0x02
    uint16_t video_page;      // 0x04
    // The decompressor takes mode 7 as monochrome and then uses the buffer at 0xb0000 and port
    // 0x3b4. Any other value selects 0xb8000 and 0x3d4.
    uint8_t video_mode;       // 0x06
    uint8_t video_cols;       // 0x07
    uint8_t video_flags;      // 0x08
    uint8_t reserved_09;      // 0x09
    uint16_t ega_info;        // 0x0a
    uint16_t reserved_0c;     // 0x0c
    uint8_t video_lines;      // 0x0e
    uint8_t display_kind;     // 0x0f
    uint16_t font_height;     // 0x10
    uint16_t fb_width;        // 0x12
    uint16_t fb_height;       // 0x14
    uint16_t fb_depth;        // 0x16
    uint32_t fb_base;         // 0x18
    uint32_t fb_size;         // 0x1c
    uint16_t cmdline_magic;   // 0x20
    uint16_t cmdline_offset;  // 0x22
    uint16_t fb_line_length;  // 0x24
    uint8_t red_size;         // 0x26
    uint8_t red_pos;          // 0x27
    uint8_t green_size;       // 0x28
    uint8_t green_pos;        // 0x29
    uint8_t blue_size;        // 0x2a
    uint8_t blue_pos;         // 0x2b
    uint8_t reserved_size;    // 0x2c
    uint8_t reserved_pos;     // 0x2d
    uint8_t reserved_2e[4];   // 0x2e
    uint16_t fb_pages;        // 0x32
    uint8_t reserved_34[2];   // 0x34
    // At 0x36 this field is not 4-byte aligned. Without the packed attribute the compiler would
    // move it to 0x38.
    uint32_t fb_capabilities; // 0x36
    uint8_t reserved_3a[6];   // 0x3a
};

// Fills 0x1c0 to 0x1df of boot_params. Its 64-bit addresses are split into 32-bit halves that do
// not lie next to each other, so they have to be joined by hand and cannot be read as one
// uint64_t.
struct __attribute__((packed)) efi_handoff {
    uint32_t efi_signature;    // "EL64" or "EL32"
    uint32_t efi_systab_low;
    uint32_t efi_desc_size;
    uint32_t efi_desc_version;
    uint32_t efi_map_low;
    uint32_t efi_map_size;
    // Upper half of the address whose lower half is at 0x04: high 0x1 and low 0x7f000000 give
    // 0x17f000000.
    uint32_t efi_systab_high;
    uint32_t efi_map_high;
};

// Packed to 20 bytes. Natural alignment would pad it to 24 on a 64-bit target and shift each table
// entry after the first. Entry 1 of e820_table starts at 0x2e4, so its 64-bit fields are not
// 8-byte aligned.
struct __attribute__((packed)) e820_range {
    uint64_t base;
    uint64_t length;
    uint32_t type;
};

// The range stores its type as a plain uint32_t, so it can hold values that have no name here,
// such as 6. Code that switches on it needs a default.
enum e820_type : uint32_t {
    e820_usable = 1,
    e820_reserved = 2,
    e820_acpi = 3,
    e820_nvs = 4,
    e820_unusable = 5,
    e820_pmem = 7,
};

// Offsets below are those of the image file and, equally, of boot_params.
struct __attribute__((packed)) setup_header {
    // The header starts at an odd address, which leaves many of its wider fields misaligned in
    // memory. Access them through the packed struct, because an ordinary pointer to such a field
    // loses that knowledge.
    uint8_t setup_sector_count;      // 0x1f1
    uint16_t root_readonly;          // 0x1f2
    uint32_t kernel_size_paras;      // 0x1f4
    uint16_t ramdisk_word;           // 0x1f8
    uint16_t video_request;          // 0x1fa
    uint16_t root_device;            // 0x1fc
    // The last two bytes of the first 512-byte sector.
    uint16_t boot_signature;         // 0x1fe
    uint8_t setup_jump[2];           // 0x200
    // Kept as bytes, so it has to be assembled into 32 bits before it can be compared with
    // header_magic_value.
    uint8_t header_magic[4];         // 0x202
    uint16_t protocol_version;       // 0x206
    uint32_t real_mode_hook;         // 0x208
    uint16_t legacy_load_segment;    // 0x20c
    uint16_t version_string_offset;  // 0x20e
    uint8_t loader_type;             // 0x210
    // Holds the load_flag_* bits below. Change single bits and keep the rest, since several stages
    // read this byte.
    uint8_t load_flags;              // 0x211
    uint16_t setup_move_bytes;       // 0x212
    uint32_t entry32_address;        // 0x214
    uint32_t initrd_address;         // 0x218
    uint32_t initrd_size;            // 0x21c
    uint32_t bootsector_hook;        // 0x220
    uint16_t heap_end_offset;        // 0x224
    uint8_t loader_ext_version;      // 0x226
    uint8_t loader_ext_type;         // 0x227
    // Lower 32 bits only. The decompressor joins them with cmdline_address_high from boot_params.
    uint32_t cmdline_address;        // 0x228
    uint32_t initrd_address_max;     // 0x22c
    uint32_t kernel_alignment_bytes; // 0x230
    uint8_t relocatable;             // 0x234
    // An exponent, not a size: 21 would stand for 2 MiB. kernel_alignment_bytes holds its value in
    // bytes.
    uint8_t alignment_log2_min;      // 0x235
    uint16_t entry_capabilities;     // 0x236
    uint32_t cmdline_limit;          // 0x238
    uint32_t platform_kind;          // 0x23c
    uint64_t platform_data;          // 0x240
    uint32_t packed_kernel_offset;   // 0x248
    uint32_t packed_kernel_length;   // 0x24c
    uint64_t setup_data_head;        // 0x250
    uint64_t preferred_address;      // 0x258
    uint32_t image_memory_size;      // 0x260
    // The last field: it ends at 0x268, which makes the header 119 bytes long. A field added here
    // must be taken from reserved_268 in boot_params, or e820_table moves.
    uint32_t efi_handover_offset;    // 0x264
};

// Exactly one 4 KiB page. The header sits at the same offset as in the image file, so one set of
// offsets describes both.
struct __attribute__((packed)) boot_params {
    screen_info screen;                  // 0x000
    uint8_t apm_info[20];                // 0x040
    uint8_t reserved_054[12];            // 0x054
    uint32_t speedstep_info[4];          // 0x060
    uint8_t reserved_070[48];            // 0x070
    uint8_t system_config_table[16];     // 0x0a0
    uint8_t reserved_0b0[16];            // 0x0b0
    // This and the next two fields extend 32-bit header fields to 64 bits. They lie in a range
    // that the decompressor zeroes when the sentinel is set, after which the command line address
    // is below 4 GiB.
    uint32_t initrd_address_high;        // 0x0c0
    uint32_t initrd_size_high;           // 0x0c4
    uint32_t cmdline_address_high;       // 0x0c8
    uint8_t reserved_0cc[244];           // 0x0cc
    efi_handoff efi;                     // 0x1c0
    uint32_t alt_mem_kib;                // 0x1e0
    // The head's assembly reaches this through BP_SCRATCH.
    uint32_t scratch;                    // 0x1e4
    // Eight bits can count to 255 but the table has 128 entries, so a reader must bound its loop
    // by both.
    uint8_t e820_count;                  // 0x1e8
    uint8_t reserved_1e9[2];             // 0x1e9
    uint8_t keyboard_status;             // 0x1eb
    uint8_t reserved_1ec[3];             // 0x1ec
    // Non-zero means that the loader left image bytes in the block, and the decompressor then
    // clears its stale ranges. This byte lies in one of them, so it becomes zero too and a second
    // pass would do nothing.
    uint8_t sentinel;                    // 0x1ef
    // One byte of filler that brings hdr to 0x1f1.
    uint8_t reserved_1f0;                // 0x1f0
    setup_header hdr;                    // 0x1f1
    // The decompressor's clean-up covers only the first 40 bytes, up to 0x28f.
    uint8_t reserved_268[104];           // 0x268
    // 128 entries of 20 bytes take 0xa00 bytes and end exactly at 0xcd0.
    e820_range e820_table[128];          // 0x2d0
    // Completes the page. Clean-up zeroes 0xcd0 to 0xcff and 0xeec to 0xfff but leaves the bytes
    // between as they are.
    uint8_t reserved_cd0[816];           // 0xcd0
};

// Header of a variable-sized record in a chain that starts at setup_data_head. The length leaves
// out these 16 bytes: a record with length 40 takes 56 bytes in memory.
struct __attribute__((packed)) setup_data {
    uint64_t setup_data_next;
    uint32_t setup_data_type;
    uint32_t setup_data_length;
    // setup_data_length bytes of data follow
};

// These numbers are stored in records that separately built programs exchange, so existing values
// must not be renumbered.
enum setup_data_type : uint32_t {
    setup_data_e820_extension = 1,
    setup_data_pci_rom_image = 3,
};

// load_flags bits
constexpr uint8_t load_flag_loaded_high = 0x01;
// Cleared by decompress_kernel on entry, whatever the loader put there.
constexpr uint8_t load_flag_randomised = 0x02;
constexpr uint8_t load_flag_quiet = 0x20;
// Also exported to the head's assembly, as LOAD_FLAG_KEEP_SEGMENTS.
constexpr uint8_t load_flag_keep_segments = 0x40;
constexpr uint8_t load_flag_heap_end_valid = 0x80;

constexpr uint32_t setup_signature = 0x5a5aaa55;
// Little-endian: the lowest byte, 0x48, is the 'H' that comes first in memory.
constexpr uint32_t header_magic_value = 0x53726448;  // "HdrS"
// Stored as 0x55 at 0x1fe and 0xaa at 0x1ff.
constexpr uint16_t boot_signature_value = 0xaa55;

// Turns a moved field into a build error that names it. As the header is compiled for several
// targets, the check is repeated under the type sizes and alignment of each.
#define BOOT_CHECK_OFFSET(type, field, off) \
    static_assert(offsetof(type, field) == (off), #type "." #field)

BOOT_CHECK_OFFSET(screen_info, cursor_col, 0x00);
BOOT_CHECK_OFFSET(screen_info, cursor_row, 0x01);
BOOT_CHECK_OFFSET(screen_info, ext_mem_kib, 0x02);
BOOT_CHECK_OFFSET(screen_info, video_page, 0x04);
BOOT_CHECK_OFFSET(screen_info, video_mode, 0x06);
BOOT_CHECK_OFFSET(screen_info, video_cols, 0x07);
BOOT_CHECK_OFFSET(screen_info, video_flags, 0x08);
BOOT_CHECK_OFFSET(screen_info, ega_info, 0x0a);
BOOT_CHECK_OFFSET(screen_info, video_lines, 0x0e);
BOOT_CHECK_OFFSET(screen_info, display_kind, 0x0f);
BOOT_CHECK_OFFSET(screen_info, font_height, 0x10);
BOOT_CHECK_OFFSET(screen_info, fb_width, 0x12);
BOOT_CHECK_OFFSET(screen_info, fb_height, 0x14);
BOOT_CHECK_OFFSET(screen_info, fb_depth, 0x16);
BOOT_CHECK_OFFSET(screen_info, fb_base, 0x18);
BOOT_CHECK_OFFSET(screen_info, fb_size, 0x1c);
BOOT_CHECK_OFFSET(screen_info, cmdline_magic, 0x20);
BOOT_CHECK_OFFSET(screen_info, cmdline_offset, 0x22);
BOOT_CHECK_OFFSET(screen_info, fb_line_length, 0x24);
BOOT_CHECK_OFFSET(screen_info, red_size, 0x26);
BOOT_CHECK_OFFSET(screen_info, red_pos, 0x27);
BOOT_CHECK_OFFSET(screen_info, green_size, 0x28);
BOOT_CHECK_OFFSET(screen_info, green_pos, 0x29);
BOOT_CHECK_OFFSET(screen_info, blue_size, 0x2a);
BOOT_CHECK_OFFSET(screen_info, blue_pos, 0x2b);
BOOT_CHECK_OFFSET(screen_info, reserved_size, 0x2c);
BOOT_CHECK_OFFSET(screen_info, reserved_pos, 0x2d);
BOOT_CHECK_OFFSET(screen_info, fb_pages, 0x32);
BOOT_CHECK_OFFSET(screen_info, fb_capabilities, 0x36);
// The offset checks cannot see a change behind the last checked field. The size check does.
static_assert(sizeof(screen_info) == 64, "screen_info size");

BOOT_CHECK_OFFSET(efi_handoff, efi_signature, 0x00);
BOOT_CHECK_OFFSET(efi_handoff, efi_systab_low, 0x04);
BOOT_CHECK_OFFSET(efi_handoff, efi_desc_size, 0x08);
BOOT_CHECK_OFFSET(efi_handoff, efi_desc_version, 0x0c);
BOOT_CHECK_OFFSET(efi_handoff, efi_map_low, 0x10);
BOOT_CHECK_OFFSET(efi_handoff, efi_map_size, 0x14);
BOOT_CHECK_OFFSET(efi_handoff, efi_systab_high, 0x18);
BOOT_CHECK_OFFSET(efi_handoff, efi_map_high, 0x1c);
static_assert(sizeof(efi_handoff) == 32, "efi_handoff size");

BOOT_CHECK_OFFSET(e820_range, base, 0x00);
BOOT_CHECK_OFFSET(e820_range, length, 0x08);
BOOT_CHECK_OFFSET(e820_range, type, 0x10);
// The size is also the stride of e820_table, so a wrong one would corrupt every entry but the
// first.
static_assert(sizeof(e820_range) == 20, "e820_range size");

BOOT_CHECK_OFFSET(setup_data, setup_data_next, 0x00);
BOOT_CHECK_OFFSET(setup_data, setup_data_type, 0x08);
BOOT_CHECK_OFFSET(setup_data, setup_data_length, 0x0c);
static_assert(sizeof(setup_data) == 16, "setup_data size");

// Setup header fields, checked at their offsets in boot_params (= file offsets).
#define BOOT_CHECK_HDR(field, off) \
    static_assert(offsetof(boot_params, hdr) + offsetof(setup_header, field) == (off), "setup_header." #field)
// The sum is taken from the start of boot_params, which lets the figures match the comments in the
// struct.
BOOT_CHECK_HDR(setup_sector_count, 0x1f1);
BOOT_CHECK_HDR(root_readonly, 0x1f2);
BOOT_CHECK_HDR(kernel_size_paras, 0x1f4);
BOOT_CHECK_HDR(ramdisk_word, 0x1f8);
BOOT_CHECK_HDR(video_request, 0x1fa);
BOOT_CHECK_HDR(root_device, 0x1fc);
BOOT_CHECK_HDR(boot_signature, 0x1fe);
BOOT_CHECK_HDR(setup_jump, 0x200);
BOOT_CHECK_HDR(header_magic, 0x202);
BOOT_CHECK_HDR(protocol_version, 0x206);
BOOT_CHECK_HDR(real_mode_hook, 0x208);
BOOT_CHECK_HDR(legacy_load_segment, 0x20c);
BOOT_CHECK_HDR(version_string_offset, 0x20e);
BOOT_CHECK_HDR(loader_type, 0x210);
BOOT_CHECK_HDR(load_flags, 0x211);
BOOT_CHECK_HDR(setup_move_bytes, 0x212);
BOOT_CHECK_HDR(entry32_address, 0x214);
BOOT_CHECK_HDR(initrd_address, 0x218);
BOOT_CHECK_HDR(initrd_size, 0x21c);
BOOT_CHECK_HDR(bootsector_hook, 0x220);
BOOT_CHECK_HDR(heap_end_offset, 0x224);
BOOT_CHECK_HDR(loader_ext_version, 0x226);
BOOT_CHECK_HDR(loader_ext_type, 0x227);
BOOT_CHECK_HDR(cmdline_address, 0x228);
BOOT_CHECK_HDR(initrd_address_max, 0x22c);
BOOT_CHECK_HDR(kernel_alignment_bytes, 0x230);
BOOT_CHECK_HDR(relocatable, 0x234);
BOOT_CHECK_HDR(alignment_log2_min, 0x235);
BOOT_CHECK_HDR(entry_capabilities, 0x236);
BOOT_CHECK_HDR(cmdline_limit, 0x238);
BOOT_CHECK_HDR(platform_kind, 0x23c);
BOOT_CHECK_HDR(platform_data, 0x240);
BOOT_CHECK_HDR(packed_kernel_offset, 0x248);
BOOT_CHECK_HDR(packed_kernel_length, 0x24c);
BOOT_CHECK_HDR(setup_data_head, 0x250);
BOOT_CHECK_HDR(preferred_address, 0x258);
BOOT_CHECK_HDR(image_memory_size, 0x260);
BOOT_CHECK_HDR(efi_handover_offset, 0x264);
#undef BOOT_CHECK_HDR
// Written as end minus start: 0x268 - 0x1f1 = 0x77.
static_assert(sizeof(setup_header) == 0x268 - 0x1f1, "setup_header size");

BOOT_CHECK_OFFSET(boot_params, screen, 0x000);
BOOT_CHECK_OFFSET(boot_params, apm_info, 0x040);
BOOT_CHECK_OFFSET(boot_params, speedstep_info, 0x060);
BOOT_CHECK_OFFSET(boot_params, system_config_table, 0x0a0);
BOOT_CHECK_OFFSET(boot_params, initrd_address_high, 0x0c0);
BOOT_CHECK_OFFSET(boot_params, initrd_size_high, 0x0c4);
BOOT_CHECK_OFFSET(boot_params, cmdline_address_high, 0x0c8);
BOOT_CHECK_OFFSET(boot_params, efi, 0x1c0);
BOOT_CHECK_OFFSET(boot_params, alt_mem_kib, 0x1e0);
BOOT_CHECK_OFFSET(boot_params, scratch, 0x1e4);
BOOT_CHECK_OFFSET(boot_params, e820_count, 0x1e8);
BOOT_CHECK_OFFSET(boot_params, keyboard_status, 0x1eb);
// The decompressor's stale ranges are raw numbers that do not follow a moved field. These checks
// keep the two in agreement.
BOOT_CHECK_OFFSET(boot_params, sentinel, 0x1ef);
BOOT_CHECK_OFFSET(boot_params, hdr, 0x1f1);
BOOT_CHECK_OFFSET(boot_params, e820_table, 0x2d0);
BOOT_CHECK_OFFSET(boot_params, reserved_cd0, 0xcd0);
static_assert(sizeof(boot_params) == 4096, "boot_params size");

#undef BOOT_CHECK_OFFSET

}  // namespace boot
