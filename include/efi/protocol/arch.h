// Architectural protocol interfaces that the core calls on platform drivers,
// laid out as platform drivers produce them.
#pragma once

#include "base/list.h"
#include "efi/device_path.h"
#include "efi/memory.h"

// Gives the core and the platform drivers a shared binary contract: a driver publishes a table of
// function pointers under a GUID, and the core finds it by that GUID and calls through it, passing
// the table back as This. Control also flows the other way, since the CPU, timer and watchdog
// tables accept callbacks that the driver later invokes. The runtime protocol is different: it is
// pure data, lists and a memory map shared by both sides. Member order and size are part of the
// contract, which the assertions hold to a 64-bit layout.
inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID = MakeGuid("A46423E3-4617-49F1-B9FF-D1BFA9115839");
inline constexpr EFI_GUID EFI_CPU_ARCH_PROTOCOL_GUID = MakeGuid("26BACCB1-6F42-11D4-BCE7-0080C73C8881");
inline constexpr EFI_GUID EFI_METRONOME_ARCH_PROTOCOL_GUID = MakeGuid("26BACCB2-6F42-11D4-BCE7-0080C73C8881");
inline constexpr EFI_GUID EFI_TIMER_ARCH_PROTOCOL_GUID = MakeGuid("26BACCB3-6F42-11D4-BCE7-0080C73C8881");
inline constexpr EFI_GUID EFI_BDS_ARCH_PROTOCOL_GUID = MakeGuid("665E3FF6-46CC-11D4-9A38-0090273FC14D");
inline constexpr EFI_GUID EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID = MakeGuid("665E3FF5-46CC-11D4-9A38-0090273FC14D");
inline constexpr EFI_GUID EFI_RUNTIME_ARCH_PROTOCOL_GUID = MakeGuid("B7DFB4E1-052F-449F-87BE-9818FC91B733");
// No structure goes with this GUID here: the protocol's presence is the message, telling the core
// that the variable services are ready to use.
inline constexpr EFI_GUID EFI_VARIABLE_ARCH_PROTOCOL_GUID = MakeGuid("1E5668E2-8481-11D4-BCF1-0080C73C8881");
inline constexpr EFI_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID = MakeGuid("6441F818-6362-4E44-B570-7DBA31DD2453");
inline constexpr EFI_GUID EFI_CAPSULE_ARCH_PROTOCOL_GUID = MakeGuid("5053697E-2CBC-4819-90D9-0580DEEE5754");
inline constexpr EFI_GUID EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID = MakeGuid("1DA97072-BDDC-4B30-99F1-72A0B56FFF2A");
inline constexpr EFI_GUID EFI_RESET_ARCH_PROTOCOL_GUID = MakeGuid("27CFAC88-46CC-11D4-9A38-0090273FC14D");
inline constexpr EFI_GUID EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID = MakeGuid("27CFAC87-46CC-11D4-9A38-0090273FC14D");
inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID = MakeGuid("94AB2F58-1438-4EF1-9152-18941A3A0E68");
inline constexpr EFI_GUID EFI_SMM_BASE2_PROTOCOL_GUID = MakeGuid("F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191");

// --- CPU -------------------------------------------------------------------
struct EFI_CPU_ARCH_PROTOCOL;
typedef UINT32 EFI_CPU_FLUSH_TYPE;
typedef INTN EFI_EXCEPTION_TYPE;
// SystemContext points to the saved registers, whose layout depends on the processor, so a handler
// must cast it to the matching type.
typedef VOID(EFIAPI* EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE InterruptType, VOID* SystemContext);

