// The reset stage: the first code the QEMU target runs, from the machine's
// flash (`-bios reset.bin`), so that no other firmware ever runs before the
// PVH stage.
//
// QEMU describes the `-kernel`, `-initrd` and `-append` of its command line
// in its fw_cfg device, and has loaded a PVH kernel's segments into RAM.
// This stage reads the machine's memory table from fw_cfg, vets the
// kernel's ELF headers and finds its PVH entry note, puts the initrd as high
// as RAM below 4 GiB allows, and enters the kernel's PVH entry with a
// start-info record of its own (memory map, the initrd as the one module,
// the command line). When it cannot, it prints
// `reset: <reason>` on COM1 and makes QEMU exit with a status of its own
// (exit_codes.h).
#include "base/memory_routines.h"
#include "base/util.h"
#include "platform/qemu/com1.h"
#include "platform/qemu/exception_gates.h"
#include "platform/qemu/exit_codes.h"
#include "platform/qemu/fw_cfg.h"
#include "platform/qemu/port_io.h"
#include "platform/qemu/pvh_kernel.h"
#include "platform/qemu/reset_plan.h"
#include "platform/qemu/start_info.h"

extern "C" UINT8 __reset_ram_end[];
extern "C" UINT8 ResetExceptionStubs[];
extern "C" [[noreturn]] void ResetEnterPvh(UINT64 entry, UINT64 start_info);

