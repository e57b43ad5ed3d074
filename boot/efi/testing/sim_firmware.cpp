/*
 * Imitates UEFI firmware in ordinary process memory: one arena holds its tables, a pool, a kernel
 * image and the memory that the map calls free. Function pointers in the tables are mere slot
 * numbers in address form; the stub's calls reach call_routine, which finds the firmware through
 * the global `active` and lets dispatch turn the address back into a service. Breaches of the
 * calling rules are collected in `violations` while the call usually goes on. The constructor must
 * finish before the stub runs, since it fills the record the stub starts from. Afterwards
 * memory_intact and check_invariants judge what was written or left allocated.
 */
#include "boot/efi/testing/sim_firmware.h"

#include "boot/efi/testing/low_stack.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace efi_sim {

// A plain function address carries no object, so call_routine finds its firmware here. The
// constructor sets it last, and the destructor clears it only if no newer instance has taken over.
firmware* active = nullptr;

namespace {

// At most one idle arena. `mapping` is the raw address from mmap, before alignment, and `size` is
// the arena size without the alignment slack. A null mapping means the slot is empty; whoever
// takes the arena out empties the slot, so two live firmwares never share one.
struct {
    void* mapping = nullptr;
    uint64_t size = 0;
} cached_arena;

// The order is shared with function_names, and the position decides the address of a function's
// slot, so a new entry goes at the same place in both lists.
enum function_index {
    f_output_string, f_allocate_pool, f_allocate_pages, f_get_memory_map, f_free_pool, f_free_pages,
    f_locate_handle, f_handle_protocol, f_exit_boot_services, f_open_volume, f_file_open, f_file_close,
    f_file_read, f_file_get_info, f_gop_query_mode, f_uga_get_mode, f_pci_read, f_pci_get_location,
    f_pci_attributes, f_count
};

const char* const function_names[f_count] = {
    "OutputString", "AllocatePool", "AllocatePages", "GetMemoryMap", "FreePool", "FreePages",
    "LocateHandle", "HandleProtocol", "ExitBootServices", "OpenVolume", "Open", "Close", "Read", "GetInfo",
    "QueryMode", "GetMode", "Pci.Read", "GetLocation", "Attributes"};

// Offsets from base_: tables in the first 1 MiB, the pool from 1 to 8 MiB, the image from 8 MiB
// unless it sits at the preferred address. The pool ends exactly where the image area begins.
constexpr uint64_t tables_size = 1ull << 20;
constexpr uint64_t pool_offset = 1ull << 20, pool_size = 7ull << 20;
constexpr uint64_t image_offset = 8ull << 20;
// Two patterns with two meanings: 0xa5 fills pool memory handed out but not yet written, so a read
// of an unset field shows; 0x6b fills memory nobody owns, so a stray write shows.
constexpr uint8_t pool_garbage = 0xa5, canary = 0x6b;

// The sixteen raw bytes serve as the map key. The length is given explicitly because a GUID may
// contain zero bytes, which would end a C string early.
std::string guid_key(const efi_guid& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }
std::string guid_key(uint64_t address) { return std::string(reinterpret_cast<const char*>(uintptr_t(address)), 16); }

template <typename T>
T* at(uint64_t address) {
    return reinterpret_cast<T*>(uintptr_t(address));
}

// These helpers go through memcpy so that an access is valid at an unaligned address and whatever
// type of object lies there.
void put64(uint64_t a, uint64_t v) { std::memcpy(at<void>(a), &v, 8); }
void put32(uint64_t a, uint32_t v) { std::memcpy(at<void>(a), &v, 4); }
void put16(uint64_t a, uint16_t v) { std::memcpy(at<void>(a), &v, 2); }
uint64_t get64(uint64_t a) {
    uint64_t v;
    std::memcpy(&v, at<void>(a), 8);
    return v;
}
uint32_t get32(uint64_t a) {
    uint32_t v;
    std::memcpy(&v, at<void>(a), 4);
    return v;
}

// Folds a 64-bit status into the 32-bit form, where the error bit is bit 31 instead of bit 63:
// 0x8000000000000005 becomes 0x80000005. call_inner widens it again, so the stub sees only what
// survives 32 bits.
efi_status narrow_status(efi_status s) { return uint32_t((s >> 32 & 0xf0000000u) | (s & 0x0fffffffu)); }

// Kept out of line so that its locals, the argument array among them, lie below call_routine's
// frame, where the second scribble can reach them. Inlined, they would belong to the caller's
// frame and survive.
__attribute__((noinline)) efi_status call_inner(uint64_t fn, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                                uint64_t a5, uint64_t a6) {
    firmware* fw = active;
    uint64_t a[6] = {a1, a2, a3, a4, a5, a6};
    if (fw->cfg.wide) return fw->dispatch(fn, a);
    if (fn >> 32) fw->violations.push_back("32-bit firmware called at an address above 4 GiB");
    // Arguments too wide for 32-bit firmware are reported and then cut to their low halves, as
    // such firmware would see them. dispatch has not counted this call yet, hence calls + 1 in the
    // message.
    for (int i = 0; i < 5; ++i) {
        if (a[i] >> 32)
            fw->violations.push_back("argument " + std::to_string(i + 1) + " of call " +
                                     std::to_string(fw->calls + 1) + " does not fit 32 bits");
        a[i] &= 0xffffffffu;
    }
    // The sixth argument is dropped for 32-bit firmware; no service in dispatch reads it.
    a[5] = 0;
    return efi_widen_status32(uint32_t(narrow_status(fw->dispatch(fn & 0xffffffffu, a))));
}

// What the simulator's own frames left on the stub's stack is made garbage
// again, so that the stub's next frames cannot find zeros there by chance.
efi_status call_routine(uint64_t fn, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                        uint64_t a6) {
    scribble_below_here();
    efi_status status = call_inner(fn, a1, a2, a3, a4, a5, a6);
    scribble_below_here();
    return status;
}

}  // namespace

