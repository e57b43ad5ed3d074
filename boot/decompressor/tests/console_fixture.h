// A zeroed block that the decompressor's globals point at, and the fake
// machine with UARTs at the three ports the console options name.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "boot/boot_params.h"
#include "boot/decompressor/decompressor.h"
#include "boot/decompressor/testing/fake_hw.h"

class ConsoleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        for (uint16_t base : {0x3f8, 0x2f8, 0x2e8}) fake::m.add_uart(base);
        block = std::make_unique<boot::boot_params>();
        memset(block.get(), 0, sizeof *block);
        decomp::g.block = block.get();
    }
    std::unique_ptr<boot::boot_params> block;
};
