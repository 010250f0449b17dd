/* The stage at 1 MiB, one loadable segment, and the PVH note QEMU looks for. */
ENTRY(StageEntry32)

PHDRS {
  image PT_LOAD FLAGS(7);
  note PT_NOTE FLAGS(4);
}

SECTIONS {
  . = 0x100000;
  __stage_start = .;
  .text : { *(.text.entry) *(.text .text.*) } :image
  .rodata : { *(.rodata .rodata.*) } :image
  .note.Xen : { *(.note.Xen) } :image :note
  .data : { *(.data .data.*) } :image
  .bss : {
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    __bss_end = .;
  } :image
  . = ALIGN(4096);
  __stage_end = .;
  /DISCARD/ : { *(.comment) *(.eh_frame*) *(.note.GNU-stack) *(.note.gnu.*) }
}
