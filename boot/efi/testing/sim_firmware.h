// A small simulated UEFI firmware for the host tests of the EFI stub.
//
// Its tables, protocols, pool and memory live in one arena below 4 GiB and
// are laid out in the 64-bit or the 32-bit layout. Under the 32-bit layout
// every argument must fit 32 bits (each is cut to its low half, as the
// mixed-mode call does), the firmware writes 4-byte UINTN and pointer
// values only, and the status comes back widened. Every call is counted;
// the k-th can be made to fail. The firmware poisons itself after a
// successful ExitBootServices and allows only GetMemoryMap and
// ExitBootServices (and the console) after a refused one.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/efi/call_layer.h"

namespace efi_sim {

struct descriptor {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
};

struct file {
    std::u16string name;  // as Open must receive it, e.g. u"boot\\a.img"
    std::vector<uint8_t> data;
    uint64_t reported_size = ~0ull;  // FileSize that GetInfo reports; all ones: the data's
};

struct gop {
    bool handle_protocol_fails = false;
    bool console = false;
    bool query_fails = false;
    bool null_info = false;     // QueryMode succeeds without a record
    uint64_t info_size = 0x24;  // SizeOfInfo that QueryMode reports
    uint32_t mode = 0;
    uint32_t width = 800, height = 600, format = 1;
    uint32_t masks[4] = {0, 0, 0, 0};
    uint32_t pixels_per_line = 800;
    uint64_t frame_buffer = 0x80000000;
};

struct uga {
    bool handle_protocol_fails = false;
    bool pci = false;
    bool get_mode_fails = false;
    uint32_t width = 640, height = 480;
};

struct pci_device {
    bool handle_protocol_fails = false;
    bool attributes_fails = false;
    bool location_fails = false;
    bool vendor_fails = false;
    bool devid_fails = false;
    bool null_rom = false;
    std::vector<uint8_t> rom;
    uint64_t rom_size_override = 0;  // reported RomSize when non-zero
    uint16_t vendor = 0x1af4, devid = 0x1000;
    uint64_t segment = 0, bus = 0, device = 3, function = 0;
};

// How Read answers, for the bad-input cases.
enum class read_mode { normal, zero_bytes, more_than_asked };

struct config {
    bool wide = true;
    uint64_t arena_mib = 96;
    // Fill the arena with a pattern that memory_intact() checks (costly).
    bool canary_fill = false;
    // The memory map; empty: the default map over the arena, followed by
    // extra_memory. With memory_relative, starts are offsets from the arena.
    std::vector<descriptor> memory;
    bool memory_relative = false;
    std::vector<descriptor> extra_memory;
    uint64_t desc_size = 48;
    uint32_t desc_version = 1;
    // AllocatePages refuses these addresses although free.
    std::set<uint64_t> refuse_pages;
    // Page allocations at these addresses need not come from a fetched map.
    std::set<uint64_t> unmapped_allowed;
    // Each AllocatePool adds this many small descriptors to the map.
    int descriptors_per_pool = 0;
    // GetMemoryMap reports this size when non-zero (a broken stride).
    bool report_desc_size = false;
    uint64_t reported_desc_size = 0;
    // When set, a successful GetMemoryMap reports the size of the buffer it
    // was given plus this many bytes (0: exactly the buffer).
    std::optional<uint64_t> map_size_excess;
    // A successful LocateHandle listing reports this many bytes more than it
    // wrote. Negative: fewer, as a list that shrank since the size query; the
    // handles past the reported size stay in the buffer, stale.
    int64_t handle_size_excess = 0;

    bool has_load_options = true;
    std::u16string load_options;
    int64_t load_options_size = -1;  // bytes; -1: from the text
    std::vector<file> files;
    bool no_file_system = false;
    bool open_volume_fails = false;
    uint64_t max_read = ~0ull;       // bytes delivered per Read at most
    read_mode reads = read_mode::normal;
    int info_growth = 0;             // GetInfo asks for more this many times
    bool info_size_fails = false;    // the size query gets a device error
    bool info_short = false;         // GetInfo succeeds with a too-short record

    std::vector<gop> gops;
    std::vector<uga> ugas;
    std::vector<pci_device> pci;
    bool no_pci = false;

    int exit_refusals = 0;           // ExitBootServices refused this often
    bool map_fails_after_refusal = false;
    // Each scripted refusal adds this many small descriptors to the map.
    int descriptors_per_refusal = 0;

    // 64-bit only: the system table and the pool in a mapping above 4 GiB.
    bool high_system_table_and_pool = false;

    // 1-based index of the firmware call that fails (console output is not
    // counted); 0: none.
    uint64_t fail_call = 0;

    // Setup header of the image (copied by the PE path).
    uint64_t preferred_offset = 16 << 20;     // from the arena base
    uint32_t image_memory_size = 0x40000;
    uint32_t kernel_alignment = 0x200000;
    uint32_t initrd_address_max = 0x7fffffff;
    uint16_t entry_capabilities = 0x1f;
    uint64_t loaded_size = 0x8000;            // what the move may read
    bool image_at_preferred = false;
};

struct allocation {
    uint64_t address, size;
};

class firmware {
public:
    explicit firmware(const config& c);
    ~firmware();
    firmware(const firmware&) = delete;

