/*
 * bios_call and bios_regs_init (see bios_call.h). Both lie in the first
 * setup sector: the missing-signature message goes through them.
 *
 * The record's layout is the order in which POPAL loads and PUSHAL stores
 * the general registers, followed by GS, FS, ES, DS and EFLAGS.
 */
	.code16
	.section .setup.first, "ax"

#define RECORD 44
/* Saved by bios_call: EFLAGS, FS, GS and the eight general registers. */
#define SAVED (4 + 2 + 2 + 32)

	.globl bios_call
	.type bios_call, @function
bios_call:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal
	/* The INT's vector byte is rewritten only when it changes; the jump
	   makes the processor fetch the new byte. */
	movb	SAVED+4(%esp), %al
	cmpb	%al, bios_call_vector
	je	1f
	movb	%al, bios_call_vector
	jmp	1f
1:	subl	$RECORD, %esp
	movw	RECORD+SAVED+8(%esp), %si	/* input record */
	movw	%sp, %di
	movw	$RECORD/4, %cx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl
	.byte	0xcd			/* int $vector */
bios_call_vector:
	.byte	0
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp
	pushw	%cs
	popw	%ds
	pushw	%cs
	popw	%es
	/* The output record, or null: an offset in the setup segment, and
	   offset 0 is the boot sector, never a record. */
	movw	RECORD+SAVED+12(%esp), %di
	testw	%di, %di
	jz	2f
	movw	%sp, %si
	movw	$RECORD/4, %cx
	rep movsl
2:	addl	$RECORD, %esp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size bios_call, . - bios_call

	.globl bios_regs_init
	.type bios_regs_init, @function
bios_regs_init:
	pushal
	movl	36(%esp), %edi
	xorl	%eax, %eax
	movw	$RECORD/4, %cx
	rep stosl			/* DI ends just past the record */
	incb	40-RECORD(%di)		/* carry preset */
	movw	%ds, 38-RECORD(%di)
	movw	%ds, 36-RECORD(%di)
	movw	%fs, 34-RECORD(%di)
	movw	%gs, 32-RECORD(%di)
	popal
	retl
	.size bios_regs_init, . - bios_regs_init

	.section .note.GNU-stack, "", @progbits