namespace {

// The flash QEMU maps right below 4 GiB: this image, 64 KiB.
constexpr UINT64 kFlashBase = 0x100000000 - 0x10000;
constexpr UINT32 kMaxE820Entries = 64;
constexpr UINT32 kMaxMemoryRanges = 2 * kMaxE820Entries + 2;
constexpr UINT32 kMaxCommandLine = 4096;
constexpr UINT32 kKernelHeaderBytes = 8192;

// Everything the stage writes lies in .bss (RAM at 0x1000): the flash
// cannot be written. The records handed to the kernel are among it; the
// kernel copies what it keeps.
constinit IdtGate g_idt[kStageVectorCount] = {};
alignas(16) constinit FwCfgDmaAccess g_dma = {};
constinit bool g_dma_available = false;
constinit E820Entry g_e820[kMaxE820Entries] = {};
constinit PvhMemoryRange g_memory_map[kMaxMemoryRanges] = {};
constinit PvhModule g_module = {};
constinit CHAR8 g_command_line[kMaxCommandLine] = {};
constinit PvhStartInfo g_start_info = {};
constinit PvhKernel g_kernel = {};
constinit UINT8 g_kernel_header[kKernelHeaderBytes] = {};

[[noreturn]] void Exit(ResetExit code) {
  OutPort32(0xF4, code);
  HaltForever();
}

[[noreturn]] void Fail(const ResetFault& fault) {
  if (fault.Address != 0) {
    Com1Print("reset: %a (at 0x%lx)\n", fault.Reason, fault.Address);
  } else {
    Com1Print("reset: %a\n", fault.Reason);
  }
  Exit(fault.Code);
}

[[noreturn]] void Fail(ResetExit code, const CHAR8* reason) { Fail(ResetFault{code, reason, 0}); }

// The local APIC in virtual-wire mode, as a PC's firmware leaves it: the
// 8259 pair's interrupts reach the processor through LINT0 (ExtINT) and NMI
// through LINT1. Out of reset both lines are masked, and no interrupt of the
// 8259 (the platform's timer) would ever arrive.
void EnableVirtualWire() {
  constexpr UINT32 kCpuidApic = 1u << 9;
  constexpr UINT32 kMsrApicBase = 0x1B;
  constexpr UINT64 kApicGlobalEnable = 1u << 11;
  constexpr UINT32 kSpuriousVector = 0xF0 / 4, kLint0 = 0x350 / 4, kLint1 = 0x360 / 4;
  constexpr UINT32 kApicSoftwareEnable = 0x100, kSpurious = 0xFF, kExtInt = 0x700, kNmi = 0x400;
  if ((Cpuid(1).Edx & kCpuidApic) == 0) return;  // no local APIC: the 8259 drives INTR itself
  const UINT64 base = ReadMsr(kMsrApicBase);
  // Globally disabled, the APIC passes INTR on; above 4 GiB it is out of this map.
  if ((base & kApicGlobalEnable) == 0 || (base & ~UINT64(0xFFF)) >= 0x100000000) return;
  volatile UINT32* apic = AddressToPointer<volatile UINT32>(base & ~UINT64(0xFFF));
  apic[kSpuriousVector] = kApicSoftwareEnable | kSpurious;
  apic[kLint0] = kExtInt;
  apic[kLint1] = kNmi;
}

// --- The fw_cfg device --------------------------------------------------


// One DMA request, waited for; false when the device reports an error.
bool Dma(UINT32 control, UINT32 length, UINT64 address) {
  g_dma.Control = __builtin_bswap32(control);
  g_dma.Length = __builtin_bswap32(length);
  g_dma.Address = __builtin_bswap64(address);
  __asm__ volatile("" ::: "memory");
  // The request lies below 4 GiB: the write of the low half alone starts it.
  OutPort32(kFwCfgDmaAddressPort + 4, __builtin_bswap32(UINT32(PointerToAddress(&g_dma))));
  UINT32 status;
  do {
    __asm__ volatile("" ::: "memory");
    status = __builtin_bswap32(*static_cast<volatile UINT32*>(&g_dma.Control));
  } while ((status & ~kFwCfgDmaError) != 0);
  return (status & kFwCfgDmaError) == 0;
}

void Select(UINT16 key) { OutPort16(kFwCfgSelectorPort, key); }

// The next `length` bytes of the selected item.
bool ReadSelected(VOID* buffer, UINT64 length) {
  if (length > 0xFFFFFFFF) return false;
  if (g_dma_available) return length == 0 || Dma(kFwCfgDmaRead, UINT32(length), PointerToAddress(buffer));
  UINT8* bytes = static_cast<UINT8*>(buffer);
  for (UINT64 i = 0; i < length; ++i) bytes[i] = InPort8(kFwCfgDataPort);
  return true;
}

bool SkipSelected(UINT64 length) {
  if (length > 0xFFFFFFFF) return false;
  if (g_dma_available) return length == 0 || Dma(kFwCfgDmaSkip, UINT32(length), 0);
  for (UINT64 i = 0; i < length; ++i) InPort8(kFwCfgDataPort);
  return true;
}

bool ReadItem(UINT16 key, UINT64 offset, VOID* buffer, UINT64 length) {
  Select(key);
  return SkipSelected(offset) && ReadSelected(buffer, length);
}

UINT32 ReadItem32(UINT16 key) {
  UINT32 value = 0;
  if (!ReadItem(key, 0, &value, sizeof(value))) Fail(kResetNoFwCfg, "a transfer from fw_cfg failed");
  return value;
}

void OpenFwCfg() {
  CHAR8 signature[4] = {};
  Select(kFwCfgSignature);
  for (CHAR8& c : signature) c = CHAR8(InPort8(kFwCfgDataPort));
  if (CompareBytes(signature, "QEMU", 4) != 0) Fail(kResetNoFwCfg, "the machine has no fw_cfg device");
  g_dma_available = (ReadItem32(kFwCfgId) & kFwCfgIdDma) != 0;
}

bool ReadDirectory(VOID*, VOID* buffer, UINT32 length) { return ReadSelected(buffer, length); }

const UINT8* KernelBytes(VOID*, UINT64 address, UINT64) { return AddressToPointer<const UINT8>(address); }

UINT64 ResetMemoryEnd() { return PointerToAddress(__reset_ram_end); }

// --- The steps ------------------------------------------------------------

UINT32 ReadMemoryMap() {
  FwCfgFile file = {};
  Select(kFwCfgFileDirectory);
  const FwCfgLookup found = FindFwCfgFile({ReadDirectory, nullptr}, "etc/e820", &file);
  if (found == FwCfgLookup::kDeviceError) Fail(kResetNoFwCfg, "a transfer from fw_cfg failed");
  if (found == FwCfgLookup::kMissing) Fail(kResetNoMemoryMap, "fw_cfg has no etc/e820 memory table");
  const UINT32 entries = file.Size / sizeof(E820Entry);
  if (entries == 0 || file.Size % sizeof(E820Entry) != 0 || entries > kMaxE820Entries) {
    Fail(kResetNoMemoryMap, "etc/e820 is not a table of 1 to 64 entries of 20 bytes");
  }
  if (!ReadItem(file.Select, 0, g_e820, file.Size)) Fail(kResetNoFwCfg, "a transfer from fw_cfg failed");
  const UINT32 ranges = BuildMemoryMap(g_e820, entries, kFlashBase, g_memory_map, kMaxMemoryRanges);
  if (ranges == 0) Fail(kResetNoMemoryMap, "etc/e820 describes more ranges than the reset stage keeps");
  return ranges;
}

// The kernel's segments are in RAM already (QEMU loads a PVH kernel
// itself): vet its headers, find its PVH entry, and clear the bytes of each
// segment past its file bytes.
void LoadKernel(UINT32 ranges) {
  if (ReadItem32(kFwCfgKernelSize) == 0) Fail(kResetNoKernel, "no kernel was passed (-kernel stage.elf)");
  const UINT32 header_size = Min(ReadItem32(kFwCfgSetupSize), kKernelHeaderBytes);
  if (!ReadItem(kFwCfgSetupData, 0, g_kernel_header, header_size)) Fail(kResetNoFwCfg, "a transfer from fw_cfg failed");
  ResetFault fault = ReadKernelHeaders(g_kernel_header, header_size, &g_kernel);
  // Nothing is read from the segments before they are known to lie in RAM.
  if (fault.Reason == nullptr) fault = CheckSegments(g_kernel, g_memory_map, ranges, ResetMemoryEnd());
  if (fault.Reason == nullptr) fault = FindPvhEntry(g_kernel_header, header_size, {KernelBytes, nullptr}, &g_kernel);
  if (fault.Reason != nullptr) Fail(fault);
  if (g_kernel.Entry != ReadItem32(kFwCfgKernelEntry)) {
    Fail(kResetNoPvhEntry, "QEMU did not load the kernel as a PVH kernel (it has a multiboot header?)");
  }
  for (UINT32 i = 0; i < g_kernel.SegmentCount; ++i) {
    const PvhSegment& s = g_kernel.Segments[i];
    FillZero(AddressToPointer<UINT8>(s.Address + s.FileSize), s.MemorySize - s.FileSize);
  }
}

void LoadInitrd(UINT32 ranges) {
  const UINT32 size = ReadItem32(kFwCfgInitrdSize);
  if (size == 0) Fail(kResetNoInitrd, "no initrd was passed (-initrd main.fv)");
  const UINT64 base = PlaceInitrd(size, g_kernel, g_memory_map, ranges, ResetMemoryEnd());
  if (base == 0) Fail(kResetNoMemory, "RAM below 4 GiB has no room for the initrd beside the kernel");
  if (!ReadItem(kFwCfgInitrdData, 0, AddressToPointer<VOID>(base), size)) {
    Fail(kResetNoFwCfg, "a transfer of the initrd from fw_cfg failed");
  }
  g_module = {base, size, 0, 0};
}

// The -append text; QEMU's item holds it with its NUL (an empty text is "").
UINT64 ReadCommandLine() {
  const UINT32 size = ReadItem32(kFwCfgCommandLineSize);
  if (size <= 1) return 0;
  if (size > kMaxCommandLine) Fail(kResetCommandLineTooLong, "the command line (-append) is longer than 4095 bytes");
  if (!ReadItem(kFwCfgCommandLineData, 0, g_command_line, size)) Fail(kResetNoFwCfg, "a transfer from fw_cfg failed");
  g_command_line[size - 1] = 0;
  return PointerToAddress(g_command_line);
}

}  // namespace

