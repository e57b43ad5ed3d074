/*
 * Gives the tests a fresh simulator, calls the stub's entry points on the low stack and turns
 * broken invariants into text. A PE boot goes through run_pe and then pe_invariants, which share
 * the allocation snapshots held in file-level maps.
 */
#include "boot/efi/tests/stub_fixture.h"

namespace efi_test {

namespace {
// Overwritten by each run_pe and read by pe_invariants, so check one boot before running the next.
std::map<uint64_t, uint64_t> pool_after_build, pages_after_build;
}

std::unique_ptr<firmware> boot_firmware(const config& c) {
    auto fw = std::make_unique<firmware>(c);
    // These globals outlive a firmware object; without the reset a test would start with what the
    // previous one left.
    active_call_table = nullptr;
    firmware_system_table = 0;
    efi_read_chunk_limit = efi_default_read_chunk;
    return fw;
}

void with_call_layer(firmware& fw, const std::function<void()>& body) {
    efi_sim::run_on_low_stack([&] {
        efi_select_call_table(&fw.record);
        body();
    });
}

uint64_t run_build(firmware& fw) {
    uint64_t r = 0;
    efi_sim::run_on_low_stack([&] { r = efi_build_boot_params(&fw.record); });
    return r;
}

uint64_t run_main(firmware& fw, boot::boot_params* block) {
    uint64_t r = 0;
    efi_sim::run_on_low_stack([&] { r = efi_main(&fw.record, block); });
    return r;
}

pe_result run_pe(firmware& fw) {
    pe_result r;
    r.built = run_build(fw);
    // Copied between build and main, while the maps still show only what the build left allocated.
    pool_after_build = fw.pool;
    pages_after_build = fw.pages;
    if (!r.built) return r;
    r.block = block_at(r.built);
    r.block->hdr.entry32_address = uint32_t(fw.pm_start());
    r.booted = run_main(fw, r.block);
    return r;
}

std::string invariants(const firmware& fw, const char* kind, uint64_t result, const boot::boot_params* block,
                       const std::map<uint64_t, uint64_t>& pool_before,
                       const std::map<uint64_t, uint64_t>& pages_before) {
    // One line per violation; an empty string means that all invariants hold.
    std::string s;
    for (const std::string& v : fw.check_invariants(kind, result, block, pool_before, pages_before)) s += v + "\n";
    return s;
}

std::string pe_invariants(const firmware& fw, const pe_result& r) {
    // A failed build means main never ran and r.block is null, so only the build is judged.
    if (!r.built) return invariants(fw, "build", 0, nullptr);
    // What the build keeps is what main starts from.
    std::string s = invariants(fw, "main", r.booted, r.block, pool_after_build, pages_after_build);
    // Compares start addresses only; the sizes are not looked at.
    for (auto& [a, n] : pages_after_build)
        if (!fw.pages.count(a)) s += "a page allocation of the build was given back\n";
    return s;
}

}  // namespace efi_test
