/*
 * Calls from the stub's 64-bit code (System V convention) into the firmware:
 *   efi_call             64-bit firmware, UEFI x64 convention
 *   efi_mixed_mode_call  32-bit firmware, reached by leaving long mode for
 *                        the call, UEFI IA-32 convention (stack arguments)
 * Both take the firmware function first, then its arguments:
 *   uint64_t routine(uint64_t fn, a1, a2, a3, a4, a5, a6)
 * and return the status in its 64-bit form.
 *
 * The data of the mixed-mode call lives here too. The 32-bit firmware loads
 * the image below 4 GiB, so every address of it fits in 32 bits.
 */
#include "boot/head/long_mode.h"

#define CR0_PG          0x80000000
#define SEL_CODE        0x10    /* 64-bit code in our tables, 32-bit in the firmware's */
#define SEL_DATA        0x18

/* CR0 of the 64-bit call. The host test of efi_call runs in user mode,
   where control registers fault, and gives them a word in memory instead. */
#ifdef EFI_CALL_HOST_TEST
#define READ_CR0(reg)   movq efi_call_test_cr0(%rip), reg
#define WRITE_CR0(reg)  movq reg, efi_call_test_cr0(%rip)
#define CLEAR_TS        andq $~8, efi_call_test_cr0(%rip)
#else
#define READ_CR0(reg)   movq %cr0, reg
#define WRITE_CR0(reg)  movq reg, %cr0
#define CLEAR_TS        clts
#endif

/* Data of the mixed-mode call, as offsets from mixed_mode_data: 32-bit code
   has no instruction-pointer-relative addressing. */
#define MM_FIRMWARE_GDTR    0x00    /* 10 bytes: limit, base (32-bit store) */
#define MM_CALLER_GDTR      0x10    /* 10 bytes */
#define MM_SAVED_RSP        0x20
#define MM_FUNCTION         0x28
#define MM_TRAMPOLINE       0x2c
#define MM_FIRMWARE_CR0     0x30
#define MM_FIRMWARE_CR3     0x34
#define MM_FIRMWARE_CR4     0x38
#define MM_CALLER_CR0       0x3c
#define MM_CALLER_CR3       0x40
#define MM_CALLER_CR4       0x44
#define MM_GDT              0x48

    .text
    .code64

/*
 * efi_call: RDI = function, RSI, RDX, RCX, R8, R9 = arguments 1-5, the sixth
 * at 8(%rsp). The firmware gets RCX, RDX, R8, R9, then 32 bytes of shadow
 * space and arguments 5 and 6 on a 16-byte aligned stack.
 *
 * Save area below the aligned frame: XMM0-XMM5 (the firmware keeps XMM6-15
 * under its convention), CR0, and RBP holds the caller's stack pointer.
 */
    .globl efi_call
    .hidden efi_call
    .type efi_call, @function
efi_call:
    pushq %rbp
    movq %rsp, %rbp                 /* argument 6 at 16(%rbp) */
    subq $112, %rsp
    andq $-16, %rsp
    READ_CR0(%rax)
    movq %rax, 96(%rsp)
    CLEAR_TS                        /* the firmware may use x87 and SSE */
xmm_save_start_efi_call:
    movdqa %xmm0, 0(%rsp)
    movdqa %xmm1, 16(%rsp)
    movdqa %xmm2, 32(%rsp)
    movdqa %xmm3, 48(%rsp)
    movdqa %xmm4, 64(%rsp)
    movdqa %xmm5, 80(%rsp)
xmm_save_end_efi_call:
    movq 16(%rbp), %rax
    subq $48, %rsp
    movq %r9, 32(%rsp)              /* argument 5 */
    movq %rax, 40(%rsp)             /* argument 6 */
    movq %r8, %r9
    movq %rcx, %r8
    movq %rsi, %rcx                 /* RDX already holds argument 2 */
    call *%rdi
    addq $48, %rsp
xmm_restore_start_efi_call:
    movdqa 0(%rsp), %xmm0
    movdqa 16(%rsp), %xmm1
    movdqa 32(%rsp), %xmm2
    movdqa 48(%rsp), %xmm3
    movdqa 64(%rsp), %xmm4
    movdqa 80(%rsp), %xmm5
xmm_restore_end_efi_call:
    movq 96(%rsp), %rdx
    WRITE_CR0(%rdx)                 /* TS back, and any change the firmware made undone */
    movq %rbp, %rsp
    popq %rbp
    ret
    .size efi_call, . - efi_call

/*
 * efi_mixed_mode_call: RDI = function, RSI, RDX, RCX, R8, R9 = arguments 1-5
 * (a sixth is not passed). Runs with the image below 4 GiB and our stack below
 * 4 GiB (the 32-bit path runs on the image's boot stack).
 *
 * The firmware runs with paging on, so for the call it gets back the paging
 * state (CR0, CR3, CR4) it last had, and may change its page tables through
 * CR3; we keep whatever it left for the next call. Leaving long mode makes the
 * upper halves of all registers and R8-R15 undefined, so everything the caller
 * keeps is saved on the stack or in memory.
 */
    .globl efi_mixed_mode_call
    .hidden efi_mixed_mode_call
    .type efi_mixed_mode_call, @function
