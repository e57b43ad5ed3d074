/* The test loader's way to run the setup's own bios_call and bios_regs_init
   in real mode (entry=16 bioscall=...): this block is copied into the setup
   segment at DRIVER_AT and entered with CS = DS = ES = SS = that segment.
   It calls the routines as the setup's C++ does, under scripted INT handlers
   for vectors 0x60 and 0x61, with a debug-register watch on the INT's vector
   byte, then prints what it saw on COM1 and ends QEMU. */

#define DRIVER_AT 0xa000
#define D(label) (DRIVER_AT + (label) - bioscall_driver)
/* Offsets in the setup segment, left below the trampoline (real_mode.cpp). */
#define P_BIOS_CALL 0x7e0e
#define P_REGS_INIT 0x7e10
#define P_VECTOR_BYTE 0x7e12
#define P_SEGMENT 0x7e00
#define CALLS 4
#define SEEN 48			/* the handler's record per call */
#define RECORD 44
/* What the driver holds in FS and GS, and in EFLAGS at each call. */
#define DRIVER_FS 0x2468
#define DRIVER_GS 0x1357
#define DRIVER_EFLAGS 0x8d7	/* CF PF AF ZF SF OF, DF and IF clear */
#define DONE_EXIT 0x41		/* QEMU exit status 0x83 */

	.section .text.bioscall, "ax"
	.code16
	.globl bioscall_driver, bioscall_driver_end, bioscall_driver_origin
	.equ	bioscall_driver_origin, DRIVER_AT
bioscall_driver:
	cli
	cld
	movzwl	%sp, %esp		/* the loader's 32-bit ESP left its upper half */
	xorw	%ax, %ax
	movw	%ax, %fs
	movl	%fs:P_BIOS_CALL, %eax
	movzwl	%ax, %edx
	movl	%edx, D(bios_call_at)
	shrl	$16, %eax		/* P_REGS_INIT */
	movl	%eax, D(regs_init_at)
	/* The handlers: 0x60, 0x61, and the debug trap. */
	movw	$D(int60), %fs:0x60*4
	movw	%cs, %fs:0x60*4+2
	movw	$D(int61), %fs:0x61*4
	movw	%cs, %fs:0x61*4+2
	movw	$D(debug_trap), %fs:1*4
	movw	%cs, %fs:1*4+2
	/* DR0 watches writes to the INT's vector byte. */
	movzwl	%fs:P_SEGMENT, %eax
	shll	$4, %eax
	movzwl	%fs:P_VECTOR_BYTE, %edx
	addl	%edx, %eax
	movl	%eax, %dr0
	xorl	%eax, %eax
	movl	%eax, %dr6
	movl	$0x00010101, %eax	/* L0, LE, R/W0 = write, LEN0 = 1 byte */
	movl	%eax, %dr7

	movw	$DRIVER_FS, %ax
	movw	%ax, %fs
	movw	$DRIVER_GS, %ax
	movw	%ax, %gs
	pushl	$D(init_record)
	calll	*D(regs_init_at)
	addl	$4, %esp
	/* Each input record: the initialised one with the call's registers. */
	xorw	%bx, %bx
1:	movw	%bx, %ax
	movw	$RECORD, %dx
	mulw	%dx
	movw	%ax, %di
	addw	$D(in_records), %di
	movw	$D(init_record), %si
	movw	$RECORD, %cx
	rep movsb
	subw	$RECORD, %di
	movw	%bx, %ax
	movw	$32, %dx
	mulw	%dx
	movw	%ax, %si
	addw	$D(in_registers), %si
	movw	$32, %cx
	rep movsb
	incw	%bx
	cmpw	$CALLS, %bx
	jb	1b
	movw	$D(in_records), %si
	movw	$D(in_before), %di
	movw	$RECORD*CALLS, %cx
	rep movsb

	/* The calls, each with the driver's registers at known values. */
	movw	$D(call_script), %bx
	movw	$D(after), %di
