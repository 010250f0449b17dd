// The four service tables that drivers and the OS loader reach the core
// through: the system table, the boot services table, the runtime services
// table and the DXE services table, with the types of their slots.
//
// Every slot is an EFIAPI function pointer; the tables are laid out exactly as
// drivers compiled elsewhere expect them, so each carries static_asserts on its
// size and on every slot offset.
#pragma once

#include "efi/base.h"
#include "efi/device_path.h"
#include "efi/gcd.h"
#include "efi/hob.h"
#include "efi/memory.h"
#include "efi/protocol/handle_types.h"

// ---------------------------------------------------------------------------
// Signatures and revisions
// ---------------------------------------------------------------------------
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = Signature64("IBI SYST");
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = Signature64("BOOTSERV");
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = Signature64("RUNTSERV");
inline constexpr UINT64 DXE_SERVICES_SIGNATURE = Signature64("DXE_SERV");
// The first character lands in the lowest byte: 'I' is 0x49 at the bottom and 'T' is 0x54 at the
// top, so on a little-endian machine the bytes in memory read "IBI SYST". A Signature64 that
// packed the other way would fail here.
static_assert(EFI_SYSTEM_TABLE_SIGNATURE == 0x5453595320494249ull);

// The major revision is in the upper 16 bits and the minor in the lower 16: 0x20046 is 2 and 0x46
// = 70, read as 2.70, while 0x2003C is 2 and 60, read as 2.60.
inline constexpr UINT32 EFI_SYSTEM_TABLE_REVISION = 0x20046;
inline constexpr UINT32 EFI_BOOT_SERVICES_REVISION = 0x2003C;
inline constexpr UINT32 EFI_RUNTIME_SERVICES_REVISION = 0x2003C;
inline constexpr UINT32 DXE_SERVICES_REVISION = 0x1003C;

// The system table has pointers to the boot and runtime services but none to DXE_SERVICES, so a
// driver finds that table by looking up this GUID in the configuration table.
inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = MakeGuid("05AD34BA-6F02-4214-952E-4DA0398E2BB9");
inline constexpr EFI_GUID EFI_VECTOR_HANDOFF_TABLE_GUID = MakeGuid("996EC11C-5397-4E73-B58F-827E52906DEF");

// ---------------------------------------------------------------------------
// Types the slots need
// ---------------------------------------------------------------------------
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
// Declaring the console protocols is enough, because EFI_SYSTEM_TABLE holds only pointers to them
// and its layout does not depend on their members.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// One element of the array that EFI_SYSTEM_TABLE points to. The GUID alone tells a reader how to
// interpret VendorTable; InstalledTableIs, for example, walks the array and judges by the first
// element whose GUID matches.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  // Not necessarily an address: while the first memory attributes table is being built,
  // PublishOnce keeps a value with all bits set here.
  VOID* VendorTable;
};
// This is also the stride of the array: 16 bytes of GUID plus an 8-byte pointer, without padding.
// Consumers compiled elsewhere index with the same 24.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// A plain UINT32 fixes the width of the argument at four bytes whatever the compiler would choose
// for an enum. The price is that other integers convert to it without a diagnostic.
typedef UINT32 EFI_RESET_TYPE;
inline constexpr EFI_RESET_TYPE EfiResetCold = 0;
inline constexpr EFI_RESET_TYPE EfiResetWarm = 1;
inline constexpr EFI_RESET_TYPE EfiResetShutdown = 2;
inline constexpr EFI_RESET_TYPE EfiResetPlatformSpecific = 3;

struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  // The payload starts HeaderSize bytes from the header, which may be more than
  // sizeof(EFI_CAPSULE_HEADER), so code that walks a capsule must add this field and not the size
  // of the struct.
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};
// 16 + 3 * 4 = 28. As 28 is not a multiple of 8, the assertion also fails if EFI_GUID ever gets
// 8-byte alignment, which would pad the struct to 32.
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);