struct EFI_CPU_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FlushDataCache)
  (EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start, UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType);
  EFI_STATUS(EFIAPI* EnableInterrupt)(EFI_CPU_ARCH_PROTOCOL* This);
  // Disabling does not nest. Code that may run with interrupts already off should read
  // GetInterruptState first and enable them again only if they were on.
  EFI_STATUS(EFIAPI* DisableInterrupt)(EFI_CPU_ARCH_PROTOCOL* This);
  EFI_STATUS(EFIAPI* GetInterruptState)(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State);
  EFI_STATUS(EFIAPI* Init)(EFI_CPU_ARCH_PROTOCOL* This, UINT32 InitType);
  // Each InterruptType has one handler: a null InterruptHandler removes it, and it must be removed
  // before another can be registered.
  EFI_STATUS(EFIAPI* RegisterInterruptHandler)
  (EFI_CPU_ARCH_PROTOCOL* This, EFI_EXCEPTION_TYPE InterruptType, EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
  // TimerIndex must be below NumberOfTimers. TimerPeriod is in femtoseconds, unlike the 100 ns
  // units of the timer protocol: a 1 GHz counter reports 1000000.
  EFI_STATUS(EFIAPI* GetTimerValue)
  (EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex, UINT64* TimerValue, UINT64* TimerPeriod);
  EFI_STATUS(EFIAPI* SetMemoryAttributes)
  (EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
// Eight pointers of 8 bytes and two 32-bit values: 64 + 8.
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 72);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes) == 56);

// --- Timer -----------------------------------------------------------------
struct EFI_TIMER_ARCH_PROTOCOL;
// Called at interrupt time with the time elapsed since the last call, in 100 ns units.
typedef VOID(EFIAPI* EFI_TIMER_NOTIFY)(UINT64 Time);

struct EFI_TIMER_ARCH_PROTOCOL {
  // Holds one handler at a time, and a null NotifyFunction unregisters it. Register before
  // starting the timer so that no tick goes unreported.
  EFI_STATUS(EFIAPI* RegisterHandler)(EFI_TIMER_ARCH_PROTOCOL* This, EFI_TIMER_NOTIFY NotifyFunction);
  // In 100 ns units, so 10 ms is 100000; zero turns the timer interrupt off. The hardware may
  // round the period, so use GetTimerPeriod for the value in effect.
  EFI_STATUS(EFIAPI* SetTimerPeriod)(EFI_TIMER_ARCH_PROTOCOL* This, UINT64 TimerPeriod);
  EFI_STATUS(EFIAPI* GetTimerPeriod)(EFI_TIMER_ARCH_PROTOCOL* This, UINT64* TimerPeriod);
  EFI_STATUS(EFIAPI* GenerateSoftInterrupt)(EFI_TIMER_ARCH_PROTOCOL* This);
};
static_assert(sizeof(EFI_TIMER_ARCH_PROTOCOL) == 32);

// --- Metronome -------------------------------------------------------------
struct EFI_METRONOME_ARCH_PROTOCOL;
struct EFI_METRONOME_ARCH_PROTOCOL {
  // Waits for TickNumber periods of TickPeriod. With TickPeriod 1000, or 100 us, a 1 ms delay
  // takes 10 ticks. The first tick may already be partly over, so a caller that needs a guaranteed
  // minimum asks for one more.
  EFI_STATUS(EFIAPI* WaitForTick)(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 TickNumber);
  UINT32 TickPeriod;  // 100 ns units
};
static_assert(sizeof(EFI_METRONOME_ARCH_PROTOCOL) == 16);
static_assert(offsetof(EFI_METRONOME_ARCH_PROTOCOL, TickPeriod) == 8);

// --- Watchdog timer --------------------------------------------------------
struct EFI_WATCHDOG_TIMER_ARCH_PROTOCOL;
typedef VOID(EFIAPI* EFI_WATCHDOG_TIMER_NOTIFY)(UINT64 Time);
struct EFI_WATCHDOG_TIMER_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* RegisterHandler)(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* This, EFI_WATCHDOG_TIMER_NOTIFY NotifyFunction);
  // A countdown rather than a repeating tick: each call restarts it and zero stops it. The units
  // are again 100 ns, so five minutes is 3000000000, too large for a signed 32-bit value.
  EFI_STATUS(EFIAPI* SetTimerPeriod)(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* This, UINT64 TimerPeriod);
  EFI_STATUS(EFIAPI* GetTimerPeriod)(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* This, UINT64* TimerPeriod);
};
static_assert(sizeof(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL) == 24);