2:	pushl	8(%bx)			/* output record or 0 */
	pushl	4(%bx)			/* input record */
	pushl	(%bx)			/* vector */
	movw	%bx, D(script_at)
	movw	%di, D(after_at)
	pushl	$DRIVER_EFLAGS
	popfl
	movl	$0xa0a0a0a0, %eax
	movl	$0xb0b0b0b0, %ebx
	movl	$0xc0c0c0c0, %ecx
	movl	$0xd0d0d0d0, %edx
	movl	$0x51515151, %esi
	movl	$0xd1d1d1d1, %edi
	movl	$0xb1b1b1b1, %ebp
	calll	*%cs:D(bios_call_at)
	/* The caller's view afterwards, in the record's layout. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	cld
	movw	%sp, %si
	movw	D(after_at), %di
	movw	$RECORD, %cx
	rep movsb
	addw	$RECORD+12, %sp
	movzwl	%sp, %esp
	movw	D(script_at), %bx
	addw	$12, %bx
	cmpw	$D(call_script_end), %bx
	jb	2b

	/* Report, then end QEMU. */
	movw	$D(report_table), %bx
3:	movw	(%bx), %si
	testw	%si, %si
	jz	4f
	call	put_string
	movw	2(%bx), %si
	movw	4(%bx), %cx
	call	put_hex
	movb	$'\n', %al
	call	put_char
	addw	$6, %bx
	jmp	3b
4:	movb	$DONE_EXIT, %al
	outb	%al, $0xf4
5:	hlt
	jmp	5b

/* The scripted BIOS: records what it was given, answers from `give`. */
int60:	pushw	$0x60
	jmp	int_common
int61:	pushw	$0x61
int_common:
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	movw	%sp, %bp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	cld
	movw	D(call_index), %ax
	incw	D(call_index)
	movw	$SEEN, %dx
	mulw	%dx
	movw	%ax, %bx
	/* Seen: the registers in the record's layout, the vector, IP, CS, FLAGS. */
	leaw	D(seen)(%bx), %di
	movw	%sp, %si
	movw	$SEEN, %cx
	rep movsb
	/* Given: the registers, then FLAGS (when its mode word says so) and
	   the upper half of ESP. */
	leaw	D(give)(%bx), %si
	movw	%sp, %di
	movw	$40, %cx
	rep movsb
	lodsw
	movw	%ax, %dx
	lodsw
	testw	%ax, %ax
	jz	1f
	movw	%dx, 46(%bp)
1:	lodsl
	movl	%eax, D(esp_upper)
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	addw	$2, %sp
	orl	%cs:D(esp_upper), %esp
	iretw

/* Counts the writes to the vector byte. */
debug_trap:
	incw	%cs:D(vector_writes)
	pushl	%eax
	xorl	%eax, %eax
	movl	%eax, %dr6
	popl	%eax
	iretw

/* COM1 output: put_char (AL), put_string (SI), put_hex (SI bytes, CX of them). */
put_char:
	pushw	%dx
	pushw	%ax
	movw	$0x3fd, %dx
1:	inb	%dx, %al
	testb	$0x20, %al
	jz	1b
	popw	%ax
	movw	$0x3f8, %dx
	outb	%al, %dx
	popw	%dx
	ret
put_string:
	lodsb
	testb	%al, %al
	jz	1f
	call	put_char
	jmp	put_string
1:	ret
put_hex:
	lodsb
	movb	%al, %ah
	shrb	$4, %al
	call	put_digit
	movb	%ah, %al
	andb	$15, %al
	call	put_digit
	loop	put_hex
	ret
put_digit:
	addb	$'0', %al
	cmpb	$'9', %al
	jbe	put_char
	addb	$'a' - '9' - 1, %al
	jmp	put_char

/* Data, copied with the code. */
	.balign 4
bios_call_at:	.long	0
regs_init_at:	.long	0
esp_upper:	.long	0
script_at:	.word	0
after_at:	.word	0
call_index:	.word	0
vector_writes:	.word	0

/* vector, input record, output record (0: none). The third call's output
   is its input. */
