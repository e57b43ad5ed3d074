/*
 * The entries of the protected-mode program and the way into long mode.
 *
 * The program is linked at 0 and runs wherever it was loaded (L). The code
 * finds L from the instruction pointer; offsets of its own symbols are formed
 * as differences to start32 (32-bit code) or RIP-relative (64-bit code), so
 * the only relocations are PC-relative ones.
 *
 * Entries sit at fixed offsets that loaders and the setup header name.
 */
#include "boot/asm_offsets.h"
#include "boot/head/long_mode.h"
#include "kernel_constants.h"

#define CR0_PE_PG       0x80000001
#define CR0_PG          0x80000000
#define CR4_PAE         0x20
#define SEL_CODE64      0x10
#define SEL_DATA        0x18
#define SEL_TSS         0x20
#define PTE_TABLE       0x007   /* present, writable, user */
#define PTE_LARGE       0x183   /* present, writable, 2 MiB, global */
#define LARGE_PAGE      0x200000

/*
 * The identity map of 0..4 GiB with 2 MiB pages, in the six pages at TABLE
 * (DST = TABLE on entry): cleared, then the entries written. In 32-bit code
 * (SFX l, WORD 4) only the low half of each entry is written, the cleared
 * high half stays 0. Uses EAX/RAX (VAL), ECX and DST.
 */
.macro build_boot_page_tables sfx, word, table, dst, val
    xorl %eax, %eax
    movl $(BOOT_PAGE_TABLES_SIZE / \word), %ecx
    rep stos\sfx

    lea\sfx (0x1000 + PTE_TABLE)(\table), \val
    mov\sfx \val, (\table)

    lea\sfx (0x2000 + PTE_TABLE)(\table), \val
    lea\sfx 0x1000(\table), \dst
    movl $4, %ecx
.Lpdpt\@:
    mov\sfx \val, (\dst)
    add\sfx $0x1000, \val
    add\sfx $8, \dst
    decl %ecx
    jnz .Lpdpt\@

    lea\sfx 0x2000(\table), \dst
    movl $PTE_LARGE, %eax
    movl $2048, %ecx
.Lpd\@:
    mov\sfx \val, (\dst)
    add\sfx $LARGE_PAGE, \val
    add\sfx $8, \dst
    decl %ecx
    jnz .Lpd\@
.endm

/* The gap this head was assembled with, for the builder to check. */
    .globl head_target_gap
    .set head_target_gap, KERNEL_TARGET_GAP

    .section .head.entries, "ax", @progbits

/*
 * start32: 32-bit protected mode, paging off, ESI = boot_params. No stack.
 */
    .code32
    .globl start32
    .type start32, @function
start32:
code32_start_entries:
    cld
    /* Through CS: with the bit clear only CS is promised flat. */
    testb $LOAD_FLAG_KEEP_SEGMENTS, %cs:BP_LOAD_FLAGS(%esi)
    jnz 1f
    cli
    movl $SEL_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
1:
    /* The block's scratch word is the one-word stack that tells us L. */
    leal (BP_SCRATCH + 4)(%esi), %esp
    call 2f
2:  popl %ebp
    subl $(2b - start32), %ebp              /* EBP = L */

    leal (boot_stack_top - start32)(%ebp), %esp
    call check_cpu_requirements
    testl %eax, %eax
    jnz halt32

    /* O = max(align_up(L, A), link base); T = O + gap. 32-bit arithmetic. */
    movl BP_KERNEL_ALIGNMENT(%esi), %eax
    leal -1(%ebp, %eax), %ebx
    negl %eax
    andl %eax, %ebx
    cmpl $KERNEL_LINK_BASE, %ebx
    jae 3f
    movl $KERNEL_LINK_BASE, %ebx
3:  addl $KERNEL_TARGET_GAP, %ebx           /* EBX = T */

    /* Our own descriptor table, with its base made a run-time address. */
    leal (head_gdt - start32)(%ebp), %eax
    movl %eax, (head_gdt - start32 + 2)(%ebp)
    lgdt (head_gdt - start32)(%ebp)

    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4

    /*
     * Identity map of 0..4 GiB with 2 MiB pages, built where the moved image
     * keeps it: the move and the tail's clearing do not reach this area.
     * On the 32-bit EFI path the memory at T is not ours while the firmware
     * runs: the tables go into the image at L, which the loader gave us, and
     * efi_continue64 builds them at the final T once the firmware is left.
     */
    leal (boot_page_tables - start32)(%ebx), %edx
    cmpl $0, (efi_call_table32 + EFI_CT_IMAGE_HANDLE - start32)(%ebp)
    je 8f
    leal (boot_page_tables - start32)(%ebp), %edx
8:  movl %edx, %edi
    build_boot_page_tables l, 4, %edx, %edi, %eax
    movl %edx, %cr3

    enable_long_mode_efer
    movl $SEL_TSS, %eax
    ltr %ax

    /*
     * Where long mode goes on. This is the one place that chooses: the 32-bit
     * EFI hand-over path selects its own continuation here.
     */