// The order matters. The canary fill comes first because it would wipe the tables; build_image
// writes into the loaded image protocol that build_tables creates; the move upwards copies a
// finished system table and must precede the record, which takes the table's final address.
firmware::firmware(const config& c) : cfg(c) {
    const uint64_t arena_size = cfg.arena_mib << 20;
    // A filled arena is refilled anyway: keep its mapping for the next run
    // (page faults of a fresh one dominate a fuzz run).
    void* p = nullptr;
    // Only a filled arena may be reused: without the fill, the last run's contents would stand
    // where a fresh mapping has zeros.
    if (cfg.canary_fill && cached_arena.mapping && cached_arena.size == arena_size) {
        p = cached_arena.mapping;
        cached_arena.mapping = nullptr;
    } else {
        // MAP_32BIT keeps the arena at addresses that 32-bit firmware can pass around. The extra 2
        // MiB leave room to align the base.
        p = mmap(nullptr, arena_size + (2 << 20), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1,
                 0);
        if (p == MAP_FAILED) std::abort();
    }
    uint64_t raw = uint64_t(uintptr_t(p));
    // Rounds up to 2 MiB: a mapping at 0x40123000 gives a base of 0x40200000. The raw address is
    // kept in mapping_, because munmap needs it.
    base_ = (raw + (2 << 20) - 1) & ~uint64_t((2 << 20) - 1);
    size_ = arena_size;
    mapping_ = raw;
    tables_next_ = base_ + 0x1000;
    pool_next_ = base_ + pool_offset;
    pool_end_ = pool_next_ + pool_size;
    refusals_left_ = cfg.exit_refusals;
    info_growth_left_ = cfg.info_growth;
    // Descriptors added during the run start at 16 TiB, far above the arena, so they never overlap
    // it. No memory stands behind them, and their type 4 keeps them from being allocated.
    extra_desc_next_ = 0x100000000000ull;
    if (cfg.canary_fill) std::memset(at<void>(base_), canary, arena_size);
    build_tables();
    build_image();
    if (cfg.high_system_table_and_pool) move_system_table_and_pool_high();

    if (cfg.memory.empty()) {
        if (cfg.image_at_preferred) {
            // The image's end is rounded up to 1 MiB: offset 0x1000000 with 0x234567 bytes loaded
            // gives 0x1300000. The loader-code range starts 1 MiB before the preferred address to
            // take in the setup part. preferred_offset must therefore be at least 9 MiB, or the
            // page count of the free range before it would wrap.
            uint64_t image_end = (cfg.preferred_offset + cfg.loaded_size + 0xfffff) & ~0xfffffull;
            add_map_descriptor(4, base_, image_offset >> 12);
            add_map_descriptor(7, base_ + image_offset, (cfg.preferred_offset - image_offset - 0x100000) >> 12);
            add_map_descriptor(1, base_ + cfg.preferred_offset - 0x100000, (image_end - cfg.preferred_offset + 0x100000) >> 12);
            add_map_descriptor(7, base_ + image_end, (size_ - image_end) >> 12);
        } else {
            add_map_descriptor(4, base_, image_offset >> 12);
            // 0x100 pages are 1 MiB, so the setup part and loaded_size together have to fit in
            // that for the image to stay out of the free range that follows.
            add_map_descriptor(1, base_ + image_offset, 0x100);
            add_map_descriptor(7, base_ + image_offset + 0x100000, (size_ - image_offset - 0x100000) >> 12);
        }
        for (const descriptor& d : cfg.extra_memory) map_.push_back(d);
    } else {
        // Descriptors from cfg.memory replace the default map entirely, and are shifted by the
        // arena base only on request. extra_memory, by contrast, holds absolute addresses.
        for (descriptor d : cfg.memory) {
            if (cfg.memory_relative) d.start += base_;
            map_.push_back(d);
        }
    }
    unmapped_allowed_ = cfg.unmapped_allowed;
    // The preferred address is tried without being looked up in a map first, so allocate_pages
    // must not demand a fresh map for it.
    unmapped_allowed_.insert(preferred());

    record.ImageHandle = image_handle_;
    record.SystemTable = system_table_;
    record.call_routine = uint64_t(uintptr_t(&call_routine));
    record.firmware_is_64bit = cfg.wide ? 1 : 0;

    // The fake processor is global state, so what an earlier run left there is cleared before this
    // image is described.
    efi_fake_cpu::reset();
    efi_fake_cpu::image_start = pm_start();
    efi_fake_cpu::loaded_size = cfg.loaded_size;
    // The header above is the image's own: the stub knows the same size.
    efi_fake_cpu::memory_size = cfg.image_memory_size;
    active = this;
}

// A filled arena goes back to the empty cache slot; otherwise it is unmapped with the same 2 MiB
// of slack it was mapped with. The high mapping is never cached.
firmware::~firmware() {
    if (active == this) active = nullptr;
    if (cfg.canary_fill && !cached_arena.mapping) {
        cached_arena.mapping = at<void>(mapping_);
        cached_arena.size = size_;
    } else {
        munmap(at<void>(mapping_), size_ + (2 << 20));
    }
    if (high_mapping_) munmap(at<void>(high_mapping_), high_size_);
}

// Puts the system table and the pool above 4 GiB while the boot services stay in the arena, which
// exposes a stub that cuts their addresses to 32 bits. It makes sense for 64-bit firmware only,
// and it aborts if the new mapping happens to lie low.
void firmware::move_system_table_and_pool_high() {
    if (!cfg.wide) std::abort();
    high_size_ = tables_size + pool_size;
    void* p = mmap(nullptr, high_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || uint64_t(uintptr_t(p)) >> 32 == 0) std::abort();
    high_mapping_ = uint64_t(uintptr_t(p));
    // The table's members still name the services in the arena.
    std::memcpy(p, at<void>(system_table_), 0x80);
    system_table_ = high_mapping_;
    pool_next_ = high_mapping_ + tables_size;
    pool_end_ = pool_next_ + pool_size;
}

// Looks at the 16 canary bytes behind each live allocation and returns the addresses where one has
// changed. Freed allocations have left `pool` and are not looked at.
std::vector<uint64_t> firmware::overrun_pool() const {
    std::vector<uint64_t> out;
    for (auto& [a, n] : pool) {
        const uint8_t* room = at<const uint8_t>(a + n);
        for (int i = 0; i < 16; ++i)
            if (room[i] != canary) {
                out.push_back(a);
                break;
            }
    }
    return out;
}

// Runs at every dispatch, so the same overrun is found again and again; insert reports true only
// the first time, which gives one violation per allocation. Pool addresses are not handed out
// twice, so an address identifies its allocation.
void firmware::note_pool_overruns() {
    for (uint64_t a : overrun_pool())
        if (overrun_reported_.insert(a).second)
            violations.push_back("pool allocation of " + std::to_string(pool.at(a)) + " bytes overrun");
}

