// Checks of a finished hand-over shared by the efi_main tests: the block,
// the E820 table against the firmware's final map, the descriptor table.
#pragma once

#include <vector>

#include "boot/boot_params.h"
#include "boot/efi/testing/sim_firmware.h"

namespace efi_test {

// The E820 ranges that a firmware map must give: contiguous descriptors of
// one E820 type merged, unknown types left out.
std::vector<boot::e820_range> expected_ranges(const std::vector<efi_sim::descriptor>& map);
// The block's ranges, the extension's included.
std::vector<boot::e820_range> ranges_of(const boot::boot_params* bp);
void expect_same_ranges(const std::vector<boot::e820_range>& got, const std::vector<boot::e820_range>& want);
void expect_handed_over(const efi_sim::firmware& fw, const boot::boot_params* bp);

}  // namespace efi_test