// The page a debugger finds on a 4 MiB boundary.
struct EFI_SYSTEM_TABLE_POINTER {
  // A debugger steps through memory 4 MiB at a time and compares these eight bytes first; Crc32
  // then tells a real structure from a chance match.
  UINT64 Signature;  // EFI_SYSTEM_TABLE_SIGNATURE
  EFI_PHYSICAL_ADDRESS EfiSystemTableBase;
  UINT32 Crc32;
  // Naming the last four bytes keeps them from being unnamed padding (8 + 8 + 4 + 4 = 24), so they
  // can be given a definite value before a checksum over the whole structure is taken.
  UINT32 Reserved;
};
static_assert(sizeof(EFI_SYSTEM_TABLE_POINTER) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE_POINTER, EfiSystemTableBase) == 8);
static_assert(offsetof(EFI_SYSTEM_TABLE_POINTER, Crc32) == 16);

// ---------------------------------------------------------------------------
// Boot services
// ---------------------------------------------------------------------------
typedef EFI_TPL(EFIAPI* EFI_RAISE_TPL)(EFI_TPL NewTpl);
// OldTpl is the value the matching RaiseTPL returned, so nested raises have to be undone in
// reverse order.
typedef VOID(EFIAPI* EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Memory is read as well as written: depending on Type it carries a requested address or an upper
// limit in, and it carries the allocated address out.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS* Memory);
// The caller has to remember the page count, unlike with FreePool, which needs only the buffer.
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// MemoryMapSize carries the buffer size in and the used or needed size out. Entries must be
// stepped by the returned DescriptorSize, not by sizeof, since it may be larger. GetSplitMemoryMap
// has this same signature, so either function fits the slot.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_MAP)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap,
                                               UINTN* MapKey, UINTN* DescriptorSize, UINT32* DescriptorVersion);
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID* NotifyContext, EFI_EVENT* Event);
// TriggerTime counts units of 100 ns, so one second is 10,000,000. Stall takes microseconds and
// SetWatchdogTimer takes seconds, so the three are easy to confuse.
typedef EFI_STATUS(EFIAPI* EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI* EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
typedef EFI_STATUS(EFIAPI* EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CHECK_EVENT)(EFI_EVENT Event);
// Handle is a pointer because the call can create the handle: if *Handle is null on entry, a new
// one is made and stored there.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                             VOID* OldInterface, VOID* NewInterface);
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                             VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface);
// The Registration value handed back is a search key: passed later to LocateHandle or
// LocateProtocol, it yields the interfaces that arrived since the last lookup.
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID* Protocol, EFI_EVENT Event,
                                                         VOID** Registration);
// BufferSize is in bytes and the caller supplies the buffer. LocateHandleBuffer instead allocates
// the buffer, which the caller frees, and reports a number of handles.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                                              VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
// DevicePath is updated: on success it points to the part of the path that the device found does
// not cover, so callers pass a copy of their pointer.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_DEVICE_PATH)(EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                   EFI_HANDLE* Device);
// A null Table removes the entry for Guid; this is how PublishOnce and DisableAttributesTable
// withdraw the memory attributes table.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID* Guid, VOID* Table);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE* ImageHandle);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
typedef EFI_STATUS(EFIAPI* EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16* ExitData);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// MapKey must belong to the current memory map. An allocation made after GetMemoryMap can change
// the map, and the call then fails until the map has been read again.
typedef EFI_STATUS(EFIAPI* EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64* Count);
typedef EFI_STATUS(EFIAPI* EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI* EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   CHAR16* WatchdogData);
// DriverImageHandle is a list of handles ended by a null one, whereas DisconnectController takes a
// single driver handle by value.
typedef EFI_STATUS(EFIAPI* EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI* EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface,
                                              EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                                          UINTN* EntryCount);
// The three levels are the caller's variable, the allocated array and the GUID pointers in it. The
// caller frees the array, not the GUIDs it points to.
typedef EFI_STATUS(EFIAPI* EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer,
                                                     UINTN* ProtocolBufferCount);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                                                     VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
