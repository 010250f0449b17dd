# The breakpoints where the core changes its table do not stop the program:
# `finish` out of LoadImage returns to its caller, with the new image's
# symbols loaded on the way.
set pagination off
set confirm off
source @EXTENSION@
dxe-symbols --auto
break LoadImage
run
# expect: Breakpoint 1, LoadImage \(
finish
# expect: dxe-symbols: gdb_sample_driver\.efi at 0x[0-9a-f]+: /\S*/gdb_sample_driver\.efi
# expect: host::EnterCoreStartingImages
# expect: ^Value returned is \$1 = 0$
info line SampleDriverEntry
# expect: ^Line \d+ of "/\S*/tests/gdb/images/sample_driver\.cpp" starts at address 0x[0-9a-f]+ <SampleDriverEntry
