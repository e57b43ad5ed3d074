/*
 * The 16-bit setup's entry, reached through setup_jump at 0x200 with DS =
 * the setup segment. Everything the missing-signature path runs lies in the
 * first setup sector (see setup.ld), so that a loader that loaded too few
 * sectors still gets the message.
 */
	.code16
	.section .setup.entry, "ax"
	.globl setup_entry, setup_start
setup_entry:
setup_start:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* Stack top T: the loader's SP when SS = DS; otherwise 0x200 above E
	   or above heap_end_offset (load_flags bit 7), 0 on a carry. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$_setup_image_end, %dx
	testb	$0x80, 0x211
	jz	1f
	movw	0x224, %dx
1:	addw	$0x200, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss		/* SS then ESP: no interrupt between them */
	movzwl	%dx, %esp
	sti

	/* Code and data on one segment base from here on. */
	pushw	%ds
	pushw	$4f
	lretw
4:
	/* The zero-initialised data are not cleared yet: a stale port there
	   must not send the message below to the serial line. */
	xorl	%ecx, %ecx
	movl	%ecx, _ZN7bootlib16serial_port_baseE
	cmpl	$0x5a5aaa55, setup_signature
	je	signature_found
	movl	$no_signature_message, %eax	/* setup_puts takes it in EAX */
	calll	setup_puts
	jmp	setup_halt

	/* The rest need not lie in the first sector. */
	.text
signature_found:
	movw	$_setup_bss_start, %di
	movw	$_setup_image_end, %cx
	subw	%di, %cx
	addw	$3, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl
	calll	setup_main
	jmp	setup_halt

	.section .setup.first, "ax"
	.globl setup_halt
	.type setup_halt, @function
setup_halt:
1:	hlt
	jmp	1b
	.size setup_halt, . - setup_halt

no_signature_message:
	.asciz	"\007No setup signature found...\n"	/* bell first */
	.size no_signature_message, . - no_signature_message

	/* The heap is empty until the main sequence sets its end. */
	.data
	.balign 4
	.globl setup_heap_position, setup_heap_end
setup_heap_position:
	.long	_setup_image_end
setup_heap_end:
	.long	_setup_image_end

	.section .note.GNU-stack, "", @progbits