// The arguments are pairs of GUID pointer and interface, ended by a null pointer. The compiler
// cannot check them, and a plain 0 would be passed as a 32-bit int, so the end has to be written
// as a pointer.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE* Handle, ...);
// The handle is passed by value here, because uninstalling never creates one.
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI* EFI_CALCULATE_CRC32)(VOID* Data, UINTN DataSize, UINT32* Crc32);
typedef VOID(EFIAPI* EFI_COPY_MEM)(VOID* Destination, VOID* Source, UINTN Length);
// Size comes before Value, the reverse of memset; both are integers, so swapped arguments still
// compile.
typedef VOID(EFIAPI* EFI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
// Unlike CreateEvent, this can put the event into a group named by EventGroup, whose members are
// all signaled together.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID* NotifyContext, const EFI_GUID* EventGroup,
                                                EFI_EVENT* Event);

// The order of the members is a binary contract: drivers call through fixed offsets, so slots must
// not be moved, removed or inserted. The table is also written at run time, for
// DisableAttributesTable replaces a slot.
struct EFI_BOOT_SERVICES {
  // The header holds a CRC over the table, so a write to a slot has to be followed by a new
  // checksum, as DisableAttributesTable does with RecomputeTableCrc.
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  // DisableAttributesTable stores the plain GetMemoryMap here, so that callers then receive a map
  // that is not split. A caller that saved the old pointer is still served, since
  // GetSplitMemoryMap forwards to GetMemoryMap once the feature is off.
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds the place of slot 17; without it RegisterProtocolNotify and the slots after it would
  // move down by eight bytes.
  VOID* Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
// 24 bytes of header plus 44 pointers of 8 bytes: 24 + 352 = 376.
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
// The 24 is the size of the table header and the 8 that of a pointer; GetMemoryMap, slot 4, is
// therefore at 24 + 32 = 56. The size check alone would miss two swapped members, because the
// total stays the same.
#define DXE_BS_SLOT(field, index) static_assert(offsetof(EFI_BOOT_SERVICES, field) == 24 + 8 * (index))
DXE_BS_SLOT(RaiseTPL, 0);
DXE_BS_SLOT(RestoreTPL, 1);
DXE_BS_SLOT(AllocatePages, 2);
DXE_BS_SLOT(FreePages, 3);
DXE_BS_SLOT(GetMemoryMap, 4);
DXE_BS_SLOT(AllocatePool, 5);
DXE_BS_SLOT(FreePool, 6);
DXE_BS_SLOT(CreateEvent, 7);
DXE_BS_SLOT(SetTimer, 8);
DXE_BS_SLOT(WaitForEvent, 9);
// SignalEvent, CloseEvent and CheckEvent have identical signatures, so a swap among them would get
// past the type checker; these offsets catch it.
DXE_BS_SLOT(SignalEvent, 10);
DXE_BS_SLOT(CloseEvent, 11);
DXE_BS_SLOT(CheckEvent, 12);
DXE_BS_SLOT(InstallProtocolInterface, 13);
DXE_BS_SLOT(ReinstallProtocolInterface, 14);
DXE_BS_SLOT(UninstallProtocolInterface, 15);
DXE_BS_SLOT(HandleProtocol, 16);
DXE_BS_SLOT(Reserved, 17);
DXE_BS_SLOT(RegisterProtocolNotify, 18);
DXE_BS_SLOT(LocateHandle, 19);
DXE_BS_SLOT(LocateDevicePath, 20);
DXE_BS_SLOT(InstallConfigurationTable, 21);
DXE_BS_SLOT(LoadImage, 22);
DXE_BS_SLOT(StartImage, 23);
DXE_BS_SLOT(Exit, 24);
DXE_BS_SLOT(UnloadImage, 25);
DXE_BS_SLOT(ExitBootServices, 26);
DXE_BS_SLOT(GetNextMonotonicCount, 27);
DXE_BS_SLOT(Stall, 28);
DXE_BS_SLOT(SetWatchdogTimer, 29);
DXE_BS_SLOT(ConnectController, 30);
DXE_BS_SLOT(DisconnectController, 31);
DXE_BS_SLOT(OpenProtocol, 32);
DXE_BS_SLOT(CloseProtocol, 33);
DXE_BS_SLOT(OpenProtocolInformation, 34);
DXE_BS_SLOT(ProtocolsPerHandle, 35);
DXE_BS_SLOT(LocateHandleBuffer, 36);
DXE_BS_SLOT(LocateProtocol, 37);
DXE_BS_SLOT(InstallMultipleProtocolInterfaces, 38);
DXE_BS_SLOT(UninstallMultipleProtocolInterfaces, 39);
DXE_BS_SLOT(CalculateCrc32, 40);
DXE_BS_SLOT(CopyMem, 41);
DXE_BS_SLOT(SetMem, 42);
// The last slot starts at 24 + 8 * 43 = 368 and ends at 376, the size of the table, so nothing
// follows it.
DXE_BS_SLOT(CreateEventEx, 43);
#undef DXE_BS_SLOT

// ---------------------------------------------------------------------------
// Runtime services
// ---------------------------------------------------------------------------
typedef EFI_STATUS(EFIAPI* EFI_GET_TIME)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIME)(EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_GET_WAKEUP_TIME)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME* Time);
// DescriptorSize and DescriptorVersion are the values GetMemoryMap returned, so that the firmware
// steps through VirtualMap with the stride it was built with.
typedef EFI_STATUS(EFIAPI* EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR* VirtualMap);
// Address points to the pointer to be converted, which is overwritten in place with its virtual
// address. Converting the same variable twice would translate an address that is already virtual.
typedef EFI_STATUS(EFIAPI* EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID** Address);
// DataSize is the buffer size on entry and the size of the variable on return, also when the
// buffer was too small, so a caller can ask for the size first.
typedef EFI_STATUS(EFIAPI* EFI_GET_VARIABLE)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                             UINT32* Attributes, UINTN* DataSize, VOID* Data);
// The name and GUID are both input and output: each call reads the previous variable from them and
// writes the next, so a caller must leave them unchanged between calls.
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_VARIABLE_NAME)(UINTN* VariableNameSize, CHAR16* VariableName,
                                                       EFI_GUID* VendorGuid);
