// Processor exception entry: 32 stubs of 15 bytes, the hook-after template,
// SharedExceptionEntry and HookAfterEntry.
//
// Each stub pushes its vector number and RAX and jumps to the shared entry
// through an absolute address, so that copies of the template work wherever
// they are placed. The shared entry gives every frame an error-code slot,
// saves the processor state as an ExceptionContext (diag/exception.h), calls
// HandleException (Microsoft x64 convention in both builds), restores the
// state and either returns with IRETQ or chains to the address the handler
// chose.
//
// Stack at SharedExceptionEntry, after the normalisation:
//   0 RAX   8 vector   16 error code   24 RIP   32 CS   40 RFLAGS   48 RSP   56 SS
// and after `push %rbp; mov %rsp, %rbp` every offset grows by 8.

// ExceptionContext field offsets.
#define EXCEPTION_DATA   0
#define FX_SAVE          8
#define DR0  520
#define DR1  528
#define DR2  536
#define DR3  544
#define DR6  552
#define DR7  560
#define CR0  568
#define CR1  576
#define CR2  584
#define CR3  592
#define CR4  600
#define CR8  608
#define RFLAGS 616
#define LDTR 624
#define TR   632
#define GDTR 640
#define IDTR 656
#define RIP  672
#define GS   680
#define FS   688
#define ES   696
#define DS   704
#define CS   712
#define SS   720
#define RDI  728
#define RSI  736
#define RBP  744
#define RSP  752
#define RBX  760
#define RDX  768
#define RCX  776
#define RAX  784
#define R8   792
#define R9   800
#define R10  808
#define R11  816
#define R12  824
#define R13  832
#define R14  840
#define R15  848
#define DATA_FLAG   856
#define CHAIN       864

// The context lives at 40(%rsp): 32 bytes of shadow space and 8 bytes that
// put FxSaveState on a 16-byte boundary when %rsp is 16-byte aligned.
#define CTX 40
#define FRAME_SIZE 912

// Frame slots relative to %rbp.
#define F_RBP     0
#define F_RAX     8
#define F_VECTOR  16
#define F_ERROR   24
#define F_RIP     32
#define F_CS      40
#define F_RFLAGS  48
#define F_RSP     56
#define F_SS      64

#if defined(__ELF__)
// The host build never enters these stubs; a writable section keeps their
// absolute addresses out of the text of a position-independent program.
    .section .data.exception_stubs,"aw"
#else
    .text
#endif
    .globl ExceptionStubTable
    .globl HookAfterStubTemplate
ExceptionStubTable:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .byte 0x6A, \n              // push $n
    .byte 0x50                  // push %rax
    .byte 0x48, 0xB8            // movabs $SharedExceptionEntry, %rax
    .quad SharedExceptionEntry
    .byte 0xFF, 0xE0            // jmp *%rax
    .endr
HookAfterStubTemplate:
    .byte 0x6A, 0x00            // push $vector (byte 1 patched per copy)
    .byte 0x50
    .byte 0x48, 0xB8
    .quad HookAfterEntry
    .byte 0xFF, 0xE0

    .text
    .p2align 2
ErrorCodeVectorBits:
    .long 0x27D00

    .p2align 4
    .globl SharedExceptionEntry
#if defined(__ELF__)
    .type SharedExceptionEntry, @function
#endif
SharedExceptionEntry:
    cli
    movq    8(%rsp), %rax
    andl    $0xFF, %eax
    cmpl    $32, %eax
    jae     1f
    btl     %eax, ErrorCodeVectorBits(%rip)
    jc      2f
1:  // No error code pushed by the processor: insert a 0 under the stub's words.
    subq    $8, %rsp
    movq    8(%rsp), %rax
    movq    %rax, 0(%rsp)
    movq    16(%rsp), %rax
    movq    %rax, 8(%rsp)
    movq    $0, 16(%rsp)