call_script:
	.long	0x60, D(in_records) + 0*RECORD, D(out0)
	.long	0x60, D(in_records) + 1*RECORD, D(out1)
	.long	0x61, D(in_records) + 2*RECORD, D(in_records) + 2*RECORD
	.long	0x60, D(in_records) + 3*RECORD, 0
call_script_end:

/* EDI ESI EBP (ESP slot) EBX EDX ECX EAX of each input record. */
in_registers:
	.long	0x10000001, 0x10000002, 0x10000003, 0x1000dead, 0x10000005, 0x10000006, 0x10000007, 0x10000008
	.long	0x20000001, 0x20000002, 0x20000003, 0x2000dead, 0x20000005, 0x20000006, 0x20000007, 0x20000008
	.long	0x30000001, 0x30000002, 0x30000003, 0x3000dead, 0x30000005, 0x30000006, 0x30000007, 0x30000008
	.long	0x40000001, 0x40000002, 0x40000003, 0x4000dead, 0x40000005, 0x40000006, 0x40000007, 0x40000008

/* What each call's BIOS leaves: registers, GS FS ES DS, FLAGS, whether to
   store that FLAGS (else the INT's own stays), the upper half of ESP. */
give:
	/* Flags untouched: the preset carry must come back. */
	.long	0x01010101, 0x01010102, 0x01010103, 0, 0x01010105, 0x01010106, 0x01010107, 0x01010108
	.word	0x1111, 0x1112, 0x1113, 0x1114, 0, 0
	.long	0
	/* DF set, carry clear, the upper half of ESP dirty. */
	.long	0x02020201, 0x02020202, 0x02020203, 0, 0x02020205, 0x02020206, 0x02020207, 0x02020208
	.word	0x2221, 0x2222, 0x2223, 0x2224, 0x0402, 1
	.long	0xbeef0000
	.long	0x03030301, 0x03030302, 0x03030303, 0, 0x03030305, 0x03030306, 0x03030307, 0x03030308
	.word	0x3331, 0x3332, 0x3333, 0x3334, 0x0403, 1
	.long	0x5a5a0000
	.long	0x04040401, 0x04040402, 0x04040403, 0, 0x04040405, 0x04040406, 0x04040407, 0x04040408
	.word	0x4441, 0x4442, 0x4443, 0x4444, 0x0402, 1
	.long	0xfffe0000

init_record:	.fill	RECORD, 1, 0xa5
in_records:	.fill	RECORD*CALLS, 1, 0
in_before:	.fill	RECORD*CALLS, 1, 0
/* Output records with guard bytes on both sides. */
out0_area:	.fill	8, 1, 0xee
out0:		.fill	RECORD, 1, 0xdd
		.fill	8, 1, 0xee
out1_area:	.fill	8, 1, 0xee
out1:		.fill	RECORD, 1, 0xdd
		.fill	8, 1, 0xee
seen:		.fill	SEEN*CALLS, 1, 0
after:		.fill	RECORD*CALLS, 1, 0

/* name, address, bytes */
report_table:
	.word	D(n_init), D(init_record), RECORD
	.word	D(n_in_before), D(in_before), RECORD*CALLS
	.word	D(n_in_after), D(in_records), RECORD*CALLS
	.word	D(n_out0), D(out0_area), RECORD+16
	.word	D(n_out1), D(out1_area), RECORD+16
	.word	D(n_seen), D(seen), SEEN*CALLS
	.word	D(n_give), D(give), SEEN*CALLS
	.word	D(n_after), D(after), RECORD*CALLS
	.word	D(n_counts), D(call_index), 4
	.word	0
n_init:		.asciz	"bioscall.init="
n_in_before:	.asciz	"bioscall.in_before="
n_in_after:	.asciz	"bioscall.in_after="
n_out0:		.asciz	"bioscall.out0="
n_out1:		.asciz	"bioscall.out1="
n_seen:		.asciz	"bioscall.seen="
n_give:		.asciz	"bioscall.give="
n_after:	.asciz	"bioscall.after="
n_counts:	.asciz	"bioscall.counts="
bioscall_driver_end:

	.section .note.GNU-stack, "", @progbits