extern "C" [[noreturn]] void ResetException(UINT64 vector, const UINT64* frame) {
  // frame: error code, RIP, CS, RFLAGS, RSP, SS.
  Com1Print("reset: processor exception %u (error code %lx) at RIP %016lx\n", UINT32(vector), frame[0], frame[1]);
  Exit(kResetException);
}

namespace {

// Software can jump to the reset vector without resetting the machine (an
// operating system's BIOS restart, the last resort of Linux's reboot): RAM
// then holds what that software left, not the stage QEMU loaded. The host
// bridge's PAM registers return to 0 only on a real reset, so the stage
// marks one of them on every start (the 16 KiB at 0xC0000, outside every
// memory map, read from RAM instead of the bus), and finding the mark means
// it ran before without a reset: it resets the machine through port 0xCF9,
// which QEMU does from scratch (or, with -no-reboot, ends with status 0).
void ResetUnlessFreshFromReset() {
  constexpr UINT32 kPamAddress = 0x80000000u | 0x90;  // bus 0, device 0, function 0, dword of PAM0-PAM3
  constexpr UINT16 kConfigAddressPort = 0xCF8, kPam1Port = 0xCFC + 1;
  constexpr UINT8 kPam1Mark = 0x01;  // 0xC0000-0xC3FFF: reads from RAM, writes to the bus
  OutPort32(kConfigAddressPort, kPamAddress);
  if ((InPort8(kPam1Port) & 0x03) != 0) {
    Com1Print("reset: entered again without a reset of the machine; resetting it\n");
    OutPort8(0xCF9, 0x02);
    OutPort8(0xCF9, 0x06);
    HaltForever();
  }
  OutPort8(kPam1Port, UINT8(InPort8(kPam1Port) | kPam1Mark));
}

}  // namespace

extern "C" [[noreturn]] void ResetMain() {
  InitializeCom1();
  ResetUnlessFreshFromReset();
  InstallExceptionGates(g_idt, ResetExceptionStubs);
  EnableVirtualWire();
  OpenFwCfg();

  const UINT32 ranges = ReadMemoryMap();
  LoadKernel(ranges);
  LoadInitrd(ranges);
  const UINT64 command_line = ReadCommandLine();

  g_start_info = {};
  g_start_info.Magic = kPvhStartInfoMagic;
  g_start_info.Version = 1;
  g_start_info.ModuleCount = 1;
  g_start_info.ModuleListAddress = PointerToAddress(&g_module);
  g_start_info.CommandLineAddress = command_line;
  g_start_info.MemoryMapAddress = PointerToAddress(g_memory_map);
  g_start_info.MemoryMapEntries = ranges;

  Com1Print("reset: PVH entry %08lx, initrd at %08lx (%lu bytes), %u memory ranges, fw_cfg by %a\n", g_kernel.Entry,
            g_module.Address, g_module.Size, ranges, g_dma_available ? "DMA" : "its data port");
  ResetEnterPvh(g_kernel.Entry, PointerToAddress(&g_start_info));
}
