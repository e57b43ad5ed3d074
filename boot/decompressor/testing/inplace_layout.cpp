/*
 * Maps test memory at fixed addresses. page_at keeps its pages for the life of the process, while
 * make_inplace holds a single arena and unmaps the previous one, so pointers from an earlier call
 * become invalid. The arena holds output, member and heap in ascending order between two
 * inaccessible pages.
 */
#include "boot/decompressor/testing/inplace_layout.h"

#include <string.h>
#include <sys/mman.h>

#include <map>
#include <stdexcept>

#include "boot/decompressor/decompressor.h"

namespace fake {

namespace {

// 2^45: below the decompressor's 2^46 limit and clear of the sanitisers'
// shadow memory.
constexpr uintptr_t arena_base = uintptr_t(1) << 45;
constexpr size_t page = 4096;

void* current = nullptr;
size_t current_size = 0;

size_t round_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace

char* page_at(uintptr_t address) {
    static std::map<uintptr_t, void*> pages;
    void*& p = pages[address];
    if (!p) {
        // MAP_FIXED_NOREPLACE makes the call fail when the range is in use, where plain MAP_FIXED
        // would silently replace the mapping.
        void* got = mmap(reinterpret_cast<void*>(address), page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == MAP_FAILED) return nullptr;
        if (got != reinterpret_cast<void*>(address)) {  // a kernel that only takes hints
            munmap(got, page);
            return nullptr;
        }
        p = got;
    }
    // Runs on repeated calls as well, so text left by an earlier caller disappears.
    memset(p, 0, page);
    return static_cast<char*>(p);
}

char* low_page() {
    char* p = page_at(0x30000000);
    if (!p) throw std::runtime_error("cannot map the low page");
    return p;
}

inplace make_inplace(const std::vector<uint8_t>& member, uint64_t gap, size_t member_offset, size_t output_shift) {
    if (current) munmap(current, current_size);
    size_t member_end = output_shift + gap + member_offset + member.size();
    // With no shift, gap 0x1000, offset 0x3b4 and a member of 100 bytes, member_end is 0x1418 and
    // the heap starts at 0x3000.
    size_t heap_start = round_up(member_end, page) + page;  // some slack behind the member
    size_t writable = heap_start + decomp::heap_size;
    size_t total = page + writable + page;  // fence, arena, fence
    // Starts one page early so that the arena behind the fence begins exactly at arena_base.
    // MAP_NORESERVE keeps a large gap from reserving swap.
    void* p = mmap(reinterpret_cast<void*>(arena_base - page), total, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map the test arena");
    current = p;
    current_size = total;
    auto* base = static_cast<uint8_t*>(p);
    mprotect(base, page, PROT_NONE);
    mprotect(base + page + writable, page, PROT_NONE);

    inplace l;
    l.arena = base + page;
    l.arena_size = writable;
    l.output = l.arena + output_shift;
    l.member = l.output + gap + member_offset;
    l.member_length = member.size();
    l.heap = l.arena + heap_start;
    // An empty vector may return a null data(), which memcpy must not be given.
    if (!member.empty()) memcpy(l.member, member.data(), member.size());
    return l;
}

}  // namespace fake
