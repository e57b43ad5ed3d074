// Runs the stub's routines against the simulated firmware, on a low stack
// full of garbage, and checks the firmware's invariants afterwards.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "boot/efi/command_line.h"
#include "boot/efi/efi_stub.h"
#include "boot/efi/testing/low_stack.h"
#include "boot/efi/testing/sim_firmware.h"

namespace efi_test {

using efi_sim::config;
using efi_sim::firmware;

// A fresh simulator; the stub's global state as at a fresh start.
std::unique_ptr<firmware> boot_firmware(const config& c);

// Runs `body` with the call layer set up for `fw` (as efi_main's first steps
// leave it), on the low stack.
void with_call_layer(firmware& fw, const std::function<void()>& body);

uint64_t run_build(firmware& fw);
uint64_t run_main(firmware& fw, boot::boot_params* block);

// PE path: build, then main on the block (the entry writes entry32_address).
struct pe_result {
    uint64_t built = 0;
    uint64_t booted = 0;
    boot::boot_params* block = nullptr;
};
pe_result run_pe(firmware& fw);

std::string invariants(const firmware& fw, const char* kind, uint64_t result, const boot::boot_params* block,
                       const std::map<uint64_t, uint64_t>& pool_before = {},
                       const std::map<uint64_t, uint64_t>& pages_before = {});

// Checks the invariants of a whole PE boot.
std::string pe_invariants(const firmware& fw, const pe_result& r);

inline boot::boot_params* block_at(uint64_t a) { return reinterpret_cast<boot::boot_params*>(uintptr_t(a)); }
inline uint64_t cmdline_of(const boot::boot_params* bp) {
    return uint64_t(bp->cmdline_address_high) << 32 | bp->hdr.cmdline_address;
}
inline uint64_t initrd_of(const boot::boot_params* bp) {
    return uint64_t(bp->initrd_address_high) << 32 | bp->hdr.initrd_address;
}

}  // namespace efi_test
