// The project's own EFI loader for what no loader here does: it loads the
// boot image from its own volume at an address of its choosing, builds the
// block itself and enters the 64-bit EFI hand-over entry.
//
// Load options (the shell's command line): "<app> <scenario> -- <kernel command line>"
//   move   image away from preferred_address, so that efi_main moves it
//   busy   like move, and 16 MiB at preferred_address taken first, so that
//          the move falls back to the first fit
//   high   the block above 4 GiB (needs the memory)
//   above  the image above 4 GiB (needs the memory): entry32_address cannot
//          name it, so efi_main must move it below 4 GiB
//   nosize like move, with image_memory_size 0 in the block: the move must
//          still reserve what the image itself needs
//   pe     the file laid out as a firmware loads the PE image, at an
//          address that its loaded header names as preferred_address, so
//          that efi_main need not move it; entered at its PE entry with the
//          app's own handle, whose loaded-image record now describes the image
// Every hand-over scenario hangs a setup_data record of its own in the
// block's chain.
// On a failure it prints "efi_app: ..." and returns to the shell.
#include <stddef.h>
#include <stdint.h>

namespace {

using status = uint64_t;

// Boot services, 64-bit layout.
constexpr uint32_t bs_allocate_pages = 0x28, bs_get_memory_map = 0x38, bs_handle_protocol = 0x98;
constexpr uint32_t conventional_memory = 7;
constexpr uint64_t busy_size = 16ull << 20;
constexpr uint32_t st_con_out = 0x40, st_boot_services = 0x60;
constexpr uint64_t allocate_address = 2, loader_data = 2;
constexpr uint64_t preferred_address = 0x1000000;
constexpr uint64_t low_image_address = 0x5000000;   // 80 MiB: away from 16 MiB, inside 512 MiB
constexpr uint64_t high_image_address = 0x180000000;  // 6 GiB
constexpr uint64_t high_block_address = 0x140000000;  // 5 GiB
// Above the image's 64 MiB and clear of where the kernel is inflated.
constexpr uint64_t low_block_address = 0x9800000;
constexpr uint64_t low_data_address = 0x9900000;
constexpr uint64_t image_max = 64ull << 20;
constexpr uint32_t handover64_offset = 0x390;
constexpr uint32_t app_record_type = 0x7e57;

struct guid {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};
constexpr guid loaded_image_guid{0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid file_system_guid{0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

using fn0 = status(__attribute__((ms_abi)) *)(...);

uint64_t system_table;

uint64_t read64(uint64_t address) { return *reinterpret_cast<volatile uint64_t*>(address); }

template <typename... A>
status call(uint64_t function, A... args) {
    return reinterpret_cast<fn0>(function)(args...);
}

uint64_t boot_service(uint32_t offset) { return read64(read64(system_table + st_boot_services) + offset); }

void print(const char* text) {
    uint64_t con_out = read64(system_table + st_con_out);
    for (; *text; ++text) {
        uint16_t unit[3] = {uint16_t(uint8_t(*text)), 0, 0};
        if (*text == '\n') {
            unit[0] = '\r';
            unit[1] = '\n';
        }
        call(read64(con_out + 8), con_out, unit);
    }
}

status fail(const char* what) {
    print("efi_app: ");
    print(what);
    print("\n");
    return 1;
}

bool pages_at(uint64_t address, uint64_t bytes) {
    uint64_t where = address;
    return call(boot_service(bs_allocate_pages), allocate_address, loader_data, (bytes + 4095) / 4096, &where) == 0;
}

void zero(void* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) static_cast<volatile uint8_t*>(p)[i] = 0;
}
void copy(void* d, const void* s, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) static_cast<uint8_t*>(d)[i] = static_cast<const uint8_t*>(s)[i];
}
bool same(const uint16_t* units, uint64_t count, const char* word) {
    uint64_t i = 0;
    for (; i < count && word[i]; ++i)
        if (units[i] != uint16_t(word[i])) return false;
    return !word[i] && (i == count || units[i] == ' ');
}

void print_hex(uint64_t v) {
    char text[19] = "0x";
    for (int k = 0; k < 16; ++k) {
        unsigned d = unsigned(v >> (60 - 4 * k)) & 0xf;
        text[2 + k] = char(d < 10 ? '0' + d : 'a' + d - 10);
    }
    text[18] = 0;
    print(text);
}

uint8_t memory_map[32768];

// The 2 MiB-aligned start of the first free region, in map order, that holds
// `size` bytes at or above `floor`; 0 if none.
uint64_t first_free_above(uint64_t floor, uint64_t size) {
    uint64_t map_size = sizeof memory_map, key = 0, desc_size = 0;
    uint32_t version = 0;
    if (call(boot_service(bs_get_memory_map), &map_size, memory_map, &key, &desc_size, &version) || desc_size < 40)
        return 0;
    for (uint64_t at = 0; at + desc_size <= map_size; at += desc_size) {
        const uint8_t* d = memory_map + at;
        if (*reinterpret_cast<const uint32_t*>(d) != conventional_memory) continue;
        uint64_t start = *reinterpret_cast<const uint64_t*>(d + 8);
        uint64_t end = start + *reinterpret_cast<const uint64_t*>(d + 0x18) * 4096;
        uint64_t candidate = (start < floor ? floor : start + 0x1fffff) & ~uint64_t(0x1fffff);
        if (candidate >= start && candidate + size <= end) return candidate;
    }
    return 0;
}

// Reads \image.img from the app's own volume into `at`; its size, or 0.
uint64_t load_image(uint64_t image_handle, uint64_t loaded_image, uint64_t at) {
    uint64_t fs = 0, root = 0, file = 0;
    if (call(boot_service(bs_handle_protocol), read64(loaded_image + 0x18), &file_system_guid, &fs) || !fs) return 0;
    if (call(read64(fs + 8), fs, &root) || !root) return 0;
    static const uint16_t name[] = {'\\', 'i', 'm', 'a', 'g', 'e', '.', 'i', 'm', 'g', 0};
    if (call(read64(root + 8), root, &file, name, uint64_t(1), uint64_t(0)) || !file) return 0;
    uint64_t total = 0;
    for (;;) {
        uint64_t size = 1 << 20;
        if (total + size > image_max) return 0;
        if (call(read64(file + 0x20), file, &size, reinterpret_cast<void*>(at + total))) return 0;
        if (size == 0) break;
        total += size;
    }
    call(read64(file + 0x10), file);
    call(read64(root + 0x10), root);
    (void)image_handle;
    return total;
}

// The image file laid out as the firmware loads the PE image (sections at
// their file offsets, the builder makes them so; the rest of its memory
// zeroed) with its protected-mode part at L = low_image_address, and
// entered at its PE entry. The firmware's own volume lies at the image's
// preferred_address (16 MiB), so the header of the loaded copy names L as
// preferred_address: the stub then has no reason to move the image.
status start_pe(uint64_t image_handle, uint64_t loaded_image, const uint16_t* cmdline, uint64_t cmdline_units) {
    // Read below L, then moved up to its place once the header tells where.
    uint64_t area = low_image_address - 0x10000;
    if (!pages_at(area, 0x10000 + image_max)) return fail("no room for the image");
    uint64_t length = load_image(image_handle, loaded_image, area);
    if (length < 0x1000) return fail("image not read");
    const uint8_t* read = reinterpret_cast<const uint8_t*>(area);
    uint64_t pm_start = (uint64_t(read[0x1f1]) + 1) * 512;
    uint32_t image_memory_size = *reinterpret_cast<const uint32_t*>(read + 0x260);
    uint64_t base = low_image_address - pm_start;
    if (pm_start > 0x10000 || image_memory_size > image_max || length > pm_start + image_memory_size)
        return fail("image too large");
    uint8_t* to = reinterpret_cast<uint8_t*>(base);
    for (uint64_t k = length; k-- > 0;) to[k] = read[k];
    zero(to + length, pm_start + image_memory_size - length);
    *reinterpret_cast<uint64_t*>(to + 0x258) = low_image_address;  // preferred_address
    const uint8_t* file = reinterpret_cast<const uint8_t*>(base);
    uint32_t pe_header = *reinterpret_cast<const uint32_t*>(file + 0x3c);
    uint32_t entry = *reinterpret_cast<const uint32_t*>(file + pe_header + 0x18 + 0x10);

    *reinterpret_cast<uint64_t*>(loaded_image + 0x40) = base;
    *reinterpret_cast<uint64_t*>(loaded_image + 0x48) = pm_start + image_memory_size;
    *reinterpret_cast<const uint16_t**>(loaded_image + 0x38) = cmdline;
    *reinterpret_cast<uint32_t*>(loaded_image + 0x30) = uint32_t(cmdline_units * 2);
    using pe_entry = status(__attribute__((ms_abi)) *)(uint64_t, uint64_t);
    reinterpret_cast<pe_entry>(base + entry)(image_handle, system_table);
    return fail("the PE entry returned");
}

}  // namespace