// A bump allocator that never frees: 16-byte aligned and zeroed, since the arena may be full of
// canary bytes. After 0x24 bytes at offset 0x1000 the next block starts at 0x1030. Running out of
// the 1 MiB aborts the test.
uint64_t firmware::tables(uint64_t size) {
    uint64_t a = tables_next_;
    tables_next_ = (tables_next_ + size + 15) & ~15ull;
    if (tables_next_ > base_ + tables_size) std::abort();
    std::memset(at<void>(a), 0, size);
    return a;
}

// Makes up an address 16 bytes apart per service; GetMemoryMap, index 3, is at code_base_ + 0x30.
// Nothing is ever executed there: dispatch divides the offset by 16 to get the index back.
uint64_t firmware::function(int index) { return code_base_ + uint64_t(index) * 16; }

// Writes an output slot at the firmware's native width. The slot must be 8 bytes long even for
// 32-bit firmware, because the upper half is inspected; arrays of 4-byte elements therefore use
// put32 instead.
void firmware::put_native(uint64_t address, uint64_t value) {
    if (cfg.wide) {
        put64(address, value);
    } else {
        if (value >> 32) violations.push_back("32-bit firmware cannot write a value above 32 bits");
        // The caller reads the slot back as 64 bits: it must have cleared it.
        if (get32(address + 4) != 0) violations.push_back("64-bit output slot not cleared before a 32-bit write");
        put32(address, uint32_t(value));
    }
}

uint64_t firmware::get_native(uint64_t address) const { return cfg.wide ? get64(address) : get32(address); }

// Each member has two offsets because pointers shrink to 4 bytes in the 32-bit layout. The upper
// half is not checked as in put_native: here the next member may already occupy it.
void firmware::put_member(uint64_t base, uint32_t off64, uint32_t off32, uint64_t value) {
    if (cfg.wide)
        put64(base + off64, value);
    else
        put32(base + off32, uint32_t(value));
}

// Answers HandleProtocol, whereas list below answers LocateHandle. Keeping the two apart allows a
// handle that is listed for a protocol and yet refuses to give its interface.
void firmware::add_protocol(uint64_t handle, const efi_guid& guid, uint64_t interface) {
    protocols_[{handle, guid_key(guid)}] = interface;
}

void firmware::list(const efi_guid& guid, uint64_t handle) { listed_[guid_key(guid)].push_back(handle); }

// A handle is just a unique address. It is remembered so that HandleProtocol can tell a handle
// from any other number.
uint64_t firmware::new_handle() {
    uint64_t h = tables(16);
    handles_.insert(h);
    return h;
}

void firmware::build_tables() {
    // The function slots come first, because every function pointer below is computed from
    // code_base_.
    code_base_ = tables(f_count * 16);
    system_table_ = tables(0x80);
    std::memcpy(at<void>(system_table_), "IBI SYST", 8);
    boot_services_ = tables(0x180);
    con_out_ = tables(0x50);
    put_member(system_table_, 0x40, 0x2c, con_out_);
    put_member(system_table_, 0x60, 0x3c, boot_services_);
    put_member(con_out_, 0x08, 0x04, function(f_output_string));
    // Each row is the 64-bit offset, the 32-bit offset and the service. Both count a 24-byte
    // header: AllocatePages follows two pointers, so 24 + 2 * 8 = 0x28 and 24 + 2 * 4 = 0x20.
    struct { uint32_t off64, off32; int f; } services[] = {
        {0x28, 0x20, f_allocate_pages}, {0x30, 0x24, f_free_pages},   {0x38, 0x28, f_get_memory_map},
        {0x40, 0x2c, f_allocate_pool},  {0x48, 0x30, f_free_pool},    {0x98, 0x58, f_handle_protocol},
        {0xb0, 0x64, f_locate_handle},  {0xe8, 0x80, f_exit_boot_services}};
    for (auto& s : services) put_member(boot_services_, s.off64, s.off32, function(s.f));

    image_handle_ = new_handle();
    device_handle_ = new_handle();
    loaded_image_ = tables(0x60);
    add_protocol(image_handle_, efi_guids::loaded_image, loaded_image_);
    // The file system hangs on the device handle, not on the image handle, so the stub has to go
    // through this member to find its files.
    put_member(loaded_image_, 0x18, 0x0c, device_handle_);
    if (!cfg.no_file_system) {
        fs_ = tables(0x10);
        put64(fs_, 0x10000);
        // The revision before it is 64 bits wide in both layouts, so this member is at offset 8 in
        // both.
        put_member(fs_, 0x08, 0x08, function(f_open_volume));
        add_protocol(device_handle_, efi_guids::simple_file_system, fs_);
    }

    // Load options (the PE path reads the 64-bit layout only).
    if (cfg.has_load_options) {
        uint64_t bytes = cfg.load_options.size() * 2;
        // Two bytes more than the text; tables zeroes them, which terminates the string. They are
        // not counted in the size.
        uint64_t text = tables(bytes + 2);
        std::memcpy(at<void>(text), cfg.load_options.data(), bytes);
        put64(loaded_image_ + 0x38, text);
        // A size of zero or more in the configuration overrides the real one, so the stated length
        // can contradict the text; a negative one means the true length.
        put32(loaded_image_ + 0x30, uint32_t(cfg.load_options_size >= 0 ? cfg.load_options_size : bytes));
    } else {
        put32(loaded_image_ + 0x30, uint32_t(cfg.load_options_size >= 0 ? cfg.load_options_size : 0));
    }

    for (size_t i = 0; i < cfg.gops.size(); ++i) {
        const gop& g = cfg.gops[i];
        uint64_t handle = new_handle(), iface = tables(0x20), mode = tables(0x28), info = tables(0x24);
        put_member(iface, 0, 0, function(f_gop_query_mode));
        put_member(iface, 0x18, 0x0c, mode);
        put32(mode + 4, g.mode);
        // The frame buffer address is 64 bits wide in both layouts and only its offset moves: two
        // 32-bit numbers and two native ones precede it, 8 + 16 or 8 + 8 bytes. The info pointer
        // in this structure stays null; QueryMode hands out the info.
        put64(mode + (cfg.wide ? 0x18 : 0x10), g.frame_buffer);
        put32(info + 4, g.width);
        put32(info + 8, g.height);
        put32(info + 0x0c, g.format);
        for (int m = 0; m < 4; ++m) put32(info + 0x10 + 4 * m, g.masks[m]);
        put32(info + 0x20, g.pixels_per_line);
        gop_of_[iface] = i;
        gop_info_of_[iface] = info;
        // Listed even when HandleProtocol is set to fail, so that the stub meets a handle it has
        // to skip.
        list(efi_guids::graphics_output, handle);
        if (!g.handle_protocol_fails) add_protocol(handle, efi_guids::graphics_output, iface);
        // Its presence on the handle is what counts; the interface is eight zero bytes.
        if (g.console) add_protocol(handle, efi_guids::console_out_device, tables(8));
    }
    for (size_t i = 0; i < cfg.ugas.size(); ++i) {
        const uga& u = cfg.ugas[i];
        uint64_t handle = new_handle(), iface = tables(0x20);
        put_member(iface, 0, 0, function(f_uga_get_mode));
        uga_of_[iface] = i;
        list(efi_guids::uga_draw, handle);
        if (!u.handle_protocol_fails) add_protocol(handle, efi_guids::uga_draw, iface);
        // Attached to the handle but not listed, so a search for PCI devices by LocateHandle does
        // not turn up this one.
        if (u.pci) add_protocol(handle, efi_guids::pci_io, tables(0xa0));
    }
    for (size_t i = 0; i < cfg.pci.size(); ++i) {
        const pci_device& d = cfg.pci[i];
        uint64_t handle = new_handle(), iface = tables(0xa0);
        put_member(iface, 0x30, 0x18, function(f_pci_read));
        put_member(iface, 0x70, 0x38, function(f_pci_get_location));
        put_member(iface, 0x78, 0x3c, function(f_pci_attributes));
        uint64_t rom = d.rom.empty() ? 0 : tables(d.rom.size());
        if (rom) std::memcpy(at<void>(rom), d.rom.data(), d.rom.size());
        // The ROM size is a 64-bit field in both layouts. An override other than zero replaces it
        // without changing the data, so the two can disagree.
        put64(iface + (cfg.wide ? 0x90 : 0x48), d.rom_size_override ? d.rom_size_override : d.rom.size());
        put_member(iface, 0x98, 0x50, d.null_rom ? 0 : rom);
        pci_of_[iface] = i;
        if (!cfg.no_pci) list(efi_guids::pci_io, handle);
        if (!d.handle_protocol_fails) add_protocol(handle, efi_guids::pci_io, iface);
    }
}

