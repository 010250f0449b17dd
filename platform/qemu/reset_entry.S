// The reset stage's entry code: the first instructions the processor runs.
//
// reset.bin is the machine's flash (QEMU's -bios): 64 KiB that QEMU maps
// right below 4 GiB and, as on every PC, also at 0xF0000-0xFFFFF. The stage
// is linked at that low copy, so that its 16-bit offsets, its 32-bit code
// and its 64-bit C++ all use addresses below 1 MiB. The processor leaves
// reset in real mode at 0xFFFFFFF0 with a code segment base of 0xFFFF0000:
// the same bytes as 0xFFFF0; its first jump moves to the low copy.
//
// The entry code enters 32-bit protected mode with the early GDT below,
// checks for long mode, clears .bss (RAM at 0x1000), maps the first 4 GiB
// with 2 MiB pages and calls ResetMain in long mode on its own stack.

#include "platform/qemu/early_entry.inc"
#include "platform/qemu/exit_codes.h"

#define ROM_LOW_BASE    0xF0000

#define CODE32_SELECTOR 0x08
#define DATA_SELECTOR   0x10
#define CODE64_SELECTOR 0x18
#define TSS_SELECTOR    0x20

#define EFER_MSR        0xC0000080
#define EFER_LME        0x100
#define CR4_PAE         0x20
#define CR0_PE          0x1
#define CR0_ET          0x10
#define CR0_PG          0x80000000

#define COM1            0x3F8
#define DEBUG_EXIT_PORT 0xF4

    .section .reset_vector, "ax"
    .code16
    .globl ResetVector
ResetVector:
    cli
    cld
    ljmp    $(ROM_LOW_BASE >> 4), $(ResetStart16 - ROM_LOW_BASE)
    .fill   16 - (. - ResetVector), 1, 0xF4

    .section .text16, "ax"
    .code16
ResetStart16:
    // Address line 20 on (the fast gate of port 0x92, never its reset bit).
    inb     $0x92, %al
    orb     $0x02, %al
    andb    $0xFE, %al
    outb    %al, $0x92

    lgdtl   %cs:(ResetEarlyGdtDescriptor - ROM_LOW_BASE)
    movl    %cr0, %eax
    orl     $CR0_PE, %eax
    movl    %eax, %cr0
    ljmpl   $CODE32_SELECTOR, $ResetStart32

    .text
    .code32
ResetStart32:
    LOAD_DATA_SEGMENTS DATA_SELECTOR

    movl    $0x80000000, %eax
    cpuid
    cmpl    $0x80000001, %eax
    jb      NoLongMode
    movl    $0x80000001, %eax
    cpuid
    btl     $29, %edx
    jnc     NoLongMode

    movl    $__reset_bss_start, %edi
    movl    $__reset_bss_end, %ecx
    subl    %edi, %ecx
    xorl    %eax, %eax
    rep stosb

    MAP_FIRST_4_GIB ResetPml4, ResetPdpt, ResetPageDirectories

    movl    %cr4, %eax
    orl     $CR4_PAE, %eax
    movl    %eax, %cr4
    movl    $ResetPml4, %eax
    movl    %eax, %cr3
    movl    $EFER_MSR, %ecx
    rdmsr
    orl     $EFER_LME, %eax
    wrmsr
    movl    %cr0, %eax
    orl     $CR0_PG, %eax
    movl    %eax, %cr0
    ljmp    $CODE64_SELECTOR, $ResetStart64

// No 64-bit code can run: say so on COM1 (QEMU's port sends whatever its
// divisor) and leave through the exit device.
NoLongMode:
    movl    $NoLongModeText, %esi
    movw    $COM1, %dx
3:  lodsb
    testb   %al, %al
    jz      4f
    outb    %al, %dx
    jmp     3b
4:  movl    $DXE_RESET_NO_LONG_MODE, %eax
    outl    %eax, $DEBUG_EXIT_PORT
5:  hlt
    jmp     5b

    .code64
ResetStart64:
    LOAD_DATA_SEGMENTS DATA_SELECTOR
    movl    $ResetStackTop, %esp
    call    ResetMain
6:  cli
    hlt
    jmp     6b

