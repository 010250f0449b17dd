// Runtime driver test image whose section layout the build chooses: a code
// section of CODE_FILL + 3 bytes, optionally a second code section of
// SECOND_CODE_FILL bytes right behind it, then a data section holding two
// pointers (two 64-bit relocations). Everything is assembly, so that the
// sizes are exact and the sections come in this order.
#define LAYOUT_TEXT2(x) #x
#define LAYOUT_TEXT(x) LAYOUT_TEXT2(x)

// The entry point returns EFI_SUCCESS: xor of eax (2 bytes) and ret (1 byte).
__asm__(
    ".text\n"
    ".globl LayoutEntry\n"
    "LayoutEntry:\n"
    "  xorl %eax, %eax\n"
    "  retq\n"
    "  .fill " LAYOUT_TEXT(CODE_FILL) ", 1, 0xCC\n"
#ifdef SECOND_CODE_FILL
    // The linker places sections by name after .text: .text2 before .vars.
    ".section .text2,\"xr\"\n"
    "  .fill " LAYOUT_TEXT(SECOND_CODE_FILL) ", 1, 0xCC\n"
#endif
    ".section .vars,\"dw\"\n"
    "layout_name:\n"
    "  .asciz \"layout\"\n"
    "  .p2align 3\n"
    "layout_table:\n"
    "  .quad layout_name\n"
    "  .quad LayoutEntry\n");