.Lstart32_continuation:
    leal (start64 - start32)(%ebp), %eax
    /* Only the 32-bit EFI hand-over writes this handle; the image holds 0. */
    cmpl $0, (efi_call_table32 + EFI_CT_IMAGE_HANDLE - start32)(%ebp)
    je 6f
    leal (efi_continue64 - start32)(%ebp), %eax
6:  pushl $SEL_CODE64
    pushl %eax
    movl $CR0_PE_PG, %eax
    movl %eax, %cr0
    lret

halt32:
    hlt
    jmp halt32
    .size start32, . - start32

/* The rest of efi_handover_entry32 (EBP = L, ESI = block), in the room
   before the entry's fixed offset. */
efi_handover32_paging:
    movl %cr0, %eax
    movl %eax, (firmware_paging_state + 0 - start32)(%ebp)
    movl %cr3, %eax
    movl %eax, (firmware_paging_state + 4 - start32)(%ebp)
    movl %cr4, %eax
    movl %eax, (firmware_paging_state + 8 - start32)(%ebp)
    leal (efi_call_table32 - start32)(%ebp), %eax
    movl %eax, (entry_call_table - start32)(%ebp)
    movl $0, (entry_call_table + 4 - start32)(%ebp)
    /* start32 builds its tables with paging off; the firmware's map is the
       identity, so this code goes on where it is. */
    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    jmp start32

/*
 * EFI hand-over entry for 32-bit firmware, called as
 *   void entry(void* image_handle, void* system_table, boot_params* block)
 * in 32-bit protected mode as the firmware runs: with paging on (identity).
 * Records the firmware's handles, descriptor table and paging state for the
 * mixed-mode call, turns paging off and takes the whole start32 path, which
 * goes on at efi_continue64 since the 32-bit record's handle is set.
 */
    .org ENTRY_EFI_HANDOVER32, 0xcc
    .globl efi_handover_entry32
    .type efi_handover_entry32, @function
efi_handover_entry32:
    cli
    popl %eax                               /* return address: never used */
    popl %ecx                               /* ImageHandle */
    popl %edx                               /* SystemTable */
    popl %esi                               /* boot_params */
    leal (BP_SCRATCH + 4)(%esi), %esp
    call 7f
7:  popl %ebp
    subl $(7b - start32), %ebp              /* EBP = L */
    movl %ecx, (efi_call_table32 + EFI_CT_IMAGE_HANDLE - start32)(%ebp)
    movl %edx, (efi_call_table32 + EFI_CT_SYSTEM_TABLE - start32)(%ebp)
    sgdtl (firmware_gdtr - start32)(%ebp)
    jmp efi_handover32_paging
    .size efi_handover_entry32, . - efi_handover_entry32
code32_end_entries:

/*
 * start64: 64-bit mode under an identity map, RSI = boot_params. No stack.
 */
    .org ENTRY_START64, 0xcc
    .code64
    .globl start64
    .type start64, @function
start64:
    jmp head64_move
    .size start64, . - start64

/*
 * PE entry for UEFI firmware: RCX = ImageHandle, RDX = SystemTable, on the
 * firmware's stack, descriptor tables and page tables. The stub builds the
 * block, then the common continuation runs efi_main.
 */
    .org ENTRY_EFI_IMAGE, 0xcc
    .globl efi_image_entry
    .type efi_image_entry, @function
efi_image_entry:
    leaq efi_call_table64(%rip), %rdi
    movq %rcx, EFI_CT_IMAGE_HANDLE(%rdi)
    movq %rdx, EFI_CT_SYSTEM_TABLE(%rdi)
    movq %rdi, entry_call_table(%rip)
    leaq start32(%rip), %rax                /* L */
    addq %rax, EFI_CT_CALL_ROUTINE(%rdi)    /* this path's one adjustment */
    andq $-16, %rsp
    call efi_build_boot_params
    testq %rax, %rax
    jz efi_halt
    movq %rax, %rsi
    leaq start32(%rip), %rax
    movl %eax, BP_ENTRY32_ADDRESS(%rsi)
    jmp efi_continue64_main
    .size efi_image_entry, . - efi_image_entry

/*
 * efi_continue64: 64-bit mode, RSI = block, boot services still there. Reached
 * from efi_handover_entry64 and, through start32, from efi_handover_entry32.
 */
    .globl efi_continue64
    .type efi_continue64, @function
efi_continue64:
    leaq start32(%rip), %rax
    movq entry_call_table(%rip), %rdx
    addq %rax, EFI_CT_CALL_ROUTINE(%rdx)
efi_continue64_main:
    movq entry_call_table(%rip), %rdi
    andq $-16, %rsp
    call efi_main
    testq %rax, %rax
    jz efi_halt
    movq %rax, %rsi
    /* After 32-bit firmware we run on start32's tables in the image at L,
       where the kernel may be inflated once the image has moved: build them
       where the image at entry32_address keeps its own, at its T. */
    leaq efi_call_table32(%rip), %rax
    cmpq %rax, entry_call_table(%rip)
    jne 2f
    movl BP_ENTRY32_ADDRESS(%rsi), %eax
    movl BP_KERNEL_ALIGNMENT(%rsi), %ecx
    leaq -1(%rax, %rcx), %rdi
    negq %rcx
    andq %rcx, %rdi
    movl $KERNEL_LINK_BASE, %ecx
    cmpq %rcx, %rdi
    jae 1f
    movq %rcx, %rdi
