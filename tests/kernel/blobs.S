/* Bulk contents that make the test kernel large: pseudo-random bytes that
   do not compress and patterns that do, spread over the file segments. */
	.section .text.blob, "ax"
	.balign 64
	.incbin "random_text.bin"

	.section .rodata.blob, "a"
	.balign 64
	.incbin "random_rodata.bin"
	.incbin "pattern_rodata.bin"

	.section .data.blob, "aw"
	.balign 64
	.incbin "pattern_data.bin"
	.zero	0x100000

	/* Opens the scratch segment: shows where that segment was placed. */
	.section .scratch.pattern, "aw"
	.incbin "pattern_scratch.bin"

	.section .late.data, "aw"
	.balign 64
	.incbin "random_late.bin"

	.section .bss.blob, "aw", @nobits
	.balign 4096
	.skip	0x500000

	.section .note.GNU-stack, "", @progbits