typedef EFI_STATUS(EFIAPI* EFI_SET_VARIABLE)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32* HighCount);
// Declared with a status result: a caller that expects no result ignores it,
// and the placeholder that stands in the slot answers "not available yet".
typedef EFI_STATUS(EFIAPI* EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                             VOID* ResetData);
// The scatter-gather list is given by physical address, since the call may come after the
// operating system has switched to virtual addressing, while CapsuleHeaderArray is an ordinary
// pointer.
typedef EFI_STATUS(EFIAPI* EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                                           UINTN CapsuleCount, UINT64* MaximumCapsuleSize,
                                                           EFI_RESET_TYPE* ResetType);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                                    UINT64* RemainingVariableStorageSize,
                                                    UINT64* MaximumVariableSize);

// These slots stay callable after ExitBootServices, unlike the boot services. The rules on order
// and checksum are the same as for EFI_BOOT_SERVICES.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
// 24 bytes of header plus 14 pointers: 24 + 112 = 136.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
// Works as the boot services check does: GetVariable, slot 6, has to lie at 24 + 48 = 72.
#define DXE_RT_SLOT(field, index) static_assert(offsetof(EFI_RUNTIME_SERVICES, field) == 24 + 8 * (index))
DXE_RT_SLOT(GetTime, 0);
DXE_RT_SLOT(SetTime, 1);
DXE_RT_SLOT(GetWakeupTime, 2);
DXE_RT_SLOT(SetWakeupTime, 3);
DXE_RT_SLOT(SetVirtualAddressMap, 4);
DXE_RT_SLOT(ConvertPointer, 5);
DXE_RT_SLOT(GetVariable, 6);
DXE_RT_SLOT(GetNextVariableName, 7);
DXE_RT_SLOT(SetVariable, 8);
DXE_RT_SLOT(GetNextHighMonotonicCount, 9);
DXE_RT_SLOT(ResetSystem, 10);
DXE_RT_SLOT(UpdateCapsule, 11);
DXE_RT_SLOT(QueryCapsuleCapabilities, 12);
DXE_RT_SLOT(QueryVariableInfo, 13);
#undef DXE_RT_SLOT

// ---------------------------------------------------------------------------
// DXE services
// ---------------------------------------------------------------------------
typedef EFI_STATUS(EFIAPI* EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                 UINT64 Length, UINT64 Capabilities);
// BaseAddress is both input and output: for allocation by address or below a limit it carries the
// request in, and it returns the base chosen. ImageHandle records the owner of the range.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment,
                                                      UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