1:  addq $KERNEL_TARGET_GAP, %rdi
    leaq boot_page_tables(%rip), %rax
    leaq start32(%rip), %rcx
    subq %rcx, %rax
    addq %rax, %rdi
    call build_boot_page_tables64
2:
    /* On into head64_move of the image that entry32_address names: the copy
       efi_main made when it moved the image, else this one. */
    movl BP_ENTRY32_ADDRESS(%rsi), %eax
    leaq head64_move(%rip), %rcx
    leaq start32(%rip), %rdx
    subq %rdx, %rcx
    addq %rcx, %rax
    jmp *%rax
    .size efi_continue64, . - efi_continue64

efi_halt:
    hlt
    jmp efi_halt

/* The identity map of start32 (0..4 GiB, 2 MiB pages) at RDI, loaded into
   CR3. Keeps RSI. */
build_boot_page_tables64:
    movq %rdi, %rdx
    build_boot_page_tables q, 8, %rdx, %rdi, %rax
    movq %rdx, %cr3
    ret

/*
 * EFI hand-over entry for 64-bit firmware: RDI = ImageHandle, RSI =
 * SystemTable, RDX = block (which holds L in entry32_address).
 */
    .org ENTRY_EFI_HANDOVER64, 0xcc
    .globl efi_handover_entry64
    .type efi_handover_entry64, @function
efi_handover_entry64:
    leaq efi_call_table64(%rip), %rax
    movq %rdi, EFI_CT_IMAGE_HANDLE(%rax)
    movq %rsi, EFI_CT_SYSTEM_TABLE(%rax)
    movq %rax, entry_call_table(%rip)
    movq %rdx, %rsi
    jmp efi_continue64
    .size efi_handover_entry64, . - efi_handover_entry64

/*
 * head64_move: RSI = boot_params. Moves the loaded part of the image from L
 * up to T, clear of the area the kernel is inflated into, and continues in
 * the copy. Leaves RBX = T and RBP = O for the tail.
 */
    .globl head64_move
    .type head64_move, @function
head64_move:
    /* First: a loader may enter with interrupts on, and nothing here may be
       interrupted onto a stack that is not ours. */
    cli
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    leaq start32(%rip), %r8                 /* R8 = L */
    movl BP_KERNEL_ALIGNMENT(%rsi), %eax
    leaq -1(%r8, %rax), %rbp
    negq %rax
    andq %rax, %rbp
    movl $KERNEL_LINK_BASE, %eax
    cmpq %rax, %rbp
    jae 1f
    movq %rax, %rbp                         /* RBP = O */
1:  movl $KERNEL_TARGET_GAP, %ebx
    addq %rbp, %rbx                         /* RBX = T */

    /* RSP takes one value, the boot stack of the copy; then RFLAGS 0
       (direction up). */
    leaq boot_stack_top(%rip), %rax
    subq %r8, %rax
    addq %rbx, %rax
    movq %rax, %rsp
    pushq $0
    popfq
    pushq %rsi

    /* Top-down, so that the higher destination may overlap its source. */
    leaq _bss_start(%rip), %rcx
    subq %r8, %rcx
    shrq $3, %rcx
    leaq -8(%r8, %rcx, 8), %rsi
    leaq -8(%rbx, %rcx, 8), %rdi
    std
    rep movsq
    cld

    popq %rsi
    leaq relocated_tail(%rip), %rax
    subq %r8, %rax
    addq %rbx, %rax
    jmp *%rax
    .size head64_move, . - head64_move

/*
 * Descriptor table of the way into long mode. Slot 0 doubles as the table's
 * own pseudo-descriptor; start32 fills in its base.
 */
    .section .data.head_gdt, "aw", @progbits
    .balign 16
    .globl head_gdt
    .type head_gdt, @object
head_gdt:
    boot_gdt_entries
    .size head_gdt, . - head_gdt

/*
 * What the image needs from its output address, for the EFI stub, which is
 * built once for every kernel: the kernel's footprint, then the target gap.
 * With _image_end they give the header's image_memory_size; the builder
 * checks both words.
 */
    .section .rodata.head_memory, "a", @progbits
    .balign 8
    .globl head_memory
    .type head_memory, @object
head_memory:
    .quad KERNEL_FOOTPRINT
    .quad KERNEL_TARGET_GAP
    .size head_memory, . - head_memory

/* Zero-initialised area: the decompressor heap, then the boot stack. */
    .section .head.bss, "aw", @nobits
    .balign 16
    .globl boot_heap
boot_heap:
    .skip DECOMPRESSOR_HEAP_SIZE
    .globl boot_stack
boot_stack:
    .skip BOOT_STACK_SIZE
    .globl boot_stack_top
boot_stack_top:

    .section .head.page_tables, "aw", @nobits
    .balign 4096
    .globl boot_page_tables
boot_page_tables:
    .skip BOOT_PAGE_TABLES_SIZE
