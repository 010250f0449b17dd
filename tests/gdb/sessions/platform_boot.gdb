# The sample platform in the debug configuration, booted by dxehost: a
# breakpoint on a platform driver's entry function by its source name is hit
# when the core starts it, with the core's StartImage below; a local of the
# driver prints the handle the core made. Then the application the BDS
# starts from the sample volume: its frames unwind through the BDS's code
# (PE frames) back into the host's, and a local of a BDS frame prints.
set pagination off
set confirm off
set breakpoint pending on
source @EXTENSION@
dxe-symbols --auto
break watchdog.cpp:DriverMain
break hello.cpp:DriverMain
run
# expect: dxe-symbols: Watchdog\.efi at 0x[0-9a-f]+: /\S*/drivers/watchdog/Watchdog\.efi
# expect: Breakpoint 1, DriverMain \(.*\) at \S*drivers/watchdog/watchdog\.cpp:\d+
bt 3
# expect: ^#0 +DriverMain \(
# expect: ^#1 +0x[0-9a-f]+ in DriverEntry \(.*\) at \S*drivers/lib/driver\.cpp:\d+
# expect: ^#2 +0x[0-9a-f]+ in StartImage \(ImageHandle=
break watchdog.cpp:@LINE:drivers/watchdog/watchdog.cpp:if (EFI_ERROR(status)) BootServices->CloseEvent(g_timer_event);@
continue
# expect: Breakpoint 3, DriverMain \(.*\) at \S*drivers/watchdog/watchdog\.cpp:@LINE:drivers/watchdog/watchdog.cpp:if (EFI_ERROR(status)) BootServices->CloseEvent(g_timer_event);@
# The handle InstallProtocol gave back: a handle record of the core ("hndl").
print/x *(unsigned int *)handle
# expect: ^\$1 = 0x6c646e68$
continue
# expect: dxe-symbols: Hello\.efi at 0x[0-9a-f]+: /\S*/drivers/hello/Hello\.efi
# expect: Breakpoint 2, DriverMain \(.*\) at \S*drivers/hello/hello\.cpp:\d+
bt
# expect: ^#1 +0x[0-9a-f]+ in DriverEntry \(
# expect: ^#2 +0x[0-9a-f]+ in StartImage \(ImageHandle=
# expect: ^#3 +0x[0-9a-f]+ in (\(anonymous namespace\)::)?StartApplication \(.*\) at \S*drivers/bds/bds\.cpp:\d+
# expect: ^#4 +0x[0-9a-f]+ in (\(anonymous namespace\)::)?RunApplication \(.*\) at \S*drivers/bds/bds\.cpp:\d+
# expect: ^#\d+ +0x[0-9a-f]+ in CoreStartHandOff \(
# expect: ^#\d+ +0x[0-9a-f]+ in main \(
frame function RunApplication
print name
# expect: ^\$2 = \(CHAR16 \*\) 0x[0-9a-f]+ u"Hello"$
