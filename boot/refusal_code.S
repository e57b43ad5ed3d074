/*
 * What runs when a BIOS boots the image file as a disk: the boot sector at
 * 0x7c00, entered after the two bytes "MZ" (harmless as code). It lies at file
 * offset 0x02 and fills the DOS header fields, which firmware ignores. It
 * prints the refusal text at offset 0x40, waits for a key and reboots.
 */
    .code16
    .text
    .globl refusal_code
refusal_code:
    ljmp    $0x07c0, $0x0007        /* run with CS = 0x07c0 */
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ax, %ss
    xorw    %sp, %sp
    sti
    cld
    movw    $0x40, %si              /* the refusal text */
    movw    $0x0007, %bx            /* page 0, light grey */
1:  lodsb
    testb   %al, %al
    jz      2f
    movb    $0x0e, %ah
    int     $0x10
    jmp     1b
2:  xorw    %ax, %ax
    int     $0x16                   /* wait for a key */
    int     $0x19                   /* bootstrap */
    ljmp    $0xf000, $0xfff0        /* should that return: the reset vector */
    /* The builder refuses more than the 45 bytes up to offset 0x2f. */

    .section .note.GNU-stack, "", @progbits