2:
    pushq   %rbp
    movq    %rsp, %rbp
    andq    $-16, %rsp
    subq    $FRAME_SIZE, %rsp

    movq    %rdi, CTX+RDI(%rsp)
    movq    %rsi, CTX+RSI(%rsp)
    movq    F_RBP(%rbp), %rax
    movq    %rax, CTX+RBP(%rsp)
    movq    F_RSP(%rbp), %rax
    movq    %rax, CTX+RSP(%rsp)
    movq    %rbx, CTX+RBX(%rsp)
    movq    %rdx, CTX+RDX(%rsp)
    movq    %rcx, CTX+RCX(%rsp)
    movq    F_RAX(%rbp), %rax
    movq    %rax, CTX+RAX(%rsp)
    movq    %r8, CTX+R8(%rsp)
    movq    %r9, CTX+R9(%rsp)
    movq    %r10, CTX+R10(%rsp)
    movq    %r11, CTX+R11(%rsp)
    movq    %r12, CTX+R12(%rsp)
    movq    %r13, CTX+R13(%rsp)
    movq    %r14, CTX+R14(%rsp)
    movq    %r15, CTX+R15(%rsp)

    xorl    %eax, %eax
    movw    %gs, %ax
    movq    %rax, CTX+GS(%rsp)
    movw    %fs, %ax
    movq    %rax, CTX+FS(%rsp)
    movw    %es, %ax
    movq    %rax, CTX+ES(%rsp)
    movw    %ds, %ax
    movq    %rax, CTX+DS(%rsp)
    movq    F_CS(%rbp), %rax
    movq    %rax, CTX+CS(%rsp)
    movq    F_SS(%rbp), %rax
    movq    %rax, CTX+SS(%rsp)
    movq    F_RIP(%rbp), %rax
    movq    %rax, CTX+RIP(%rsp)

    // Descriptor tables, through the shadow space as scratch.
    sgdt    0(%rsp)
    movq    2(%rsp), %rax
    movq    %rax, CTX+GDTR(%rsp)
    movzwl  0(%rsp), %eax
    movq    %rax, CTX+GDTR+8(%rsp)
    sidt    0(%rsp)
    movq    2(%rsp), %rax
    movq    %rax, CTX+IDTR(%rsp)
    movzwl  0(%rsp), %eax
    movq    %rax, CTX+IDTR+8(%rsp)
    xorl    %eax, %eax
    str     %ax
    movq    %rax, CTX+TR(%rsp)
    xorl    %eax, %eax
    sldt    %ax
    movq    %rax, CTX+LDTR(%rsp)

    movq    F_RFLAGS(%rbp), %rax
    movq    %rax, CTX+RFLAGS(%rsp)

    // CR4 gets DE and OSFXSR before it is saved: FXSAVE needs OSFXSR.
    movq    %cr4, %rax
    orq     $0x208, %rax
    movq    %rax, %cr4
    movq    %cr8, %rax
    movq    %rax, CTX+CR8(%rsp)
    movq    %cr4, %rax
    movq    %rax, CTX+CR4(%rsp)
    movq    %cr3, %rax
    movq    %rax, CTX+CR3(%rsp)
    movq    %cr2, %rax
    movq    %rax, CTX+CR2(%rsp)
    movq    $0, CTX+CR1(%rsp)
    movq    %cr0, %rax
    movq    %rax, CTX+CR0(%rsp)
    movq    %dr7, %rax
    movq    %rax, CTX+DR7(%rsp)
    movq    %dr6, %rax
    movq    %rax, CTX+DR6(%rsp)
    movq    %dr3, %rax
    movq    %rax, CTX+DR3(%rsp)
    movq    %dr2, %rax
    movq    %rax, CTX+DR2(%rsp)
    movq    %dr1, %rax
    movq    %rax, CTX+DR1(%rsp)
    movq    %dr0, %rax
    movq    %rax, CTX+DR0(%rsp)

    fxsave  CTX+FX_SAVE(%rsp)
    movq    F_ERROR(%rbp), %rax
    movq    %rax, CTX+EXCEPTION_DATA(%rsp)
    movq    $0, CTX+DATA_FLAG(%rsp)
    movq    $0, CTX+CHAIN(%rsp)
    cld

    movq    F_VECTOR(%rbp), %rcx
    andl    $0xFF, %ecx
    leaq    CTX(%rsp), %rdx
    call    HandleException

    cli
    fxrstor CTX+FX_SAVE(%rsp)
    movq    CTX+CR0(%rsp), %rax
    movq    %rax, %cr0
    movq    CTX+CR2(%rsp), %rax
    movq    %rax, %cr2
    movq    CTX+CR3(%rsp), %rax
    movq    %rax, %cr3
    movq    CTX+CR4(%rsp), %rax
    movq    %rax, %cr4
    movq    CTX+CR8(%rsp), %rax
    movq    %rax, %cr8

    // The interrupt frame as the handler left it.
    movq    CTX+RFLAGS(%rsp), %rax
    movq    %rax, F_RFLAGS(%rbp)
    movq    CTX+RIP(%rsp), %rax
    movq    %rax, F_RIP(%rbp)
    movq    CTX+CS(%rsp), %rax
    movq    %rax, F_CS(%rbp)
    movq    CTX+SS(%rsp), %rax
    movq    %rax, F_SS(%rbp)
    movq    CTX+RSP(%rsp), %rax
    movq    %rax, F_RSP(%rbp)
    movq    CTX+EXCEPTION_DATA(%rsp), %rax
    movq    %rax, F_ERROR(%rbp)
    movq    CTX+ES(%rsp), %rax
    movw    %ax, %es
    movq    CTX+DS(%rsp), %rax
    movw    %ax, %ds
    movq    CTX+RAX(%rsp), %rax
    movq    %rax, F_RAX(%rbp)

    // Chaining: the target goes into the slot just below the stack pointer
    // the earlier handler must see, and RET takes it from there.
    movq    CTX+CHAIN(%rsp), %rax
    testq   %rax, %rax
    jz      3f
    cmpq    $0, CTX+DATA_FLAG(%rsp)
    je      4f
    movq    %rax, F_VECTOR(%rbp)      // keep the error code: RET leaves %rsp at it
    movq    $0, %rax
    jmp     5f
