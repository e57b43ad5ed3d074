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
	   or above heap_end_offset (load_flags bit 7), 0xFFFC on a carry. The
	   stack needs 0x200 bytes below T (check_setup.py), so a top below
	   E + 0x200 would put it over the setup's own code and data: such a
	   loader gets the stack above E, as one without a heap end does. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	1f
	testb	$0x80, 0x211
	jz	3f
	movw	0x224, %dx
	addw	$0x200, %dx
	jc	2f
1:	andw	$~3, %dx
	jnz	4f
2:	movw	$0xfffc, %dx
4:	cmpw	$_setup_memory_end, %dx
	jae	5f
3:	movw	$_setup_memory_end, %dx
5:	movw	%ax, %ss		/* SS then ESP: no interrupt between them */
	movzwl	%dx, %esp
	sti

	/* Code and data on one segment base from here on. */
	pushw	%ds
	pushw	$6f
	lretw
6:
	/* The zero-initialised data are not cleared yet: a stale port there
	   must not send the message below to the serial line. */
	xorl	%eax, %eax
	movl	%eax, _ZN7bootlib16serial_port_baseE
	cmpl	$0x5a5aaa55, setup_signature
	je	signature_found
	movw	$no_signature_message, %ax	/* setup_puts takes EAX; its top half is 0 */
	calll	setup_puts
	/* On into the halt. */
	.globl setup_halt
	.type setup_halt, @function
setup_halt:
7:	hlt
	jmp	7b
	.size setup_halt, . - setup_halt

no_signature_message:
	.asciz	"\007No setup signature found...\n"	/* bell first */
	.size no_signature_message, . - no_signature_message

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

	/* The heap is empty until the main sequence sets its end. */
	.data
	.balign 4
	.globl setup_heap_position, setup_heap_end
setup_heap_position:
	.long	_setup_image_end
setup_heap_end:
	.long	_setup_image_end

	.section .note.GNU-stack, "", @progbits
