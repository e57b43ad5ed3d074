/* Multiboot header, the loader's entry, and the two ways it enters the boot
   image: 32-bit protected mode with paging off, or 64-bit mode under an
   identity map of 0-4 GiB. */

#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0

	.section .multiboot, "a"
	.balign 4
	.long	MULTIBOOT_MAGIC
	.long	MULTIBOOT_FLAGS
	.long	-(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	.text
	.code32
	.globl loader_entry
loader_entry:
	cli
	cld
	movl	$loader_stack_top, %esp
	pushl	%ebx			/* multiboot information */
	pushl	%eax			/* multiboot magic */
	call	loader_main
1:	hlt
	jmp	1b

/* Our descriptors: 0x08 flat data, 0x10 flat 32-bit code, 0x18 whatever
   the scenario asks (flat data, or code so that loading it as data faults),
   0x20 64-bit code, then two that start32 must not keep: 0x28 read-only
   data, 0x30 writable data of 64 KiB only. Both have a base of 4 KiB as
   well (where the loader keeps a copy of the block): QEMU's emulation
   enforces neither limits nor write protection on data accesses, but it
   does add the base. */
load_own_gdt:
	lgdt	loader_gdt_pointer
	ljmp	$0x10, $1f
1:	movl	$0x08, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	ret

/* void enter_start32(uint32_t entry, uint32_t block, uint32_t hostile):
   hostile non-zero enters with DS, ES, FS and GS read-only and SS 64 KiB
   long, all based 4 KiB up: a head that does not reload them reads the
   wrong block and stacks in the wrong place (emulators do not fault on the
   limits, so the base is what gives it away). */
	.globl enter_start32
enter_start32:
	movl	4(%esp), %edi
	movl	8(%esp), %esi
	movl	12(%esp), %edx
	call	load_own_gdt
	testl	%edx, %edx
	jz	1f
	movl	$0x28, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	$0x30, %eax
	movl	%eax, %ss		/* no stack from here on */
1:	/* CR0 as a careful 32-bit loader may leave it: WP, NE and MP set too.
	   start32 must load exactly PG and PE, not add PG to these. */
	movl	%cr0, %eax
	orl	$0x00010022, %eax
	movl	%eax, %cr0
	xorl	%eax, %eax
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	jmp	*%edi

/* void enter_start64(const start64_request *r, uint32_t block, uint32_t top_table) */
	.globl enter_start64
enter_start64:
	movl	4(%esp), %edi
	movl	8(%esp), %esi
	movl	12(%esp), %edx
	call	load_own_gdt
	movl	%cr4, %eax
	orl	$0x20, %eax		/* PAE */
	movl	%eax, %cr4
	movl	%edx, %cr3
	movl	$0xc0000080, %ecx	/* EFER */
	rdmsr
	orl	$0x100, %eax		/* LME */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax	/* PG | PE */
	movl	%eax, %cr0
	ljmp	$0x20, $2f
	.code64
2:	movl	%esi, %r9d		/* block; the upper halves are undefined here */
	movl	%edi, %r8d		/* request */
	movl	20(%r8), %ecx		/* copy_length */
	testl	%ecx, %ecx
	jz	3f
	movq	8(%r8), %rdi		/* copy_to, above 4 GiB */
	movl	16(%r8), %esi		/* copy_from */
	cld
	rep movsb
3:	movq	%r9, %rsi
	movq	(%r8), %rdi		/* entry */
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	movl	24(%r8), %eax		/* idt_pointer */
	testl	%eax, %eax
	jz	4f
	/* Take the ticks that are pending or due now, then enter right after
	   one: the next comes a millisecond later, when the head must long
	   have turned interrupts off. */
	movl	%esp, %esp
	lidt	(%rax)
	movl	$interrupt_state, %ecx	/* 32-bit ELF: no absolute 64-bit operands */
	sti
8:	cmpl	$2, (%rcx)		/* ticks seen */
	jb	8b
	movl	$1, 4(%rcx)		/* armed */
	xorl	%eax, %eax
	xorl	%ecx, %ecx
	jmp	*%rdi
4:	xorl	%eax, %eax
	jmp	*%rdi

/* Every vector of the IDT that enter_start64 may load. Before the entry a
   timer tick is acknowledged; after it, any interrupt reports and fails. */
	.globl loader_interrupt
loader_interrupt:
	pushq	%rax
	pushq	%rcx
	movl	$interrupt_state, %ecx
	cmpl	$0, 4(%rcx)
	jne	9f
	movb	$0x20, %al		/* end of interrupt, master controller */
	outb	%al, $0x20
	incl	(%rcx)
	popq	%rcx
	popq	%rax
	iretq
9:	movl	$interrupt_message, %esi
	movw	$0x3f8, %dx
5:	lodsb
	testb	%al, %al
	jz	6f
	outb	%al, %dx
	jmp	5b
6:	movb	$0x20, %al
	outb	%al, $0xf4
7:	hlt
	jmp	7b
	.code32

	.data
	.balign 4
interrupt_state:
	.long	0			/* ticks seen before the entry */
	.long	0			/* armed: the image has been entered */

	.section .rodata
interrupt_message:
	.asciz	"\nloader: error: interrupt taken after the entry\n"
	.text

	.data
	.balign 8
	.globl loader_gdt
loader_gdt:
	.quad	0
	.quad	0x00cf92000000ffff	/* 0x08 */
	.quad	0x00cf9a000000ffff	/* 0x10 */
	.quad	0x00cf92000000ffff	/* 0x18, set per scenario */
	.quad	0x00af9a000000ffff	/* 0x20 */
	.quad	0x00cf90001000ffff	/* 0x28: read-only data, 4 GiB limit */
	.quad	0x004092001000ffff	/* 0x30: 64 KiB byte-granular data */
loader_gdt_end:
loader_gdt_pointer:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.bss
	.balign 16
	.skip	0x4000
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
