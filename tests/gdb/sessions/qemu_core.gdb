# QEMU's GDB stub, the machine stopped before the stage's first instruction:
# the extension loads the core's symbols where the stage enters the core,
# from the core's image in memory, so that a breakpoint on the core's own
# AllocatePool is hit with its source and line, and the frames below unwind
# to the core's entry.
set pagination off
set confirm off
set breakpoint pending on
source @EXTENSION@
dxe-symbols --auto
# expect: dxe-symbols: the core's symbols load where the earlier phase enters it; the images' follow
target remote @SOCKET@
break AllocatePool
continue
# expect: dxe-symbols: DxeCore\.efi at 0x[0-9a-f]+: /\S*/DxeCore\.efi
# expect: Breakpoint 1, AllocatePool \(.*\) at \S*/memory/pool\.cpp:(\d+)
# expect: ^\d+\t.*\S
bt
# expect: ^#0 +AllocatePool \(
# expect: ^#\d+ +0x[0-9a-f]+ in CoreStartBringUp \(
# expect: ^#\d+ +0x[0-9a-f]+ in DxeCoreEntry \(
# expect: --- serial ---
# expect: stage: DXE core at