// Freeing ends an allocation but leaves the range in the map; RemoveMemorySpace takes the range
// out of the map, and for that it must not be allocated.
typedef EFI_STATUS(EFIAPI* EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
// Attributes are what is in force now and must lie within the capabilities of the range, which
// AddMemorySpace sets and SetMemorySpaceCapabilities changes.
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                            UINT64 Attributes);
// The callee allocates the array and the caller frees it, whereas GetMemorySpaceDescriptor fills
// one descriptor that the caller provides.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_MAP)(UINTN* NumberOfDescriptors,
                                                     EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);
typedef EFI_STATUS(EFIAPI* EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                             UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                                  UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                                  EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI* EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor);
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_MAP)(UINTN* NumberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR** IoSpaceMap);
typedef EFI_STATUS(EFIAPI* EFI_DISPATCH)();
// Files in a firmware volume are named by GUID, so FileName is a GUID and not text.
typedef EFI_STATUS(EFIAPI* EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
typedef EFI_STATUS(EFIAPI* EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
typedef EFI_STATUS(EFIAPI* EFI_PROCESS_FIRMWARE_VOLUME)(const VOID* FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE* FirmwareVolumeHandle);
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                              UINT64 Capabilities);

// Reached through DXE_SERVICES_TABLE_GUID, not through a member of the system table. Memory space
// and I/O space have parallel sets of slots, and the last slot comes after the dispatcher's, where
// it does not disturb the earlier offsets.
struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
};
// 24 bytes of header plus 18 pointers: 24 + 144 = 168.
static_assert(sizeof(DXE_SERVICES) == 168);
#define DXE_DS_SLOT(field, index) static_assert(offsetof(DXE_SERVICES, field) == 24 + 8 * (index))
DXE_DS_SLOT(AddMemorySpace, 0);
DXE_DS_SLOT(AllocateMemorySpace, 1);
// FreeMemorySpace and RemoveMemorySpace share a signature, so if they changed places only these
// offset checks would notice.
DXE_DS_SLOT(FreeMemorySpace, 2);
DXE_DS_SLOT(RemoveMemorySpace, 3);
DXE_DS_SLOT(GetMemorySpaceDescriptor, 4);
DXE_DS_SLOT(SetMemorySpaceAttributes, 5);
DXE_DS_SLOT(GetMemorySpaceMap, 6);
DXE_DS_SLOT(AddIoSpace, 7);
DXE_DS_SLOT(AllocateIoSpace, 8);
DXE_DS_SLOT(FreeIoSpace, 9);
DXE_DS_SLOT(RemoveIoSpace, 10);
DXE_DS_SLOT(GetIoSpaceDescriptor, 11);
DXE_DS_SLOT(GetIoSpaceMap, 12);
DXE_DS_SLOT(Dispatch, 13);
// Schedule and Trust take the same arguments too, and a swap would silently run the wrong one.
DXE_DS_SLOT(Schedule, 14);
DXE_DS_SLOT(Trust, 15);
DXE_DS_SLOT(ProcessFirmwareVolume, 16);
DXE_DS_SLOT(SetMemorySpaceCapabilities, 17);
#undef DXE_DS_SLOT

// ---------------------------------------------------------------------------
// System table
// ---------------------------------------------------------------------------
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Only four bytes wide: it ends at 36, and the compiler adds four bytes of padding so that the
  // next handle starts at 40.
  UINT32 FirmwareRevision;
  // Each console appears as a handle and the interface belonging to it; when one of a pair
  // changes, the other has to follow, and so does the CRC in Hdr.
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // The array has no end marker, so this count is its only bound, as in the loop of
  // InstalledTableIs.
  UINTN NumberOfTableEntries;
  // The array may be replaced by a larger one when an entry is added, so code should read the
  // pointer here again after an installation and not keep a copy.
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
// 24 bytes of header, 11 members of 8 bytes and one of 4 with 4 of padding: 24 + 88 + 8 = 120.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 48);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle) == 72);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 80);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

// The image entry point every driver has.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
