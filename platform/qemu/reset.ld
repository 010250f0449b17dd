/* The reset stage: 64 KiB of flash seen at 0xF0000-0xFFFFF, the reset
   vector in its last 16 bytes; its state (page tables, stack, the records it
   hands the kernel) in RAM from 0x1000, page 0 left alone. */
ENTRY(ResetVector)

PHDRS {
  flash PT_LOAD FLAGS(5);
  ram PT_LOAD FLAGS(6);
}

SECTIONS {
  . = 0xF0000;
  .text : { *(.text16) *(.text .text.*) } :flash
  .rodata : { *(.rodata .rodata.*) } :flash
  /* Flash cannot be written: initialised writable data has no place. */
  .data : { *(.data .data.*) } :flash
  ASSERT(SIZEOF(.data) == 0, "the reset stage has no initialised writable data: keep its state in .bss")
  .reset_vector 0xFFFF0 : { KEEP(*(.reset_vector)) } :flash
  ASSERT(. == 0x100000, "the reset vector must end the first MiB")

  .bss 0x1000 (NOLOAD) : {
    __reset_bss_start = .;
    *(.bss .bss.*) *(COMMON)
    __reset_bss_end = .;
  } :ram
  __reset_ram_end = ALIGN(4096);
  /DISCARD/ : { *(.comment) *(.eh_frame*) *(.note.GNU-stack) *(.note.gnu.*) }
}