extern "C" __attribute__((ms_abi)) status efi_app_main(uint64_t image_handle, uint64_t st) {
    system_table = st;
    uint64_t loaded_image = 0;
    if (call(boot_service(bs_handle_protocol), image_handle, &loaded_image_guid, &loaded_image) || !loaded_image)
        return fail("no loaded image");

    // Options: skip the app's own name, then the scenario, then "--".
    const uint16_t* options = *reinterpret_cast<const uint16_t* const*>(loaded_image + 0x38);
    uint64_t units = *reinterpret_cast<const uint32_t*>(loaded_image + 0x30) / 2;
    uint64_t i = 0;
    while (i < units && options[i] && options[i] != ' ') ++i;
    while (i < units && options[i] == ' ') ++i;
    const uint16_t* scenario = options + i;
    uint64_t scenario_units = 0;
    while (i + scenario_units < units && scenario[scenario_units] && scenario[scenario_units] != ' ') ++scenario_units;
    bool busy = same(scenario, scenario_units, "busy"), high = same(scenario, scenario_units, "high");
    bool above = same(scenario, scenario_units, "above"), pe = same(scenario, scenario_units, "pe");
    bool nosize = same(scenario, scenario_units, "nosize");
    if (!busy && !high && !above && !pe && !nosize && !same(scenario, scenario_units, "move"))
        return fail("unknown scenario");
    uint64_t image_address = above ? high_image_address : low_image_address;
    i += scenario_units;
    while (i < units && options[i] == ' ') ++i;
    if (i + 2 <= units && options[i] == '-' && options[i + 1] == '-') i += 2;
    while (i < units && options[i] == ' ') ++i;

    if (pe) return start_pe(image_handle, loaded_image, options + i, units - i);

    // Busy: 16 MiB taken where the first fit at or above preferred_address
    // would otherwise put the kernel.
    if (busy) {
        uint64_t at = first_free_above(preferred_address, busy_size);
        if (!at || !pages_at(at, busy_size)) return fail("no 16 MiB to keep busy");
        print("efi_app: busy ");
        print_hex(at);
        print("\n");
    }

    // The image: its header says how much memory it needs from its start.
    if (!pages_at(image_address, image_max)) return fail("no room for the image");
    uint64_t length = load_image(image_handle, loaded_image, image_address);
    if (length < 0x1000) return fail("image not read");
    const uint8_t* file = reinterpret_cast<const uint8_t*>(image_address);
    uint64_t pm_start = (uint64_t(file[0x1f1]) + 1) * 512;
    uint32_t image_memory_size = *reinterpret_cast<const uint32_t*>(file + 0x260);
    if (pm_start + image_memory_size > image_max) return fail("image too large");
    // The protected-mode part goes to L = image_address (moved down over the
    // file's head, which we read first).
    uint8_t header[0x268 - 0x1f1];
    copy(header, file + 0x1f1, sizeof header);
    copy(reinterpret_cast<void*>(image_address), file + pm_start, length - pm_start);
    zero(reinterpret_cast<void*>(image_address + length - pm_start), image_memory_size - (length - pm_start));

    uint64_t block_at = high ? high_block_address : low_block_address;
    if (!pages_at(block_at, 0x4000)) return fail("no room for the block");
    uint8_t* block = reinterpret_cast<uint8_t*>(block_at);
    zero(block, 0x4000);
    copy(block + 0x1f1, header, sizeof header);
    block[0x210] = 0xff;                                     // loader_type: undefined loader
    *reinterpret_cast<uint32_t*>(block + 0x214) = uint32_t(image_address);  // entry32_address = L
    if (nosize) *reinterpret_cast<uint32_t*>(block + 0x260) = 0;             // image_memory_size

    // The command line and our own setup_data record in one low page.
    uint64_t low = low_data_address;
    if (!pages_at(low, 0x2000)) return fail("no room for the command line");
    char* cmdline = reinterpret_cast<char*>(low);
    uint64_t n = 0;
    for (; i < units && options[i] && n < 2047; ++i) cmdline[n++] = char(options[i]);
    cmdline[n] = 0;
    *reinterpret_cast<uint32_t*>(block + 0x228) = uint32_t(low);
    uint8_t* record = reinterpret_cast<uint8_t*>(low + 0x1000);
    zero(record, 16);
    *reinterpret_cast<uint32_t*>(record + 8) = app_record_type;
    *reinterpret_cast<uint32_t*>(record + 12) = 64;
    for (int k = 0; k < 64; ++k) record[16 + k] = uint8_t(k * 7 + 1);
    *reinterpret_cast<uint64_t*>(block + 0x250) = low + 0x1000;

    using handover = void(__attribute__((sysv_abi)) *)(uint64_t, uint64_t, uint64_t);
    reinterpret_cast<handover>(image_address + handover64_offset)(image_handle, system_table, block_at);
    return fail("the hand-over entry returned");
}
