/*
 * The 16-bit setup's entry, reached through setup_jump at 0x200. Until the
 * real-mode setup is built the image cannot be started this way: a BIOS
 * loader that enters here stops.
 */
    .code16
    .section .setup.text, "ax"
    .globl setup_start
setup_start:
    cli
1:  hlt
    jmp     1b

    .section .note.GNU-stack, "", @progbits
