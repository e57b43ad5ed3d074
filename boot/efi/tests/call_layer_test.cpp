// The call layer: record layout, fill routines of both widths, status
// widening, console output.
#include <cstring>

#include "boot/efi/tests/stub_fixture.h"

namespace efi_test {
namespace {

// Bits 31 and 29 of a narrow status move up to bits 63 and 61, and the low 28 bits stay:
// 0xa0000001 becomes 0xa000000000000001, while 0x0fffffff passes unchanged.
TEST(CallLayer, StatusWidening) {
    struct {
        uint32_t narrow;
        uint64_t wide;
    } cases[] = {
        {0, 0},
        {0x80000005u, 0x8000000000000005ull},
        {0x8000000eu, 0x800000000000000eull},
        {1, 1},
        {0xa0000001u, 0xa000000000000001ull},
        {0x0fffffffu, 0x0fffffffull},
    };
    for (auto& c : cases) EXPECT_EQ(efi_widen_status32(c.narrow), c.wide) << std::hex << c.narrow;
}

class BothWidths : public ::testing::TestWithParam<bool> {};

TEST_P(BothWidths, FillReadsEveryServiceAtItsOffset) {
    config c;
    c.wide = GetParam();
    auto fw = boot_firmware(c);
    efi_call_table t = fw->record;
    // The record is copied while the layer is active, so the checks below read what the fill
    // routine stored for this width.
    with_call_layer(*fw, [&] {
        EXPECT_EQ(active_call_table, &fw->record);
        EXPECT_EQ(firmware_system_table, fw->system_table());
        t = fw->record;
    });
    // Every service is a distinct firmware function; a wrong offset would
    // give a zero, a duplicate or a non-function.
    uint64_t services[] = {t.AllocatePool, t.AllocatePages, t.GetMemoryMap, t.FreePool,
                           t.FreePages,    t.LocateHandle,  t.HandleProtocol, t.ExitBootServices};
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(services[i], 0u) << i;
        // Reading two neighbouring 4-byte slots as one 8-byte pointer would put the second slot
        // into the upper half, so that half must be zero in both widths.
        EXPECT_EQ(services[i] >> 32, 0u) << i;
        for (int j = 0; j < i; ++j) EXPECT_NE(services[i], services[j]) << i << " " << j;
    }
    EXPECT_NE(t.ConOut, 0u);
    // A use of each shows that each reached the right one.
    with_call_layer(*fw, [&] {
        uint64_t p = 0;
        EXPECT_EQ(efi_allocate_pool(24, &p), EFI_SUCCESS);
        EXPECT_EQ(fw->pool.count(p), 1u);
        efi_free_pool(p);
        efi_print("x");
    });
    EXPECT_TRUE(fw->pool.empty());
    EXPECT_EQ(fw->console(), "x");
    EXPECT_EQ(invariants(*fw, "build", 0, nullptr), "");
}

TEST_P(BothWidths, PoolPointerComesBackWhole) {
    // 32-bit firmware writes 4 bytes into a slot full of garbage.
    config c;
    c.wide = GetParam();
    auto fw = boot_firmware(c);
    with_call_layer(*fw, [&] {
        uint64_t p;
        std::memset(&p, efi_sim::stack_garbage, sizeof p);
        ASSERT_EQ(efi_allocate_pool(8, &p), EFI_SUCCESS);
        // If the 4-byte write landed straight in p, the garbage in its upper half would remain and
        // this lookup would find no allocation.
        EXPECT_EQ(fw->pool.count(p), 1u) << std::hex << p;
        efi_free_pool(p);
    });
}

INSTANTIATE_TEST_SUITE_P(Widths, BothWidths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "firmware64" : "firmware32"; });

TEST(CallLayer, BadSignatureMakesNoCall) {
    auto fw = boot_firmware(config{});
    // The signature is the first field of the system table, and only its last byte differs from
    // the real "IBI SYST". Eight bytes are copied, so the string's NUL does not spill into the
    // next field.
    std::memcpy(reinterpret_cast<void*>(uintptr_t(fw->system_table())), "IBI SYSX", 8);
    EXPECT_EQ(run_build(*fw), 0u);
    EXPECT_EQ(run_main(*fw, fw->loader_block()), 0u);
    // Both entry points ran on the same firmware, so this one sum covers them both.
    EXPECT_EQ(fw->calls + fw->output_calls, 0u);
    EXPECT_EQ(fw->record.AllocatePool, 0u);
}

TEST(CallLayer, PrintSendsOneCallPerCharacterAndCarriageReturnBeforeLineFeed) {
    struct {
        const char* text;
        // A line feed costs two calls: "a\nb" goes out as a, CR, LF, b, which makes 4.
        uint64_t calls;
        std::u16string seen;
    } cases[] = {
        {"", 0, u""},
        {"a\nb", 4, u"a\r\nb"},
        {"\n\n", 4, u"\r\n\r\n"},
    };
    for (auto& c : cases) {
        auto fw = boot_firmware(config{});
        with_call_layer(*fw, [&] { efi_print(c.text); });
        EXPECT_EQ(fw->output_calls, c.calls) << c.text;
        EXPECT_EQ(fw->console16, c.seen) << c.text;
    }
}

TEST(CallLayer, PrintUcs2IsOneCall) {
    auto fw = boot_firmware(config{});
    // The unit 0xffe9 must reach the console unchanged, since names are printed in the form in
    // which they were widened.
    static const char16_t text[] = u"b\\\xffe9.img";
    // Starting from a nonzero value means that success has to come from the call itself.
    efi_status s = 1;
    with_call_layer(*fw, [&] { s = efi_print_ucs2(reinterpret_cast<const uint16_t*>(text)); });
    EXPECT_EQ(s, EFI_SUCCESS);
    EXPECT_EQ(fw->output_calls, 1u);
    EXPECT_EQ(fw->console16, std::u16string(text));
}

}  // namespace
}  // namespace efi_test
