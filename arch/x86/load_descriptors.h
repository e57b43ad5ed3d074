/*
 * Loads a descriptor table of the kernel's own (code at 0x08, data at 0x10)
 * and reloads every segment register from it. The pseudo-descriptor is built
 * on the stack because the table's base is a run-time address. Clobbers RAX.
 */
.macro load_descriptors table, table_end
	leaq	\table(%rip), %rax
	subq	$16, %rsp
	movw	$(\table_end - \table - 1), (%rsp)
	movq	%rax, 2(%rsp)
	lgdt	(%rsp)
	addq	$16, %rsp
	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	xorl	%eax, %eax
	movl	%eax, %fs
	movl	%eax, %gs
	leaq	.Lreloaded_cs\@(%rip), %rax
	pushq	$0x08
	pushq	%rax
	lretq
.Lreloaded_cs\@:
.endm