void firmware::build_image() {
    // 0x3e00 is the length of the setup part: the boot sector and 0x1e setup sectors, 31 * 512
    // bytes. Starting that much earlier puts the protected-mode code exactly on the preferred
    // address.
    image_base_ = cfg.image_at_preferred ? base_ + cfg.preferred_offset - 0x3e00 : base_ + image_offset;
    put64(loaded_image_ + 0x40, image_base_);
    uint8_t* image = at<uint8_t>(image_base_);
    std::memset(image, 0, 0x3e00);
    auto* hdr = reinterpret_cast<boot::setup_header*>(image + 0x1f1);
    hdr->setup_sector_count = 0x1e;
    hdr->kernel_size_paras = uint32_t(cfg.loaded_size / 16);
    hdr->boot_signature = boot::boot_signature_value;
    // A short jump at 0x200 over the header: the next instruction is at 0x202, plus 0x66 gives
    // 0x268. That is the header's end, used again as the bound in loader_block.
    hdr->setup_jump[0] = 0xeb;
    hdr->setup_jump[1] = 0x66;
    std::memcpy(hdr->header_magic, "HdrS", 4);
    hdr->protocol_version = 0x20f;
    hdr->load_flags = boot::load_flag_loaded_high;
    hdr->entry32_address = 0x100000;
    hdr->initrd_address_max = cfg.initrd_address_max;
    hdr->kernel_alignment_bytes = cfg.kernel_alignment;
    hdr->relocatable = 1;
    hdr->entry_capabilities = cfg.entry_capabilities;
    hdr->cmdline_limit = 0x7ff;
    hdr->preferred_address = preferred();
    hdr->image_memory_size = cfg.image_memory_size;
    hdr->efi_handover_offset = 0x190;
    // Setup code bytes after the header, and a recognisable program.
    for (int i = 0x268; i < 0x400; ++i) image[i] = uint8_t(i * 3);
    // The pattern depends on the position, so a copy that is shifted or cut short differs from the
    // original.
    for (uint64_t i = 0; i < cfg.loaded_size; ++i) image[0x3e00 + i] = uint8_t(i * 7 + 1);
}

// A parameter block as a boot loader would pass it: zero except for the setup header, bytes 0x1f1
// to 0x267 of the image, and the two fields a loader fills in. It lies in the table area, so it
// never counts as a pool or page allocation.
boot::boot_params* firmware::loader_block() {
    uint64_t a = tables(sizeof(boot::boot_params));
    auto* bp = at<boot::boot_params>(a);
    std::memcpy(reinterpret_cast<uint8_t*>(bp) + 0x1f1, at<uint8_t>(image_base_ + 0x1f1), 0x268 - 0x1f1);
    bp->hdr.loader_type = 0x21;
    bp->hdr.entry32_address = uint32_t(pm_start());
    return bp;
}

// Characters outside ASCII come out as question marks. The text "a", CR, LF, "b", LF reads as
// "a\nb<bare LF>".
std::string firmware::console() const {
    // A line end arrives as CR LF and reads as "\n"; a bare LF shows.
    std::string s;
    for (size_t i = 0; i < console16.size(); ++i) {
        char16_t u = console16[i];
        if (u == '\r' && i + 1 < console16.size() && console16[i + 1] == '\n') continue;
        if (u == '\n' && (i == 0 || console16[i - 1] != '\r'))
            s += "<bare LF>";
        else
            s += u < 0x80 ? char(u) : '?';
    }
    return s;
}

