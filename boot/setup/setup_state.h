// The setup's block, filled step by step and handed to the 32-bit entry.
#pragma once

#include "boot/boot_params.h"

namespace setup {

extern boot::boot_params boot_params;

}  // namespace setup
