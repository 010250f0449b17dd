# QEMU with the firmware of the debug configuration: a breakpoint on a bare
# platform driver's entry function by its source name is hit when the core's
# dispatcher starts it, with the core's StartImage below (every frame a PE
# frame, unwound from the images' exception directories); a local of the
# driver prints the handle the core made.
set pagination off
set confirm off
set breakpoint pending on
source @EXTENSION@
dxe-symbols --auto
target remote @SOCKET@
break timer.cpp:DriverMain
continue
# expect: dxe-symbols: DxeCore\.efi at 0x[0-9a-f]+: /\S*/DxeCore\.efi
# expect: dxe-symbols: TimerBare\.efi at 0x[0-9a-f]+: /\S*/drivers/timer/TimerBare\.efi
# expect: Breakpoint 1, DriverMain \(.*\) at \S*drivers/timer/timer\.cpp:\d+
bt
# expect: ^#1 +0x[0-9a-f]+ in DriverEntry \(.*\) at \S*drivers/lib/driver\.cpp:\d+
# expect: ^#2 +0x[0-9a-f]+ in StartImage \(ImageHandle=.*\) at \S*/image/image_services\.cpp:\d+
# expect: ^#\d+ +0x[0-9a-f]+ in DxeCoreEntry \(
break timer.cpp:@LINE:drivers/timer/timer.cpp:if (EFI_ERROR(status)) TimerBackEndStop();@
continue
# expect: Breakpoint 2, DriverMain \(.*\) at \S*drivers/timer/timer\.cpp:@LINE:drivers/timer/timer.cpp:if (EFI_ERROR(status)) TimerBackEndStop();@
print/x *(unsigned int *)handle
# expect: ^\$1 = 0x6c646e68$
