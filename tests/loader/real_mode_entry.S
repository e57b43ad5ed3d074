/* The test loader's real-mode way into the image, as a BIOS loader would
   start it: back to real mode through a trampoline copied below 1 MiB, then
   a jump to the setup's entry with the segments the scenario asks for. Also
   the loader's own hook routine, and the probe that entry32_address points
   at: it records the machine as the setup left it and goes on to start32. */

#define TRAMPOLINE 0x8000
/* Parameters the loader leaves below the trampoline (see real_mode.cpp). */
#define P_SEGMENT 0x7e00
#define P_STACK_SEGMENT 0x7e02
#define P_STACK_POINTER 0x7e04
#define P_CLOSE_A20 0x7e06
#define P_HOOK_MARKER 0x7e08
#define P_ENTRY 0x7e0a		/* offset, segment */
#define HOOK_MARK 0x55aa
#define AT(label) (TRAMPOLINE + (label) - realmode_trampoline)

	.text
	.code32
/* void realmode_enter(void): never returns. */
	.globl realmode_enter
realmode_enter:
	cli
	lgdt	realmode_gdt_pointer
	movw	$0x18, %ax		/* an LDT left loaded: the switch must clear LDTR */
	lldt	%ax
	ljmp	$0x08, $TRAMPOLINE

/* The probe, in 32-bit protected mode as the setup's switch left it. */
	.globl realmode_probe
realmode_probe:
	movl	%eax, probe_state + 0
	movl	%ebx, probe_state + 4
	movl	%ecx, probe_state + 8
	movl	%edx, probe_state + 12
	movl	%esi, probe_state + 16
	movl	%edi, probe_state + 20
	movl	%ebp, probe_state + 24
	movl	%esp, probe_state + 28
	pushfl
	popl	probe_state + 32
	movw	%cs, probe_state + 36
	movw	%ds, probe_state + 38
	movw	%es, probe_state + 40
	movw	%fs, probe_state + 42
	movw	%gs, probe_state + 44
	movw	%ss, probe_state + 46
	sgdt	probe_state + 48
	sidt	probe_state + 56
	str	probe_state + 64
	sldt	probe_state + 66
	movl	%cr0, %eax
	movl	%eax, probe_state + 68
	movl	$realmode_probe_stack_top, %esp
	call	realmode_probe_report	/* returns where to go on */
	movl	probe_state + 16, %esi
	jmp	*%eax

	.section .text.realmode, "ax"
	.code16
	.globl realmode_trampoline, realmode_hook, realmode_trampoline_end
realmode_trampoline:
	/* 16-bit protected mode at TRAMPOLINE: 64 KiB segments, then real mode. */
	movl	$0x10, %eax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	%ax, %fs
	movw	%ax, %gs
	movl	%cr0, %eax
	andl	$~1, %eax
	movl	%eax, %cr0
	ljmpw	$0, $AT(1f)
1:	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	$P_SEGMENT, %sp
	lidtl	AT(real_mode_idt)
	testb	$1, P_CLOSE_A20
	jz	2f
	inb	$0x92, %al		/* the setup must open it again */
	andb	$~0x03, %al
	outb	%al, $0x92
2:	movw	P_SEGMENT, %bx
	movw	P_STACK_SEGMENT, %cx
	movw	P_STACK_POINTER, %dx
	movw	%bx, %ds
	movw	%bx, %es
	movw	%cx, %ss
	movw	%dx, %sp
	xorl	%eax, %eax
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%esi, %esi
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	xorw	%bx, %bx
	ljmpw	*%cs:P_ENTRY		/* the setup's stack stays untouched */

real_mode_idt:
	.word	0x3ff
	.long	0

/* The loader's real_mode_hook, far-called by the setup: interrupts and NMI
   off, a mark, then everything a careless routine may leave behind: other
   data segments, SS:SP naming the same stack differently, DF set. */
realmode_hook:
	cli
	movb	$0x80, %al
	outb	%al, $0x70
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	$HOOK_MARK, P_HOOK_MARKER
	movw	$0x1234, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ss, %ax
	decw	%ax
	movw	%ax, %ss
	addw	$16, %sp
	std
	lretw
realmode_trampoline_end:

	.data
	.balign 8
realmode_gdt:
	.quad	0
	.quad	0x00009a000000ffff	/* 0x08: 16-bit code, base 0, 64 KiB */
	.quad	0x000092000000ffff	/* 0x10: 16-bit data, base 0, 64 KiB */
	.quad	0x0000820000000007	/* 0x18: an LDT of one entry, never used */
realmode_gdt_end:
realmode_gdt_pointer:
	.word	realmode_gdt_end - realmode_gdt - 1
	.long	realmode_gdt

	.globl probe_state
	.balign 8
probe_state:
	.skip	72

	.bss
	.balign 16
	.skip	0x2000
realmode_probe_stack_top:

	.section .note.GNU-stack, "", @progbits