    // The record as the head's entry leaves it.
    efi_call_table record{};
    const config cfg;

    uint64_t arena() const { return base_; }
    uint64_t image_base() const { return image_base_; }
    uint64_t pm_start() const { return image_base_ + 0x3e00; }
    uint64_t preferred() const { return base_ + cfg.preferred_offset; }
    uint64_t system_table() const { return system_table_; }

    // A block as a hand-over loader brings it, inside the arena.
    boot::boot_params* loader_block();

    std::u16string console16;
    std::string console() const;  // CR LF as "\n", units below 0x80 as bytes, others as '?'
    uint64_t calls = 0;           // counted calls
    std::vector<std::string> call_log;
    uint64_t output_calls = 0;
    bool exited = false;
    std::vector<std::string> violations;

    std::map<uint64_t, uint64_t> pool;   // live: address -> size
    std::map<uint64_t, uint64_t> pages;  // live: address -> pages
    std::vector<allocation> page_log;    // every successful AllocatePages
    std::vector<uint64_t> read_requests; // bytes asked for by each Read
    std::vector<std::u16string> opened;  // names of successful opens
    int open_files() const;
    // Free memory and free pool space still hold the pattern they started
    // with: nothing was written outside what the stub was given.
    std::string memory_intact() const;
    std::vector<descriptor> map() const { return map_; }
    void add_memory(const descriptor& d) { map_.push_back(d); }
    void insert_memory_first(const descriptor& d) { map_.insert(map_.begin(), d); }

    // After a run: what the stub must have given back or kept. kind
    // "build": efi_build_boot_params; "main": efi_main.
    std::vector<std::string> check_invariants(const char* kind, uint64_t result, const boot::boot_params* block,
                                              const std::map<uint64_t, uint64_t>& pool_before,
                                              const std::map<uint64_t, uint64_t>& pages_before) const;

    // Dispatch of one call (after the width rules were applied).
    efi_status dispatch(uint64_t fn, const uint64_t* a);

    // Live pool allocations whose 16 bytes of room after them were written.
    std::vector<uint64_t> overrun_pool() const;

private:
    struct open_file {
        const file* f = nullptr;  // null: the root directory
        uint64_t position = 0;
        bool open = true;
    };
    uint64_t base_ = 0, size_ = 0, mapping_ = 0;
    std::set<uint64_t> unmapped_allowed_;
    std::set<uint64_t> handles_;  // every handle made; HandleProtocol takes no other
    std::map<std::string, std::vector<uint64_t>> listed_;  // guid -> handles LocateHandle reports
    std::map<uint64_t, uint64_t> gop_info_of_;
    uint64_t tables_next_ = 0, pool_next_ = 0, pool_end_ = 0;
    uint64_t code_base_ = 0;
    uint64_t system_table_ = 0, boot_services_ = 0, con_out_ = 0;
    uint64_t image_handle_ = 0, loaded_image_ = 0, image_base_ = 0;
    uint64_t device_handle_ = 0, fs_ = 0;
    uint64_t key_ = 1;
    bool refused_ = false;
    int refusals_left_ = 0;
    int info_growth_left_ = 0;
    uint64_t extra_desc_next_ = 0;
    std::vector<descriptor> map_, last_fetched_;
    bool fetched_ = false;
    uint64_t high_mapping_ = 0, high_size_ = 0;
    std::set<uint64_t> overrun_reported_;
    void move_system_table_and_pool_high();
    void note_pool_overruns();
    std::map<std::pair<uint64_t, std::string>, uint64_t> protocols_;  // (handle, guid) -> interface
    std::map<uint64_t, open_file> files_;
    std::map<uint64_t, size_t> gop_of_, uga_of_, pci_of_;  // interface -> index

    uint64_t tables(uint64_t size);
    uint64_t function(int index);
    void put_native(uint64_t address, uint64_t value);
    uint64_t get_native(uint64_t address) const;
    void put_member(uint64_t base, uint32_t off64, uint32_t off32, uint64_t value);
    void add_protocol(uint64_t handle, const efi_guid& guid, uint64_t interface);
    void list(const efi_guid& guid, uint64_t handle);
    uint64_t new_handle();
    uint64_t new_file_instance(const file* f);
    void build_tables();
    void build_image();
    void add_map_descriptor(uint32_t type, uint64_t start, uint64_t pages);
    void normalise_map();
    bool in_fetched_free(uint64_t address, uint64_t bytes) const;
    efi_status allocate_pages(uint64_t type, uint64_t memory_type, uint64_t count, uint64_t address_slot);
    efi_status free_pages(uint64_t address, uint64_t count);
    efi_status get_memory_map(const uint64_t* a);
    efi_status locate_handle(const uint64_t* a);
    efi_status file_call(int index, const uint64_t* a);
};

// The simulator that the call routine reaches (one at a time).
extern firmware* active;

}  // namespace efi_sim

// The fake processor and image of efi_cpu.h.
namespace efi_fake_cpu {
extern uint64_t image_start;
extern uint64_t loaded_size;
extern uint64_t memory_size;  // the image's own image_memory_size
extern bool interrupts_disabled;
extern uint64_t gdtr;  // address given to the descriptor-table load, 0: none
extern uint16_t gdt_limit;
extern uint64_t gdt_base;
void reset();
}  // namespace efi_fake_cpu
