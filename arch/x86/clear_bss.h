/*
 * Clears the kernel's zero-initialised data (8-byte aligned, from __bss_start
 * to __bss_end): the boot image leaves memory past a segment's file size as
 * it found it. Clobbers RAX, RCX and RDI.
 */
.macro clear_bss
	leaq	__bss_start(%rip), %rdi
	leaq	__bss_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
.endm
