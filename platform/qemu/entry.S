// The stage's first instructions, its exception stubs and the jump to the core.
//
// QEMU enters StageEntry32 through the PVH note below: 32-bit protected mode,
// paging off, interrupts off, EBX = address of the start-info record. The
// entry clears .bss, maps the first 4 GiB with 2 MiB pages (enough for the
// stage, which lies at 1 MiB), enters long mode with the stage's GDT and
// calls StageMain, which builds the real page tables.

#include "platform/qemu/early_entry.inc"

#define CODE64_SELECTOR 0x08
#define DATA_SELECTOR   0x10

#define EFER_MSR        0xC0000080
#define EFER_LME        0x100
#define EFER_NXE        0x800
#define CR4_PAE         0x20
#define CR4_OSFXSR      0x200
#define CR4_OSXMMEXCPT  0x400
#define CR0_PE          0x1
#define CR0_MP          0x2
#define CR0_EM          0x4
#define CR0_PG          0x80000000

    // The PVH entry note: owner "Xen", type XEN_ELFNOTE_PHYS32_ENTRY, and
    // the entry's physical address as a 64-bit value (QEMU reads 8 bytes).
    .section .note.Xen, "a"
    .p2align 2
    .long 4
    .long 8
    .long 18
    .asciz "Xen"
    .quad StageEntry32

    .section .text.entry, "ax"
    .code32
    .globl StageEntry32
StageEntry32:
    cli
    cld
    movl    %ebx, %esi                  // the start-info record, kept for StageMain

    movl    $__bss_start, %edi
    movl    $__bss_end, %ecx
    subl    %edi, %ecx
    xorl    %eax, %eax
    rep stosb
    movl    $StageStackTop, %esp

    MAP_FIRST_4_GIB BootPml4, BootPdpt, BootPageDirectories

    movl    %cr4, %eax
    orl     $(CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT), %eax
    movl    %eax, %cr4
    movl    $BootPml4, %eax
    movl    %eax, %cr3

    // Long mode; no-execute page bits where the processor has them, so that
    // the CPU driver can use them later.
    movl    $0x80000000, %eax
    cpuid
    cmpl    $0x80000001, %eax
    jb      3f
    movl    $0x80000001, %eax
    cpuid
    movl    %edx, %edi
3:  movl    $EFER_MSR, %ecx
    rdmsr
    orl     $EFER_LME, %eax
    btl     $20, %edi
    jnc     4f
    orl     $EFER_NXE, %eax
4:  wrmsr

    movl    %cr0, %eax
    andl    $~CR0_EM, %eax
    orl     $(CR0_PG | CR0_PE | CR0_MP), %eax
    movl    %eax, %cr0

    lgdt    StageGdtDescriptor
    ljmp    $CODE64_SELECTOR, $StageEntry64

    .code64
StageEntry64:
    LOAD_DATA_SEGMENTS DATA_SELECTOR
    movl    %esi, %edi
    andq    $-16, %rsp
    call    StageMain
5:  cli
    hlt
    jmp     5b

    .text
// StageJumpToCore(entry, hand-off list, stack top): the core's entry point
// is a Microsoft x64 function of one argument; it starts on its own stack
// with the shadow space above a zero return address.
    .globl StageJumpToCore
StageJumpToCore:
    movq    %rdx, %rsp
    andq    $-16, %rsp
    subq    $32, %rsp
    pushq   $0
    movq    %rsi, %rcx
    xorl    %ebp, %ebp
    jmp     *%rdi

// Exception stubs of the stage, going to StageExceptionEntry.
    .p2align 4
    .globl StageExceptionStubs
StageExceptionStubs:
    EXCEPTION_STUBS StageExceptionEntry

// Frame: vector, error code, RIP, CS, RFLAGS, RSP, SS. RBP and the scratch
// registers are saved around StageException(vector, frame), which returns only for a
// breakpoint; then the frame is returned to.
StageExceptionEntry:
    pushq   %rbp
    pushq   %rax
    pushq   %rcx
    pushq   %rdx
    pushq   %rsi
    pushq   %rdi
    pushq   %r8
    pushq   %r9
    pushq   %r10
    pushq   %r11
    movq    %rsp, %rbp
    movq    80(%rsp), %rdi              // vector
    leaq    88(%rsp), %rsi              // error code, then the processor's frame
    andq    $-16, %rsp
    cld
    call    StageException
    movq    %rbp, %rsp
    popq    %r11
    popq    %r10
    popq    %r9
    popq    %r8
    popq    %rdi
    popq    %rsi
    popq    %rdx
    popq    %rcx
    popq    %rax
    popq    %rbp
    addq    $16, %rsp
    iretq

    .data
    .p2align 3
StageGdt:
    .quad 0                             // null
    .quad 0x00AF9A000000FFFF            // 0x08: 64-bit code, ring 0
    .quad 0x00CF92000000FFFF            // 0x10: flat data
StageGdtEnd:
StageGdtDescriptor:
    .word StageGdtEnd - StageGdt - 1
    .quad StageGdt

    .bss
    .p2align 12
BootPml4:
    .skip 4096
BootPdpt:
    .skip 4096
BootPageDirectories:
    .skip 4 * 4096
    .p2align 4
    .skip 16384
StageStackTop:

    .section .note.GNU-stack, "", @progbits