4:  movq    %rax, F_ERROR(%rbp)       // drop it: RET leaves %rsp at RIP
    movq    $8, %rax
    jmp     5f
3:  movq    $16, %rax                 // IRETQ: %rsp at RIP
5:  // %rax is the way out (0 keep, 8 drop, 16 return); the comparison
    // below survives the moves and pops that restore the registers.
    movq    %rax, CTX+CHAIN(%rsp)

    movq    CTX+RDI(%rsp), %rdi
    movq    CTX+RSI(%rsp), %rsi
    movq    CTX+RBX(%rsp), %rbx
    movq    CTX+RDX(%rsp), %rdx
    movq    CTX+RCX(%rsp), %rcx
    movq    CTX+R8(%rsp), %r8
    movq    CTX+R9(%rsp), %r9
    movq    CTX+R10(%rsp), %r10
    movq    CTX+R11(%rsp), %r11
    movq    CTX+R12(%rsp), %r12
    movq    CTX+R13(%rsp), %r13
    movq    CTX+R14(%rsp), %r14
    movq    CTX+R15(%rsp), %r15
    cmpq    $8, CTX+CHAIN(%rsp)
    movq    %rbp, %rsp
    popq    %rbp                      // RBP as it was at entry
    popq    %rax                      // %rsp now at the vector slot
    jb      6f                        // 0: chain, keeping the error code
    je      7f                        // 8: chain, error code dropped
    leaq    16(%rsp), %rsp
    iretq
6:  ret
7:  leaq    8(%rsp), %rsp
    ret

    .p2align 4
    .globl HookAfterEntry
#if defined(__ELF__)
    .type HookAfterEntry, @function
#endif
// Reached from a vector's AfterHookStub when the earlier handler of a
// HOOK_AFTER vector returns. The stub pushed the vector and RAX on the
// interrupted stack; an aligned interrupt frame is reserved below them and
// filled by the handler from the values it saved.
HookAfterEntry:
    pushq   %rcx                      // 0 RCX, 8 RAX, 16 vector
    movq    %rsp, %rcx
    andq    $-16, %rsp
    subq    $40, %rsp                 // RIP, CS, RFLAGS, RSP, SS
    movq    16(%rcx), %rax
    andl    $0xFF, %eax
    cmpl    $32, %eax
    jae     1f
    btl     %eax, ErrorCodeVectorBits(%rip)
    jnc     1f
    subq    $8, %rsp                  // the error-code slot
1:  pushq   16(%rcx)
    pushq   8(%rcx)
    movq    0(%rcx), %rcx
    jmp     SharedExceptionEntry

#if defined(__ELF__)
    .section .note.GNU-stack,"",@progbits
#endif
