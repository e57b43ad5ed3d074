/*
 * relocated_tail: runs in the moved copy at T (linked after the packed
 * kernel, so inflation never reaches it). RSI = boot_params, RBX = T,
 * RBP = O, RSP = T + top of the boot stack with nothing on it.
 */
#include "kernel_constants.h"

    .section .text.relocated_tail, "ax", @progbits
    .code64
    .globl relocated_tail
    .type relocated_tail, @function
relocated_tail:
    /* Heap, boot stack and decompressor variables start out zero. */
    leaq _bss_start(%rip), %rdi
    leaq _bss_end(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq

    /* The GOT holds link-time addresses (offsets from 0): make them run-time. */
    leaq _got_start(%rip), %rdx
    leaq _got_end(%rip), %rcx
1:  cmpq %rcx, %rdx
    jae 2f
    addq %rbx, (%rdx)
    addq $8, %rdx
    jmp 1b
2:
    pushq %rsi
    subq $8, %rsp                           /* call with RSP 16-aligned */
    movq %rsi, %rdi
    leaq boot_heap(%rip), %rsi
    leaq packed_kernel(%rip), %rdx
    movl $KERNEL_PACKED_LENGTH, %ecx
    movq %rbp, %r8
    call decompress_kernel
    addq $8, %rsp
    popq %rsi
    jmp *%rax
    .size relocated_tail, . - relocated_tail
