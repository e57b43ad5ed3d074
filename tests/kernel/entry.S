/* Test kernel entry: records the machine state exactly as the boot image
   left it, installs its own descriptor table, segments and page tables,
   clears .bss and hands the record to the reporter. Until its own tables are live it writes only to its scratch
   segment: that is file-backed, so the boot image's page tables and stack
   (which may lie where .bss goes) cannot be there. */
#include "arch/x86/clear_bss.h"
#include "arch/x86/load_descriptors.h"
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

	/* What only the head sets up: control registers, EFER, descriptor
	   table registers, and the tables CR3 names. */
	movq	%cr0, %rax
	SAVE(%rax, ENTRY_CR0)
	movq	%cr3, %rax
	SAVE(%rax, ENTRY_CR3)
	movq	%cr4, %rax
	SAVE(%rax, ENTRY_CR4)
	movl	$0xc0000080, %ecx
	rdmsr
	shlq	$32, %rdx
	orq	%rdx, %rax
	SAVE(%rax, ENTRY_EFER)
	sgdt	entry_state_record + ENTRY_GDTR + 6(%rip)
	xorl	%eax, %eax
	str	%ax
	SAVE(%rax, ENTRY_TR)
	xorl	%eax, %eax
	sldt	%ax
	SAVE(%rax, ENTRY_LDTR)
	movabsq	$0x000ffffffffff000, %r8	/* address bits of an entry */
	leaq	entry_state_record(%rip), %r9
	movq	%cr3, %rdx
	andq	%r8, %rdx			/* level-4 table */
	movq	(%rdx), %rax
	movq	%rax, ENTRY_PML4(%r9)
	movq	8(%rdx), %rax
	movq	%rax, ENTRY_PML4 + 8(%r9)
	movq	(%rdx), %rdx
	andq	%r8, %rdx			/* its first pointer table */
	xorl	%ecx, %ecx
2:	movq	(%rdx, %rcx, 8), %rax
	movq	%rax, ENTRY_PDPT(%r9, %rcx, 8)
	incl	%ecx
	cmpl	$5, %ecx
	jb	2b
	movq	(%rdx), %rax
	andq	%r8, %rax			/* first directory */
	movq	(%rax), %rcx
	movq	%rcx, ENTRY_PD(%r9)
	movq	8(%rax), %rcx
	movq	%rcx, ENTRY_PD + 8(%r9)
	movq	24(%rdx), %rax
	andq	%r8, %rax			/* fourth directory, its last entry */
	movq	4088(%rax), %rcx
	movq	%rcx, ENTRY_PD + 16(%r9)

	/* A block above 4 GiB (an EFI hand-over may bring one) is out of reach
	   of our own tables, which map the low 4 GiB: copy it while the tables
	   we were entered with still hold. */
	movq	entry_state_record + ENTRY_RSI(%rip), %rsi
	movq	%rsi, %rax
	shrq	$32, %rax
	jz	3f
	leaq	entry_block_copy(%rip), %rdi
	movl	$512, %ecx
	rep movsq
3:

	/* Our own descriptor table and segments: head_gdt lies in the image
	   at L, which our placement may have overwritten. */
	load_descriptors test_gdt, test_gdt_end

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

	/* Not in scratch, so that a misplaced scratch segment is reported
	   rather than fatal. The accessed bits are set already: the processor
	   never writes the table, and the checksum of .data holds. */
	.section .data
	.balign 8
test_gdt:
	.quad	0
	.quad	0x00af9b000000ffff		/* 0x08: 64-bit code */
	.quad	0x00cf93000000ffff		/* 0x10: flat data */
test_gdt_end:

	.section .scratch, "aw"
	.balign 16
	.globl entry_state_record
entry_state_record:
	.zero	ENTRY_STATE_SIZE
	.balign 16
	.globl entry_block_copy
entry_block_copy:
	.zero	4096
	.balign 16
	.zero	0x4000
scratch_stack_top:

	.section .note.GNU-stack, "", @progbits