// --- Runtime ---------------------------------------------------------------
struct EFI_RUNTIME_IMAGE_ENTRY {
  VOID* ImageBase;
  UINT64 ImageSize;
  // Fix-up data kept from loading, needed to relocate the image again when the system moves to
  // virtual addresses.
  VOID* RelocationData;
  EFI_HANDLE Handle;
  // Chains the entry into ImageHead. The link lies at offset 32, not at the start, so a list walk
  // must subtract that offset to get back to the entry.
  LIST_ENTRY Link;
};
static_assert(sizeof(EFI_RUNTIME_IMAGE_ENTRY) == 48);

struct EFI_RUNTIME_EVENT_ENTRY {
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID* NotifyContext;
  EFI_EVENT* Event;
  LIST_ENTRY Link;
};
static_assert(sizeof(EFI_RUNTIME_EVENT_ENTRY) == 56);

// Filled in jointly: the core keeps the image and event lists, and the runtime driver walks them
// when the operating system sets virtual addresses.
struct EFI_RUNTIME_ARCH_PROTOCOL {
  LIST_ENTRY ImageHead;
  LIST_ENTRY EventHead;
  // The step between descriptors, which may be larger than sizeof(EFI_MEMORY_DESCRIPTOR). Advance
  // by this many bytes, not by array indexing.
  UINTN MemoryDescriptorSize;
  UINT32 MemoryDescriptorVersion;
  // In bytes, not entries: 4608 with a descriptor size of 48 means 96 descriptors.
  UINTN MemoryMapSize;
  EFI_MEMORY_DESCRIPTOR* MemoryMapPhysical;
  EFI_MEMORY_DESCRIPTOR* MemoryMapVirtual;
  BOOLEAN VirtualMode;
  // Separate from VirtualMode because boot services end first: between the two changes, runtime
  // code still runs at physical addresses.
  BOOLEAN AtRuntime;
};
static_assert(offsetof(EFI_RUNTIME_ARCH_PROTOCOL, EventHead) == 16);
static_assert(offsetof(EFI_RUNTIME_ARCH_PROTOCOL, MemoryDescriptorVersion) == 40);
static_assert(offsetof(EFI_RUNTIME_ARCH_PROTOCOL, MemoryMapSize) == 48);
static_assert(offsetof(EFI_RUNTIME_ARCH_PROTOCOL, VirtualMode) == 72);
static_assert(offsetof(EFI_RUNTIME_ARCH_PROTOCOL, AtRuntime) == 73);

// --- BDS -------------------------------------------------------------------
struct EFI_BDS_ARCH_PROTOCOL;
struct EFI_BDS_ARCH_PROTOCOL {
  // Has no status to return. If it does return, the core dispatches any newly available drivers
  // and calls it again.
  VOID(EFIAPI* Entry)(EFI_BDS_ARCH_PROTOCOL* This);
};
static_assert(sizeof(EFI_BDS_ARCH_PROTOCOL) == 8);

// --- Security --------------------------------------------------------------
struct EFI_SECURITY_ARCH_PROTOCOL;
struct EFI_SECURITY_ARCH_PROTOCOL {
  // Judges a file by its origin and its EFI_AUTH_STATUS bits alone, as it gets no contents. The
  // status separates a file that may be used later, EFI_SECURITY_VIOLATION, from one refused
  // outright, EFI_ACCESS_DENIED.
  EFI_STATUS(EFIAPI* FileAuthenticationState)
  (const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File);
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);

struct EFI_SECURITY2_ARCH_PROTOCOL;
struct EFI_SECURITY2_ARCH_PROTOCOL {
  // Receives the bytes of the file as well, so the decision can rest on a signature or hash of the
  // contents.
  EFI_STATUS(EFIAPI* FileAuthentication)
  (const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* FileBuffer,
   UINTN FileSize, BOOLEAN BootPolicy);
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);

// --- SMM base 2 ------------------------------------------------------------
struct EFI_SMM_BASE2_PROTOCOL;
struct EFI_SMM_BASE2_PROTOCOL {
  // The answer is in InSmram; the return value only says whether the query worked, so check both.
  EFI_STATUS(EFIAPI* InSmm)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
  EFI_STATUS(EFIAPI* GetSmstLocation)(const EFI_SMM_BASE2_PROTOCOL* This, VOID** Smst);
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
