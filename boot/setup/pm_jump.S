/*
 * The real-mode hook call and the jump into 32-bit protected mode.
 */
	.code16
	.text

/* void real_mode_hook_call(uint32_t far_address): the loader's routine may
   change any register; the setup's segments, stack and a clear direction
   flag are put back before C++ runs again. */
	.globl real_mode_hook_call
	.type real_mode_hook_call, @function
real_mode_hook_call:
	pushal
	movl	36(%esp), %eax
	movl	%eax, hook_target
	movl	%esp, hook_saved_esp
	lcallw	*hook_target
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movl	hook_saved_esp, %esp
	cld
	popal
	retl
	.size real_mode_hook_call, . - real_mode_hook_call

/* void pm_jump32(uint32_t entry, uint32_t params) */
	.globl pm_jump32
	.type pm_jump32, @function
pm_jump32:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	/* The far jump's offset becomes the linear address of pm32_landing. */
	addl	%ebx, pm_jump_offset
	jmp	1f
1:	movw	$0x18, %cx
	movw	$0x20, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea		/* ljmpl $0x10, $pm32_landing */
pm_jump_offset:
	.long	pm32_landing
	.word	0x10
	.size pm_jump32, . - pm_jump32

	.code32
	.type pm32_landing, @function
pm32_landing:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmp	*%eax
	.size pm32_landing, . - pm32_landing

	.bss
	.balign 4
hook_target:
	.long	0
hook_saved_esp:
	.long	0

	.section .note.GNU-stack, "", @progbits
