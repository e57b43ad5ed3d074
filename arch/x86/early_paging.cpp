#include "arch/x86/early_paging.h"

namespace {

constexpr uint64_t page_present_writable = 0x003;
constexpr uint64_t page_large = 0x080;
constexpr uint64_t gib = 1ull << 30;
constexpr uint64_t two_mib = 1ull << 21;

// Low 4 GiB: four page directories. Our own range may lie anywhere below
// 2^46; two more directories (and up to two more directory-pointer tables)
// cover it even when it straddles a 1 GiB or 512 GiB boundary.
constexpr int low_directories = 4;
constexpr int high_directories = 2;

struct alignas(4096) table {
    uint64_t entry[512];
};

struct early_tables {
    table top;
    table low_pointers;
    table low_directory[low_directories];
    table high_pointers[high_directories];
    table high_directory[high_directories];
};

// File-backed, never .bss: see the entry.
early_tables tables __attribute__((section(".page_tables")));

uint64_t address_of(const table& t) { return reinterpret_cast<uint64_t>(&t); }

void fill_directory(table& directory, uint64_t base) {
    for (int i = 0; i < 512; ++i)
        directory.entry[i] = (base + uint64_t(i) * two_mib) | page_present_writable | page_large;
}

// Maps the 1 GiB region holding `address` unless the low tables already do.
void map_gib(uint64_t address, int slot, int& pointer_tables_used) {
    if (address < low_directories * gib) return;
    uint64_t region = address & ~(gib - 1);
    unsigned top_index = (address >> 39) & 511;
    unsigned pointer_index = (address >> 30) & 511;
    if (tables.top.entry[top_index] == 0) {
        table& pointers = tables.high_pointers[pointer_tables_used++];
        tables.top.entry[top_index] = address_of(pointers) | page_present_writable;
    }
    table& pointers = *reinterpret_cast<table*>(tables.top.entry[top_index] & ~uint64_t(0xfff));
    if (pointers.entry[pointer_index] != 0) return;
    fill_directory(tables.high_directory[slot], region);
    pointers.entry[pointer_index] = address_of(tables.high_directory[slot]) | page_present_writable;
}

}  // namespace

extern "C" uint64_t build_early_page_tables(uint64_t start, uint64_t end) {
    uint64_t* word = &tables.top.entry[0];
    for (uint64_t i = 0; i < sizeof(tables) / sizeof(uint64_t); ++i) word[i] = 0;
    tables.top.entry[0] = address_of(tables.low_pointers) | page_present_writable;
    for (int d = 0; d < low_directories; ++d) {
        fill_directory(tables.low_directory[d], uint64_t(d) * gib);
        tables.low_pointers.entry[d] = address_of(tables.low_directory[d]) | page_present_writable;
    }
    // The kernel is far smaller than 1 GiB, so its first and last byte
    // name at most two regions.
    int pointer_tables_used = 0;
    map_gib(start, 0, pointer_tables_used);
    map_gib(end - 1, 1, pointer_tables_used);
    return address_of(tables.top);
}