// ResetEnterPvh(entry, start info): leaves long mode and enters a PVH
// kernel as its boot ABI asks: 32-bit protected mode, paging off, CR0 =
// PE | ET, CR4 = 0, flat 32-bit code and data segments, a 32-bit TSS in TR,
// interrupts off, EBX = the start-info record. The GDT it loads lies in
// RAM: the early GDT's descriptors and the TSS's (ltr marks it busy).
    .globl ResetEnterPvh
ResetEnterPvh:
    movl    %esi, %ebx
    movl    %edi, %ebp
    movl    $ResetEarlyGdt, %esi
    movl    $ResetHandOffGdt, %edi
    movl    $(ResetEarlyGdtEnd - ResetEarlyGdt), %ecx
    rep movsb
    movl    $ResetTss, %eax
    movw    $(ResetTssEnd - ResetTss - 1), ResetHandOffGdt + TSS_SELECTOR
    movw    %ax, ResetHandOffGdt + TSS_SELECTOR + 2
    shrl    $16, %eax
    movb    %al, ResetHandOffGdt + TSS_SELECTOR + 4
    movb    $0x89, ResetHandOffGdt + TSS_SELECTOR + 5   // present, 32-bit TSS, available
    movb    %ah, ResetHandOffGdt + TSS_SELECTOR + 7
    movw    $(ResetHandOffGdtEnd - ResetHandOffGdt - 1), ResetHandOffGdtDescriptor
    movl    $ResetHandOffGdt, ResetHandOffGdtDescriptor + 2
    lgdt    ResetHandOffGdtDescriptor

    pushq   $CODE32_SELECTOR
    leaq    7f(%rip), %rax
    pushq   %rax
    lretq
    .code32
7:  movl    %cr0, %eax
    andl    $~CR0_PG, %eax
    movl    %eax, %cr0
    movl    $EFER_MSR, %ecx
    xorl    %eax, %eax
    xorl    %edx, %edx
    wrmsr
    movl    %eax, %cr4
    movl    %eax, %cr3
    movl    $(CR0_PE | CR0_ET), %eax
    movl    %eax, %cr0
    LOAD_DATA_SEGMENTS DATA_SELECTOR
    movl    $TSS_SELECTOR, %eax
    ltr     %ax
    movl    %ebp, %eax
    xorl    %ecx, %ecx
    xorl    %edx, %edx
    xorl    %esi, %esi
    xorl    %edi, %edi
    xorl    %ebp, %ebp
    jmp     *%eax

// Exception stubs, going to ResetException(vector, frame), which does not
// return.
    .code64
    .p2align 4
    .globl ResetExceptionStubs
ResetExceptionStubs:
    EXCEPTION_STUBS ResetExceptionEntry

ResetExceptionEntry:
    popq    %rdi                        // vector
    movq    %rsp, %rsi                  // error code, RIP, CS, RFLAGS, RSP, SS
    andq    $-16, %rsp
    cld
    call    ResetException
8:  cli
    hlt
    jmp     8b

    .section .rodata
NoLongModeText:
    .asciz  "reset: the processor cannot run 64-bit code (no long mode)\r\n"

// The early GDT, in flash: descriptors already marked accessed, so that the
// processor never writes to them.
    .p2align 3
ResetEarlyGdt:
    .quad 0                             // null
    .quad 0x00CF9B000000FFFF            // 0x08: 32-bit code, flat
    .quad 0x00CF93000000FFFF            // 0x10: data, flat
    .quad 0x00AF9B000000FFFF            // 0x18: 64-bit code
ResetEarlyGdtEnd:
ResetEarlyGdtDescriptor:
    .word ResetEarlyGdtEnd - ResetEarlyGdt - 1
    .long ResetEarlyGdt

    .bss
    .p2align 3
ResetHandOffGdt:
    .skip TSS_SELECTOR + 8
ResetHandOffGdtEnd:
ResetHandOffGdtDescriptor:
    .skip 10                            // limit and a 64-bit base
    .p2align 4
ResetTss:
    .skip 104
ResetTssEnd:
    .p2align 12
ResetPml4:
    .skip 4096
ResetPdpt:
    .skip 4096
ResetPageDirectories:
    .skip 4 * 4096
    .p2align 4
    .skip 16384
ResetStackTop:

    .section .note.GNU-stack, "", @progbits