efi_mixed_mode_call:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movl %ds, %eax
    pushq %rax
    movl %es, %eax
    pushq %rax
    movl %ss, %eax
    pushq %rax

    leaq mixed_mode_data(%rip), %rbx        /* EBX: the data, in both modes */
    movq %rsp, MM_SAVED_RSP(%rbx)
    sgdt MM_CALLER_GDTR(%rbx)
    movq %cr0, %rax
    movl %eax, MM_CALLER_CR0(%rbx)
    movq %cr3, %rax
    movl %eax, MM_CALLER_CR3(%rbx)
    movq %cr4, %rax
    movl %eax, MM_CALLER_CR4(%rbx)
    movl %edi, MM_FUNCTION(%rbx)
    leaq mixed_mode_return64(%rip), %rax
    movl %eax, MM_TRAMPOLINE(%rbx)
    leaq mixed_mode_gdt(%rip), %rax
    movl %eax, mixed_mode_gdt + 2(%rip)      /* slot 0: the table's own register image */

    /* Five 4-byte argument slots, the unused rest of 32 bytes zero, on a
       16-byte aligned stack. */
    andq $-16, %rsp
    subq $32, %rsp
    movl %esi, 0(%rsp)
    movl %edx, 4(%rsp)
    movl %ecx, 8(%rsp)
    movl %r8d, 12(%rsp)
    movl %r9d, 16(%rsp)
    movl $0, 20(%rsp)
    movq $0, 24(%rsp)

    lgdt MM_FIRMWARE_GDTR(%rbx)
    leaq mixed_mode_enter32(%rip), %rax
    pushq $SEL_CODE
    pushq %rax
    lretq                                   /* compatibility mode, firmware's code */

    .code32
code32_start_mixed_mode:
mixed_mode_enter32:
    movl $SEL_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss

    /* Out of long mode: paging off, then EFER.LME off. */
    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    movl $MSR_EFER, %ecx
    rdmsr
    btrl $EFER_LME_BIT, %eax
    wrmsr

    /* The firmware's own paging, PAE first so that CR3 means its tables. */
    movl MM_FIRMWARE_CR4(%ebx), %eax
    movl %eax, %cr4
    movl MM_FIRMWARE_CR3(%ebx), %eax
    movl %eax, %cr3
    movl MM_FIRMWARE_CR0(%ebx), %eax
    movl %eax, %cr0

    call *MM_FUNCTION(%ebx)                 /* EBX, ESI, EDI, EBP survive (cdecl) */
    cli
    movl %eax, %edi                         /* the 32-bit status */

    /* What the firmware runs under now, for the next call. */
    movl %cr4, %eax
    movl %eax, MM_FIRMWARE_CR4(%ebx)
    movl %cr3, %eax
    movl %eax, MM_FIRMWARE_CR3(%ebx)
    movl %cr0, %eax
    movl %eax, MM_FIRMWARE_CR0(%ebx)

    andl $~CR0_PG, %eax
    movl %eax, %cr0                         /* paging off (identity, so we go on) */

    lgdt MM_GDT(%ebx)
    movl MM_CALLER_CR4(%ebx), %eax
    movl %eax, %cr4
    movl MM_CALLER_CR3(%ebx), %eax
    movl %eax, %cr3
    enable_long_mode_efer

    pushl $SEL_CODE
    pushl MM_TRAMPOLINE(%ebx)
    movl MM_CALLER_CR0(%ebx), %eax
    movl %eax, %cr0                         /* long mode again, still 32-bit code */
    lret
code32_end_mixed_mode:

    .code64
mixed_mode_return64:
    movl %ebx, %ebx                         /* upper halves are undefined now */
    movl %edi, %edi
    lgdt MM_CALLER_GDTR(%rbx)
    movq MM_SAVED_RSP(%rbx), %rsp
    popq %rax
    movl %eax, %ss
    popq %rax
    movl %eax, %es
    popq %rax
    movl %eax, %ds
    popq %r15
    popq %r14
    popq %r13
    popq %r12

    /* Widen the status: bits 28-31 become bits 60-63, the rest stays. */
    movl %edi, %eax
    andl $0x0fffffff, %eax
    andl $0xf0000000, %edi
    shlq $32, %rdi
    orq %rdi, %rax

    popq %rbx
    popq %rbp
    ret
    .size efi_mixed_mode_call, . - efi_mixed_mode_call

/* Data of the mixed-mode call. */

    .section .data.efi_call, "aw", @progbits
    .balign 16
    .globl mixed_mode_data
    .hidden mixed_mode_data
mixed_mode_data:
    .globl firmware_gdtr
    .hidden firmware_gdtr
firmware_gdtr = mixed_mode_data + MM_FIRMWARE_GDTR
    .globl caller_gdtr
    .hidden caller_gdtr
caller_gdtr = mixed_mode_data + MM_CALLER_GDTR
    .globl mixed_mode_resume
    .hidden mixed_mode_resume
mixed_mode_resume = mixed_mode_data + MM_TRAMPOLINE
    /* The firmware's CR0, CR3, CR4, recorded by the 32-bit hand-over entry. */
    .globl firmware_paging_state
    .hidden firmware_paging_state
firmware_paging_state = mixed_mode_data + MM_FIRMWARE_CR0
    .skip MM_GDT

    /* Same layout as the head's table, so 0x10 and 0x18 mean the same. */
    .globl mixed_mode_gdt
    .hidden mixed_mode_gdt
mixed_mode_gdt:
    boot_gdt_entries
    .size mixed_mode_gdt, . - mixed_mode_gdt

    /* The record the entry chose: argument of efi_build_boot_params and efi_main. */
    .balign 8
    .globl entry_call_table
    .hidden entry_call_table
entry_call_table:
    .quad 0

    .section .note.GNU-stack, "", @progbits