// Returns an empty string when nothing was disturbed, and also when there was no canary fill to
// compare with. It depends on FreePool and free_pages putting the canary back into what they take.
std::string firmware::memory_intact() const {
    if (!cfg.canary_fill) return "";
    static uint8_t pattern[4096];
    std::memset(pattern, canary, sizeof pattern);
    auto clean = [](uint64_t from, uint64_t to) {
        for (uint64_t a = from; a < to; a += sizeof pattern) {
            uint64_t n = std::min<uint64_t>(sizeof pattern, to - a);
            if (std::memcmp(at<void>(a), pattern, n) != 0) return false;
        }
        return true;
    };
    std::string out;
    for (const descriptor& d : map_) {
        // Descriptors outside the arena may have no memory behind them and must not be read.
        if (d.type != EfiConventionalMemory || d.start < base_ || d.start >= base_ + size_) continue;
        if (!clean(d.start, d.start + d.pages * 4096)) out += "free memory written\n";
    }
    // Pool space between and after allocations (each allocation has 16
    // bytes of room after it).
    uint64_t cursor = base_ + pool_offset;
    for (auto& [a, n] : pool) {
        if (!clean(cursor, a)) out += "pool space written\n";
        // The cursor stops right behind the allocation, not after its 16 bytes of room, so those
        // bytes are checked as part of the next gap.
        cursor = a + n;
    }
    if (!clean(cursor, pool_next_)) out += "pool space written\n";
    return out;
}

int firmware::open_files() const {
    int n = 0;
    // An instance without a file is the volume's root, which is not counted here.
    for (auto& [handle, f] : files_)
        if (f.open && f.f) ++n;
    return n;
}

void firmware::add_map_descriptor(uint32_t type, uint64_t start, uint64_t pages) {
    map_.push_back({type, start, pages});
}

// True if one free descriptor of the last fetched map holds the whole range. The length is
// compared before it is subtracted, so nothing wraps. For 16 pages at 0x100000, a request of
// 0x4000 bytes fits at 0x10c000, as 0xc000 <= 0xc000, but not at 0x10d000.
bool firmware::in_fetched_free(uint64_t address, uint64_t bytes) const {
    for (const descriptor& d : last_fetched_)
        if (d.type == EfiConventionalMemory && address >= d.start && bytes <= d.pages * 4096 &&
            address - d.start <= d.pages * 4096 - bytes)
            return true;
    return false;
}

