// The setup's own processor check: it works out a level, repairs what
// vendor registers allow, and says on the console what is missing.
#pragma once

#include <stdint.h>

#include "boot/head/cpu_requirements.h"

namespace setup {

struct cpu_probe_record {
    int level;
    int model;
    uint32_t feature_words[boot::cpu::feature_word_count];
    uint8_t vendor_id[12];
};

extern cpu_probe_record cpu_probe;
extern uint32_t missing_words[boot::cpu::feature_word_count];

// 0 when the processor is fit, -1 (reasons printed) when it is not.
int check_cpu_requirements();

}  // namespace setup
