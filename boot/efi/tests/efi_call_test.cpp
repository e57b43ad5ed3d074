// efi_call, the routine through which the stub reaches 64-bit firmware, run
// on the host against a probe written in the firmware's convention: the
// arguments arrive in RCX, RDX, R8, R9 and the fifth and sixth stack slots
// above 32 bytes of shadow space, the stack is 16-byte aligned whatever the
// caller's alignment, CR0.TS is clear during the call, and XMM0-XMM5 and CR0
// come back as they were. CR0 is a word in memory here (EFI_CALL_HOST_TEST).
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

extern "C" {
uint64_t efi_call_test_cr0;

struct probe_record {
    uint64_t rcx, rdx, r8, r9, slot5, slot6, rsp, cr0;
};
probe_record probe_seen;

struct call_frame {
    uint64_t function;
    uint64_t args[6];
    uint64_t misalign;  // 0: caller's stack 16-byte aligned at its call; 8: only 8-byte aligned
    uint64_t result;
    uint8_t xmm_in[96];
    uint8_t xmm_out[96];
};
static_assert(offsetof(call_frame, misalign) == 56 && offsetof(call_frame, xmm_in) == 72 &&
                  offsetof(call_frame, xmm_out) == 168,
              "the assembly below uses these offsets");

void run_efi_call(call_frame* frame);
void firmware_probe();
}

// The probe: a firmware function under the UEFI x64 convention. It records
// what it was given, writes its shadow space, clobbers XMM0-XMM5 and CR0 as
// it may, and returns a 64-bit error status.
asm(R"(
    .text
    .globl firmware_probe
firmware_probe:
    movq %rcx, probe_seen + 0(%rip)
    movq %rdx, probe_seen + 8(%rip)
    movq %r8, probe_seen + 16(%rip)
    movq %r9, probe_seen + 24(%rip)
    movq 40(%rsp), %rax
    movq %rax, probe_seen + 32(%rip)
    movq 48(%rsp), %rax
    movq %rax, probe_seen + 40(%rip)
    movq %rsp, probe_seen + 48(%rip)
    movq efi_call_test_cr0(%rip), %rax
    movq %rax, probe_seen + 56(%rip)
    movq $-1, 8(%rsp)
    movq $-1, 16(%rsp)
    movq $-1, 24(%rsp)
    movq $-1, 32(%rsp)
    pcmpeqd %xmm0, %xmm0
    pcmpeqd %xmm1, %xmm1
    pcmpeqd %xmm2, %xmm2
    pcmpeqd %xmm3, %xmm3
    pcmpeqd %xmm4, %xmm4
    pcmpeqd %xmm5, %xmm5
    movq $0x11, efi_call_test_cr0(%rip)
    movabsq $0x8000000000000005, %rax
    ret

    .globl run_efi_call
run_efi_call:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rbx
    pushq %r12
    movq %rdi, %rbx
    movdqu 72(%rbx), %xmm0
    movdqu 88(%rbx), %xmm1
    movdqu 104(%rbx), %xmm2
    movdqu 120(%rbx), %xmm3
    movdqu 136(%rbx), %xmm4
    movdqu 152(%rbx), %xmm5
    andq $-16, %rsp
    subq $16, %rsp
    subq 56(%rbx), %rsp
    movq 48(%rbx), %rax
    movq %rax, (%rsp)
    movq 0(%rbx), %rdi
    movq 8(%rbx), %rsi
    movq 16(%rbx), %rdx
    movq 24(%rbx), %rcx
    movq 32(%rbx), %r8
    movq 40(%rbx), %r9
    call efi_call
    movq %rax, 64(%rbx)
    movdqu %xmm0, 168(%rbx)
    movdqu %xmm1, 184(%rbx)
    movdqu %xmm2, 200(%rbx)
    movdqu %xmm3, 216(%rbx)
    movdqu %xmm4, 232(%rbx)
    movdqu %xmm5, 248(%rbx)
    leaq -16(%rbp), %rsp
    popq %r12
    popq %rbx
    popq %rbp
    ret
)");

namespace {

constexpr uint64_t cr0_with_ts = 0x80050033 | 0x8;

TEST(EfiCall, ArgumentsStackXmmAndCr0ForEitherCallerAlignment) {
    for (uint64_t misalign : {0u, 8u}) {
        SCOPED_TRACE(misalign);
        call_frame f{};
        f.function = reinterpret_cast<uint64_t>(&firmware_probe);
        for (int i = 0; i < 6; ++i) f.args[i] = 0x1111111111111111ull * uint64_t(i + 1) + 0xa0;
        f.misalign = misalign;
        for (int i = 0; i < 96; ++i) f.xmm_in[i] = uint8_t(i * 3 + 1);
        efi_call_test_cr0 = cr0_with_ts;
        probe_seen = {};

        run_efi_call(&f);

        EXPECT_EQ(probe_seen.rcx, f.args[0]);
        EXPECT_EQ(probe_seen.rdx, f.args[1]);
        EXPECT_EQ(probe_seen.r8, f.args[2]);
        EXPECT_EQ(probe_seen.r9, f.args[3]);
        EXPECT_EQ(probe_seen.slot5, f.args[4]);
        EXPECT_EQ(probe_seen.slot6, f.args[5]);
        // 16-byte aligned at the call: the return address makes it 8 mod 16.
        EXPECT_EQ(probe_seen.rsp % 16, 8u);
        EXPECT_EQ(probe_seen.cr0, cr0_with_ts & ~uint64_t(8)) << "CR0.TS clear during the call";
        EXPECT_EQ(f.result, 0x8000000000000005ull) << "the status unchanged";
        EXPECT_EQ(efi_call_test_cr0, cr0_with_ts) << "CR0 as before the call";
        EXPECT_EQ(memcmp(f.xmm_in, f.xmm_out, sizeof f.xmm_in), 0) << "XMM0-XMM5 as before the call";
    }
}

}  // namespace