// Carves an exact address out of a free descriptor. A breach of the rules is noted but does not
// make the request fail, so the run shows what follows from it.
efi_status firmware::allocate_pages(uint64_t type, uint64_t memory_type, uint64_t count, uint64_t slot) {
    if (type != AllocateAddress) violations.push_back("AllocatePages without AllocateAddress");
    if (memory_type != EfiLoaderData) violations.push_back("AllocatePages of a type other than EfiLoaderData");
    // A physical address is 64 bits wide on 32-bit firmware too, hence get64 and not get_native.
    uint64_t address = get64(slot);
    uint64_t bytes = count * 4096;
    // The bound keeps count * 4096 from wrapping; a product that did wrap is discarded here.
    if (count == 0 || count > (1ull << 40)) return EFI_INVALID_PARAMETER;
    if (!unmapped_allowed_.count(address) && (!fetched_ || !in_fetched_free(address, bytes)))
        violations.push_back("AllocatePages at an address not taken from a freshly fetched map");
    if (cfg.refuse_pages.count(address)) return EFI_NOT_FOUND;
    for (size_t i = 0; i < map_.size(); ++i) {
        descriptor d = map_[i];
        if (d.type != EfiConventionalMemory || address < d.start || address % 4096) continue;
        if (bytes > d.pages * 4096 || address - d.start > d.pages * 4096 - bytes) continue;
        // Splits the descriptor into up to three parts: 0x10 pages at 0x840000 from 0x100 pages at
        // 0x800000 leave 0x40 free pages before and 0xb0 after. They go in where the old one was,
        // so the map's order is kept.
        std::vector<descriptor> parts;
        if (address > d.start) parts.push_back({7, d.start, (address - d.start) / 4096});
        parts.push_back({EfiLoaderData, address, count});
        uint64_t end = d.start + d.pages * 4096;
        if (address + bytes < end) parts.push_back({7, address + bytes, (end - address - bytes) / 4096});
        map_.erase(map_.begin() + long(i));
        map_.insert(map_.begin() + long(i), parts.begin(), parts.end());
        pages[address] = count;
        page_log.push_back({address, count});
        // The fetched map no longer matches, so the next allocation needs a new one. A failed
        // attempt changes nothing and leaves it usable.
        fetched_ = false;
        ++key_;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// Takes back whole allocations only, with the page count they were made with. The descriptor
// becomes free again but is not joined to its neighbours, so the map stays split.
efi_status firmware::free_pages(uint64_t address, uint64_t count) {
    auto it = pages.find(address);
    if (it == pages.end() || it->second != count) {
        violations.push_back("FreePages of something not allocated as such");
        return EFI_NOT_FOUND;
    }
    pages.erase(it);
    for (descriptor& d : map_)
        if (d.type == EfiLoaderData && d.start == address && d.pages == count) d.type = EfiConventionalMemory;
    // Free memory must hold the canary again for memory_intact; addresses outside the arena may
    // not be backed by memory.
    if (cfg.canary_fill && address >= base_ && address < base_ + size_)
        std::memset(at<void>(address), canary, count * 4096);
    ++key_;
    return EFI_SUCCESS;
}

// Serves both the sizing call, which learns the needed size and the stride, and the real one. The
// stride has to be at least 0x28 bytes, because the fields written reach that far.
efi_status firmware::get_memory_map(const uint64_t* a) {
    uint64_t size_slot = a[0], buffer = a[1], key_slot = a[2], desc_slot = a[3], version_slot = a[4];
    if (refused_ && cfg.map_fails_after_refusal) return EFI_DEVICE_ERROR;
    uint64_t stride = cfg.desc_size;
    uint64_t needed = map_.size() * stride;
    uint64_t given = get_native(size_slot);
    // The reported stride can be made to differ from the one used for writing, to see whether the
    // stub checks it.
    put_native(desc_slot, cfg.report_desc_size ? cfg.reported_desc_size : stride);
    if (given < needed || buffer == 0) {
        put_native(size_slot, needed);
        return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < map_.size(); ++i) {
        uint64_t d = buffer + i * stride;
        std::memset(at<void>(d), 0, stride);
        put32(d, map_[i].type);
        put64(d + 8, map_[i].start);
        put64(d + 0x10, map_[i].start);
        put64(d + 0x18, map_[i].pages);
        put64(d + 0x20, 0xf);
    }
    // An excess makes the firmware claim more bytes than the buffer it was given.
    put_native(size_slot, cfg.map_size_excess ? given + *cfg.map_size_excess : needed);
    put_native(key_slot, key_);
    put32(version_slot, cfg.desc_version);
    // A snapshot, so that allocations are judged by what the stub has seen and not by the current
    // map. A sizing call does not count as a fetch.
    last_fetched_ = map_;
    fetched_ = true;
    return EFI_SUCCESS;
}

efi_status firmware::locate_handle(const uint64_t* a) {
    if (a[0] != ByProtocol || a[2] != 0) violations.push_back("LocateHandle not ByProtocol");
    auto it = listed_.find(guid_key(a[1]));
    if (it == listed_.end() || it->second.empty()) return EFI_NOT_FOUND;
    uint64_t width = cfg.wide ? 8 : 4;
    uint64_t needed = it->second.size() * width;
    uint64_t given = get_native(a[3]);
    put_native(a[3], needed);
    if (given < needed || a[4] == 0) return EFI_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < it->second.size(); ++i) {
        // The elements lie side by side at native width. put_native would look at the following
        // four bytes, which belong to the next handle.
        if (cfg.wide)
            put64(a[4] + i * 8, it->second[i]);
        else
            put32(a[4] + i * 4, uint32_t(it->second[i]));
    }
    if (cfg.handle_size_excess) put_native(a[3], needed + uint64_t(cfg.handle_size_excess));
    return EFI_SUCCESS;
}

// Each open gets its own address and position. A null `f` makes the volume's root, from which
// files are opened. The entry stays in files_ after Close, so that use of a closed file can be
// told from use of something that never was one.
uint64_t firmware::new_file_instance(const file* f) {
    uint64_t h = tables(0x48);
    put64(h, 0x10000);
    put_member(h, 0x08, 0x08, function(f_file_open));
    put_member(h, 0x10, 0x0c, function(f_file_close));
    put_member(h, 0x20, 0x14, function(f_file_read));
    put_member(h, 0x40, 0x24, function(f_file_get_info));
    files_[h] = open_file{f, 0, true};
    return h;
}

efi_status firmware::file_call(int index, const uint64_t* a) {
    auto it = files_.find(a[0]);
    if (it == files_.end()) {
        violations.push_back(std::string(function_names[index]) + " on something that is not a file");
        return EFI_INVALID_PARAMETER;
    }
    open_file& of = it->second;
    if (!of.open) {
        violations.push_back(std::string(function_names[index]) + " on a closed file");
        return EFI_INVALID_PARAMETER;
    }
    switch (index) {
    case f_file_open: {
        // Only the root opens files; names are compared exactly and in full, without any path
        // handling.
        if (of.f) return EFI_UNSUPPORTED;
        if (a[3] != 1 || a[4] != 0) violations.push_back("Open with a mode other than read");
        std::u16string name;
        // The limit ends the scan if the name has no terminator.
        for (uint64_t p = a[2]; name.size() < 100000; p += 2) {
            char16_t u;
            std::memcpy(&u, at<void>(p), 2);
            if (!u) break;
            name += u;
        }
        for (const file& f : cfg.files)
            if (f.name == name) {
                put_native(a[1], new_file_instance(&f));
                opened.push_back(name);
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    }
    case f_file_close:
        of.open = false;
        return EFI_SUCCESS;
    case f_file_read: {
        if (!of.f) return EFI_UNSUPPORTED;
        uint64_t asked = get_native(a[1]);
        read_requests.push_back(asked);
        uint64_t remaining = of.f->data.size() - of.position;
        // max_read forces short reads, so the caller must loop. As n never exceeds what remains,
        // the position cannot pass the end of the data and `remaining` cannot wrap.
        uint64_t n = std::min({asked, remaining, cfg.max_read});
        if (cfg.reads == read_mode::zero_bytes) n = 0;
        if (n) std::memcpy(at<void>(a[2]), of.f->data.data() + of.position, n);
        of.position += n;
        // In this mode one byte more than requested is reported, though only n bytes were copied.
        put_native(a[1], cfg.reads == read_mode::more_than_asked ? asked + 1 : n);
        return EFI_SUCCESS;
    }
    case f_file_get_info: {
        if (!of.f) return EFI_UNSUPPORTED;
        if (guid_key(a[1]) != guid_key(efi_guids::file_info)) violations.push_back("GetInfo of another type");
        if (cfg.info_size_fails) return EFI_DEVICE_ERROR;
        // 0x50 bytes of fixed fields, then the name in 16-bit units with its terminator: six
        // characters need 80 + 14 = 94 bytes.
        uint64_t needed = 0x50 + 2 * (of.f->name.size() + 1);
        uint64_t given = get_native(a[2]);
        // Asks for 64 bytes more than whatever was offered, so the call fails however large the
        // buffer, until the configured number of times is used up.
        if (a[3] && info_growth_left_ > 0) {
            --info_growth_left_;
            needed = given + 64;
        }
        if (given < needed || a[3] == 0) {
            put_native(a[2], needed);
            return EFI_BUFFER_TOO_SMALL;
        }
        // Success with a result shorter than the fixed fields; a caller that trusts the status
        // alone would read a size that was never written.
        if (cfg.info_short) {
            put_native(a[2], 8);
            put64(a[3], 8);
            return EFI_SUCCESS;
        }
        std::memset(at<void>(a[3]), 0, needed);
        put64(a[3], needed);
        put64(a[3] + 8, of.f->reported_size == ~0ull ? of.f->data.size() : of.f->reported_size);
        put64(a[3] + 16, (of.f->data.size() + 4095) & ~4095ull);
        std::memcpy(at<void>(a[3] + 0x50), of.f->name.data(), 2 * of.f->name.size());
        put_native(a[2], needed);
        return EFI_SUCCESS;
    }
    }
    return EFI_UNSUPPORTED;
}

// The checks run in a fixed order: overruns first, so that they are noticed at the next call after
// the write; then whether the address is a slot at all; then whether the phase allows the call.
// Only after that is the call counted and carried out.
efi_status firmware::dispatch(uint64_t fn, const uint64_t* a) {
    note_pool_overruns();
    if (fn < code_base_ || fn >= code_base_ + f_count * 16 || (fn - code_base_) % 16) {
        violations.push_back("call to an address that is no firmware function");
        return EFI_UNSUPPORTED;
    }
    int index = int((fn - code_base_) / 16);
    const char* name = function_names[index];
    if (exited) {
        violations.push_back(std::string(name) + " called after ExitBootServices");
        return EFI_UNSUPPORTED;
    }
    // Once an exit was refused, only the map, another exit and console output are in order. Other
    // calls are noted but still served.
    if (refused_ && index != f_get_memory_map && index != f_exit_boot_services && index != f_output_string)
        violations.push_back(std::string(name) + " called after a refused ExitBootServices");

    // Handled before counting, so that a message more or less does not shift the number of the
    // call that fail_call picks.
    if (index == f_output_string) {
        ++output_calls;
        if (a[0] != con_out_) violations.push_back("OutputString on another console");
        for (uint64_t p = a[1];; p += 2) {
            char16_t u;
            std::memcpy(&u, at<void>(p), 2);
            if (!u || console16.size() > 1000000) break;
            console16 += u;
        }
        return EFI_SUCCESS;
    }

    ++calls;
    call_log.push_back(name);
    // Giving back cannot fail in a way the caller could act on: those calls
    // are counted but never failed.
    bool releases = index == f_free_pool || index == f_free_pages || index == f_file_close;
    if (calls == cfg.fail_call && !releases) {
        // A forced failure counts as a refusal too, so the rule for the calls that follow applies
        // as well.
        if (index == f_exit_boot_services) refused_ = true;
        bool allocation = index == f_allocate_pool || index == f_allocate_pages;
        return allocation ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;
    }

    switch (index) {
    case f_allocate_pool: {
        if (a[0] != EfiLoaderData) violations.push_back("AllocatePool of a type other than EfiLoaderData");
        uint64_t size = a[1];
        // Each block is aligned to 16 and followed by 16 canary bytes: after a request of 10 bytes
        // the next block starts 32 bytes further on. The size is compared with the space left, not
        // added to the address, so a huge request cannot wrap.
        uint64_t address = (pool_next_ + 15) & ~15ull;
        if (size > pool_end_ - address) return EFI_OUT_OF_RESOURCES;
        if (pool_end_ - address - size < 16) return EFI_OUT_OF_RESOURCES;
        pool_next_ = address + size + 16;
        std::memset(at<void>(address), pool_garbage, size);
        // The room after it, checked at every call and at the end.
        std::memset(at<void>(address + size), canary, 16);
        pool[address] = size;
        put_native(a[2], address);
        // The map can grow with each allocation, so a buffer sized before it was allocated may be
        // too small afterwards. The extra pages are spaced a page apart and never adjoin.
        for (int i = 0; i < cfg.descriptors_per_pool; ++i) {
            map_.push_back({4, extra_desc_next_, 1});
            extra_desc_next_ += 0x2000;
        }
        ++key_;
        return EFI_SUCCESS;
    }
    case f_free_pool: {
        auto it = pool.find(a[0]);
        if (it == pool.end()) {
            violations.push_back("FreePool of something not allocated from the pool");
            return EFI_INVALID_PARAMETER;
        }
        // A later write to freed memory breaks the canary and shows in memory_intact. pool_next_
        // is not moved back, so the space is not handed out again.
        std::memset(at<void>(it->first), cfg.canary_fill ? canary : 0xdd, it->second);
        pool.erase(it);
        ++key_;
        return EFI_SUCCESS;
    }
    case f_allocate_pages:
        return allocate_pages(a[0], a[1], a[2], a[3]);
    case f_free_pages:
        // The 64-bit address takes two argument slots on 32-bit firmware, low half first, which
        // moves the page count from the second slot to the third.
        return cfg.wide ? free_pages(a[0], a[1]) : free_pages(a[0] | a[1] << 32, a[2]);
    case f_get_memory_map:
        return get_memory_map(a);
    case f_locate_handle:
        return locate_handle(a);
    case f_handle_protocol: {
        if (!handles_.count(a[0])) violations.push_back("HandleProtocol on something that is no handle");
        auto it = protocols_.find({a[0], guid_key(a[1])});
        if (it == protocols_.end()) return EFI_UNSUPPORTED;
        put_native(a[2], it->second);
        return EFI_SUCCESS;
    }
    case f_exit_boot_services:
        if (a[0] != image_handle_) violations.push_back("ExitBootServices for another image");
        // The key must be the current one. If the map was fetched at key 7 and a FreePool then
        // made it 8, an exit with 7 is refused and the map has to be fetched again.
        if (refusals_left_ > 0 || a[1] != key_) {
            // A scripted refusal stands for a map that changed under the
            // caller: the key it holds is stale from now on.
            if (refusals_left_ > 0) {
                --refusals_left_;
                ++key_;
                for (int i = 0; i < cfg.descriptors_per_refusal; ++i) {
                    map_.push_back({4, extra_desc_next_, 1});
                    extra_desc_next_ += 0x2000;
                }
            }
            refused_ = true;
            return EFI_INVALID_PARAMETER;
        }
        exited = true;
        return EFI_SUCCESS;
    case f_open_volume:
        if (a[0] != fs_) violations.push_back("OpenVolume on another interface");
        if (cfg.open_volume_fails) return EFI_DEVICE_ERROR;
        put_native(a[1], new_file_instance(nullptr));
        return EFI_SUCCESS;
    case f_file_open:
    case f_file_close:
    case f_file_read:
    case f_file_get_info:
        return file_call(index, a);
    case f_gop_query_mode: {
        auto it = gop_of_.find(a[0]);
        if (it == gop_of_.end()) return EFI_INVALID_PARAMETER;
        const gop& g = cfg.gops[it->second];
        if (a[1] != g.mode) violations.push_back("QueryMode for another mode");
        if (g.query_fails) return EFI_DEVICE_ERROR;
        put_native(a[2], g.info_size);
        put_native(a[3], g.null_info ? 0 : gop_info_of_.at(a[0]));
        return EFI_SUCCESS;
    }
    case f_uga_get_mode: {
        auto it = uga_of_.find(a[0]);
        if (it == uga_of_.end()) return EFI_INVALID_PARAMETER;
        const uga& u = cfg.ugas[it->second];
        if (u.get_mode_fails) return EFI_DEVICE_ERROR;
        // These outputs are 32-bit integers at either width, so put_native with its check of the
        // upper half would be wrong here. The last two are colour depth and refresh rate.
        put32(a[1], u.width);
        put32(a[2], u.height);
        put32(a[3], 32);
        put32(a[4], 60);
        return EFI_SUCCESS;
    }
    case f_pci_read: {
        auto it = pci_of_.find(a[0]);
        if (it == pci_of_.end()) return EFI_INVALID_PARAMETER;
        const pci_device& d = cfg.pci[it->second];
        if (a[1] != 1 || a[3] != 1) violations.push_back("Pci.Read of another width or count");
        if (a[2] == 0) {
            if (d.vendor_fails) return EFI_DEVICE_ERROR;
            // Exactly two bytes are written, because the caller's next field follows directly.
            put16(a[4], d.vendor);
        } else if (a[2] == 2) {
            if (d.devid_fails) return EFI_DEVICE_ERROR;
            put16(a[4], d.devid);
        } else {
            return EFI_UNSUPPORTED;
        }
        return EFI_SUCCESS;
    }
    case f_pci_get_location: {
        auto it = pci_of_.find(a[0]);
        if (it == pci_of_.end()) return EFI_INVALID_PARAMETER;
        const pci_device& d = cfg.pci[it->second];
        if (d.location_fails) return EFI_DEVICE_ERROR;
        // 32-bit firmware fills only the low half of each field, and put_native complains if the
        // caller has not zeroed the record beforehand.
        put_native(a[1], d.segment);
        put_native(a[2], d.bus);
        put_native(a[3], d.device);
        put_native(a[4], d.function);
        return EFI_SUCCESS;
    }
    case f_pci_attributes: {
        auto it = pci_of_.find(a[0]);
        if (it == pci_of_.end()) return EFI_INVALID_PARAMETER;
        const pci_device& d = cfg.pci[it->second];
        // The 64-bit attribute argument fills two slots on 32-bit firmware, so the result pointer
        // moves one place on. The result itself is 64 bits wide at either width.
        uint64_t result = cfg.wide ? a[3] : a[4];
        if (a[1] != 0 || a[2] != 0 || (!cfg.wide && a[3] != 0))
            violations.push_back("Attributes with another operation or value");
        if (d.attributes_fails) return EFI_UNSUPPORTED;
        put64(result, 0x7ff);
        return EFI_SUCCESS;
    }
    }
    return EFI_UNSUPPORTED;
}

// Works by elimination: pool_ok and pages_ok collect the allocations that may remain, and whatever
// else is still allocated is reported. Allocations from before the run are accepted at once. For
// "build", `result` is the address of the new parameter block, and zero means failure.
std::vector<std::string> firmware::check_invariants(const char* kind, uint64_t result, const boot::boot_params* block,
                                                    const std::map<uint64_t, uint64_t>& pool_before,
                                                    const std::map<uint64_t, uint64_t>& pages_before) const {
    std::vector<std::string> out = violations;
    // Catches overruns since the last dispatch; earlier ones are already among the violations.
    for (uint64_t a : overrun_pool())
        if (!overrun_reported_.count(a))
            out.push_back("pool allocation of " + std::to_string(pool.at(a)) + " bytes overrun");
    if (open_files()) out.push_back(std::to_string(open_files()) + " file(s) left open");
    std::string k = kind;

    std::set<uint64_t> pool_ok, pages_ok;
    for (auto& [a, s] : pool_before) pool_ok.insert(a);
    for (auto& [a, s] : pages_before) pages_ok.insert(a);
    if (k == "build") {
        if (result) {
            auto* bp = at<const boot::boot_params>(result);
            pages_ok.insert(result);
            // Inserted even if it is zero, unlike the initrd: a successful build must have a
            // command line in allocated pages, and an address of zero fails the last check below.
            pages_ok.insert(uint64_t(bp->cmdline_address_high) << 32 | bp->hdr.cmdline_address);
            uint64_t initrd = uint64_t(bp->initrd_address_high) << 32 | bp->hdr.initrd_address;
            if (initrd) pages_ok.insert(initrd);
        }
    } else {
        if (block && block->efi.efi_signature)
            pool_ok.insert(uint64_t(block->efi.efi_map_high) << 32 | block->efi.efi_map_low);
        if (block) {
            int n = 0;
            // The count ends the walk if the chain loops. The next link is read only from a live
            // pool block or the table area; any other address ends the walk.
            for (uint64_t r = block->hdr.setup_data_head; r && n < 10000; ++n) {
                pool_ok.insert(r);
                if (!pool.count(r) && !pool_before.count(r) && (r < base_ || r >= base_ + tables_size))
                    out.push_back("setup_data record outside the pool");
                r = pool.count(r) || (r >= base_ && r < base_ + tables_size) ? get64(r) : 0;
            }
        }
        bool gdtr = false, ext = false;
        for (auto& [a, s] : pool) {
            if (pool_ok.count(a)) continue;
            // Blocks the parameter block does not point to are recognised by size, at most one of
            // each kind. Ten bytes are the descriptor table operand: 2 of limit, 8 of base.
            if (s == 10 && !gdtr) {
                gdtr = true;
                pool_ok.insert(a);
            } else if (s > 16 && (s - 16) % 20 == 0 && !ext) {
                ext = true;
                pool_ok.insert(a);
            }
        }
        bool gdt = false, image = false;
        // A move takes at least what was loaded and the image's own size.
        uint64_t image_pages = efi_size_to_pages(
            block ? std::max<uint64_t>({block->hdr.image_memory_size, cfg.loaded_size, cfg.image_memory_size}) : 0);
        for (auto& [a, n] : pages) {
            if (pages_ok.count(a)) continue;
            // One single page is accepted for the descriptor table and one allocation of the
            // image's size for the moved image; a second of either is reported.
            if (n == 1 && !gdt) {
                gdt = true;
                pages_ok.insert(a);
            } else if (n == image_pages && !image) {
                image = true;
                pages_ok.insert(a);
                // After success the copy must be the one the block's entry address names. After a
                // failure a copy may remain without being named.
                if (result && a != block->hdr.entry32_address)
                    out.push_back("an image-sized allocation that the block does not name");
            }
        }
    }
    for (auto& [a, s] : pool)
        if (!pool_ok.count(a)) out.push_back("pool allocation of " + std::to_string(s) + " bytes left behind");
    for (auto& [a, n] : pages)
        if (!pages_ok.count(a)) out.push_back("page allocation of " + std::to_string(n) + " pages left behind");
    // The reverse check: pages the block names must really have been allocated, in this run or
    // before it.
    if (k == "build" && result) {
        for (uint64_t a : pages_ok)
            if (!pages.count(a) && !pages_before.count(a)) out.push_back("the block names pages not allocated");
    }
    return out;
}

}  // namespace efi_sim
