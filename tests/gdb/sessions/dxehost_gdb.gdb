# dxehost --gdb starts itself under GDB with the extension loaded and the
# symbols following the core's table: a breakpoint on a driver's entry by its
# name is all a session needs.
break SampleDriverEntry
run
# expect: dxe-symbols: symbols follow the debug image information table from now on
# expect: dxe-symbols: gdb_sample_driver\.efi at 0x[0-9a-f]+: /\S*/gdb_sample_driver\.efi
# expect: Breakpoint 1, SampleDriverEntry \(
bt 2
# expect: ^#1 +0x[0-9a-f]+ in StartImage \(
# LeakSanitizer, which cannot work under ptrace, is off for the program.
print (char*)getenv("ASAN_OPTIONS")
# expect: ^\$1 = 0x[0-9a-f]+ "(.*:)?detect_leaks=0"$
