/*
 * Ties the register to the well-known CRC-32 check value for 123456789, which is its complement.
 */
#include <gtest/gtest.h>

#include "crc32.h"

using namespace builder;

TEST(CrcRegister, ComplementOfTheStandardCrcAndZeroOverItsOwnValue) {
    const char* text = "123456789";
    uint32_t reg = crc_register(reinterpret_cast<const uint8_t*>(text), 9);
    EXPECT_EQ(~reg, 0xcbf43926u);  // the standard check value
    bytes data(text, text + 9);
    // Low byte first; the reverse order would not bring the register to 0.
    for (int i = 0; i < 4; ++i) data.push_back(uint8_t(reg >> (8 * i)));
    EXPECT_EQ(crc_register(data.data(), data.size()), 0u);
}
