// Page tables that the kernel entry installs for itself.
#pragma once

#include <stdint.h>

// Builds tables that identity-map 0-4 GiB and [start, end) with 2 MiB pages
// and returns the physical address of the top-level table (for CR3). Runs
// under the starter's identity map, so addresses are physical.
extern "C" uint64_t build_early_page_tables(uint64_t start, uint64_t end);
