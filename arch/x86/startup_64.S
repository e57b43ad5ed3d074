/* The kernel's 64-bit entry. Entered at whatever 2 MiB-aligned address the
   boot image placed us, under the starter's identity map, with RSI = boot
   parameters and nothing else promised: no stack, no segments. Everything
   here is RIP-relative, so the code runs unchanged at any load offset. */
#include "arch/x86/clear_bss.h"
#include "arch/x86/load_descriptors.h"

	.section .head.text, "ax"
	.code64
	.globl startup_64
	.type startup_64, @function
startup_64:
	cli
	cld
	/* Our load offset must keep 2 MiB pages usable and stay below 2^46. */
	leaq	startup_64(%rip), %rbx
	testq	$0x1fffff, %rbx
	jnz	.Lhalt
	movq	%rbx, %rax
	shrq	$46, %rax
	jnz	.Lhalt

	movq	%rsi, %r15			/* boot_params, kept across the C++ calls */

	/* Until our own page tables are in use, write nothing but file-backed
	   data: the boot image's page tables and stack may lie where our .bss
	   goes, never where our segments' file contents went. */
	leaq	early_stack_top(%rip), %rsp

	/* Page tables covering the low 4 GiB and our own extent. */
	movq	%rbx, %rdi
	leaq	_end(%rip), %rsi
	call	build_early_page_tables
	movq	%rax, %cr3

	/* Our own descriptor table and segments. */
	load_descriptors early_gdt, early_gdt_end
	clear_bss

	movq	%r15, %rdi
	call	kernel_main
.Lhalt:
	hlt
	jmp	.Lhalt
	.size startup_64, . - startup_64

	/* In .data: loading a selector sets the descriptor's accessed bit. */
	.section .data
	.balign 8
early_gdt:
	.quad	0				/* null */
	.quad	0x00af9a000000ffff		/* 0x08: 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x10: flat data */
early_gdt_end:

	.section .data.early_stack, "aw"
	.balign 16
	.globl early_stack_top
early_stack:
	.zero	0x4000
early_stack_top:

	.section .note.GNU-stack, "", @progbits
