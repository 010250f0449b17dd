# A breakpoint on a driver's entry by its source name, set before the driver
# is loaded, stops there once the core starts it; the core's StartImage is
# the frame below (the driver's frame is unwound from its exception
# directory); the driver's locals print their values. The driver started
# before it fails and is unloaded: its symbols go with it.
set pagination off
set confirm off
set breakpoint pending on
source @EXTENSION@
dxe-symbols --auto
# expect: dxe-symbols: symbols follow the debug image information table from now on
break SampleDriverEntry
run
# expect: dxe-symbols: gdb_failing_driver\.efi at 0x[0-9a-f]+: /\S*/gdb_failing_driver\.efi
# expect: dxe-symbols: removed gdb_failing_driver\.efi
# expect: dxe-symbols: gdb_sample_driver\.efi at 0x[0-9a-f]+: /\S*/gdb_sample_driver\.efi
# expect: Breakpoint 1, SampleDriverEntry \(.*SystemTable=0x[0-9a-f]+\) at \S*sample_driver\.cpp:\d+
bt
# expect: ^#0 +SampleDriverEntry \(
# expect: ^#1 +0x[0-9a-f]+ in StartImage \(ImageHandle=
break sample_driver.cpp:@LINE:tests/gdb/images/sample_driver.cpp:// gdb: the block is allocated@
continue
# expect: Breakpoint 2, SampleDriverEntry \(.*\) at \S*sample_driver\.cpp:@LINE:tests/gdb/images/sample_driver.cpp:// gdb: the block is allocated@
print/x services->Hdr.Signature
# expect: ^\$1 = 0x56524553544f4f42$
print buffer
# expect: ^\$2 = \((VOID|void) \*\) 0x4[0-3][0-9a-f]{6}$
python import os; print("objfiles:", " ".join(sorted(os.path.basename(o.filename) for o in gdb.objfiles())))
# expect: ^objfiles: .*gdb_sample_driver\.efi
# reject: ^objfiles: .*gdb_failing_driver
