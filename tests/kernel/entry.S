/* Test kernel entry: records the machine state exactly as the boot image
   left it, installs its own page tables, clears .bss and hands the record to
   the reporter. Until its own tables are live it writes only to its scratch
   segment: that is file-backed, so the boot image's page tables and stack
   (which may lie where .bss goes) cannot be there. */
#include "arch/x86/clear_bss.h"
#include "tests/kernel/entry_state.h"

#define SAVE(reg, field) movq reg, entry_state_record + field(%rip)

	.section .head.text, "ax"
	.code64
	.globl startup_64
	.type startup_64, @function
startup_64:
	/* Only moves until the flags are saved: they must not change them. */
	SAVE(%rax, ENTRY_RAX)
	SAVE(%rbx, ENTRY_RBX)
	SAVE(%rbp, ENTRY_RBP)
	SAVE(%rsi, ENTRY_RSI)
	SAVE(%rsp, ENTRY_RSP)
	leaq	scratch_stack_top(%rip), %rsp
	pushfq
	popq	%rax
	SAVE(%rax, ENTRY_RFLAGS)
	cli
	cld
	movw	%cs, %ax
	movzwq	%ax, %rax
	SAVE(%rax, ENTRY_CS)
	movw	%ds, %ax
	movzwq	%ax, %rax
	SAVE(%rax, ENTRY_DS)
	movw	%es, %ax
	movzwq	%ax, %rax
	SAVE(%rax, ENTRY_ES)
	movw	%ss, %ax
	movzwq	%ax, %rax
	SAVE(%rax, ENTRY_SS)
	movw	%fs, %ax
	movzwq	%ax, %rax
	SAVE(%rax, ENTRY_FS)
	movw	%gs, %ax
	movzwq	%ax, %rax
	SAVE(%rax, ENTRY_GS)
	leaq	startup_64(%rip), %rbx
	SAVE(%rbx, ENTRY_RUN_ADDRESS)

	/* Did anything non-zero lie in .bss before we cleared it? (The boot
	   image leaves memory past a segment's file size as it was.) */
	leaq	__bss_start(%rip), %rdi
	leaq	__bss_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax			/* also sets ZF for an empty range */
	repe scasq
	setnz	%al
	movzbq	%al, %rax
	SAVE(%rax, ENTRY_BSS_DIRTY)

	movq	%rbx, %rdi
	leaq	_end(%rip), %rsi
	call	build_early_page_tables
	movq	%rax, %cr3

	clear_bss

	leaq	entry_state_record(%rip), %rdi
	call	report_main
1:	hlt
	jmp	1b
	.size startup_64, . - startup_64

	.section .scratch, "aw"
	.balign 16
	.globl entry_state_record
entry_state_record:
	.zero	ENTRY_STATE_SIZE
	.balign 16
	.zero	0x4000
scratch_stack_top:

	.section .note.GNU-stack, "", @progbits
