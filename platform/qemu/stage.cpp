// The stage: the earlier boot phase of the QEMU target.
//
// QEMU loads it with `-kernel stage.elf -initrd main.fv`, and the reset
// stage (reset.cpp) enters its PVH entry with the start-info record. It
// describes the machine to the DXE core in a hand-off list (memory from the
// PVH memory map, its own allocations, the volume, the processor's address
// widths, the vector hand-off rows), loads the core's image from the volume
// with the core's own loader, and jumps to the core's entry on a fresh
// stack. When it cannot, it prints the reason on COM1 and makes QEMU exit
// with a status of its own (exit_codes.h).
#include "base/memory_routines.h"
#include "base/util.h"
#include "efi/hob.h"
#include "image/pe_loader.h"
#include "platform/qemu/com1.h"
#include "platform/qemu/command_line.h"
#include "platform/qemu/exception_gates.h"
#include "platform/qemu/exit_codes.h"
#include "platform/qemu/hand_off.h"
#include "platform/qemu/memory_plan.h"
#include "platform/qemu/port_io.h"
#include "platform/qemu/start_info.h"
#include "platform/qemu/volume.h"

extern "C" UINT8 __stage_start[];
extern "C" UINT8 __stage_end[];
extern "C" UINT8 StageExceptionStubs[];
extern "C" [[noreturn]] void StageJumpToCore(UINT64 entry, VOID* hand_off_list, UINT64 stack_top);

namespace {

// The stage's window, right above its image: the hand-off list grows up
// from its bottom, the allocations below come down from its top.
constexpr UINT64 kWindowBytes = 8 * 1024 * 1024;
constexpr UINT64 kListCapacity = 64 * 1024;
constexpr UINT64 kCoreStackBytes = 128 * 1024;
constexpr UINT32 kMaxMemoryRanges = 128;
constexpr UINT64 kMaxCommandLine = 1024;
// The identity map's 2 MiB pages reach 256 TiB at most (one PML4).
constexpr UINT64 kMaxMappedTop = UINT64(512) * 512 * 0x40000000;

constexpr UINT16 kPic1Command = 0x20, kPic1Data = 0x21, kPic2Command = 0xA0, kPic2Data = 0xA1;
constexpr UINT8 kFirstIrqVector = 0x20;
constexpr UINT32 kBreakpointVector = 3;

constexpr EFI_GUID kNoName = {};
// The owner of the vector hand-off rows: this stage.
constexpr EFI_GUID kStageGuid = MakeGuid("5A6E2D0C-7B43-4D8E-9C61-0F3B9A7E4C21");

// The stage's IDT stays in use after the hand-off: the core installs its own
// stubs into it and keeps the stage's breakpoint handler as the earlier
// handler of a HOOK_AFTER vector.
constinit IdtGate g_idt[kStageVectorCount] = {};
constinit PvhMemoryRange g_memory_map[kMaxMemoryRanges] = {};
constinit UINT32 g_memory_ranges = 0;
constinit CHAR8 g_command_line[kMaxCommandLine] = {};

[[noreturn]] void Exit(StageExit code) {
  OutPort32(kQemuDebugExitPort, code);
  HaltForever();
}

[[noreturn]] void Fail(const StageFault& fault) {
  if (fault.Offset != 0) {
    Com1Print("stage: %a (volume offset 0x%lx)\n", fault.Reason, fault.Offset);
  } else {
    Com1Print("stage: %a\n", fault.Reason);
  }
  Exit(fault.Code);
}

[[noreturn]] void Fail(StageExit code, const CHAR8* reason) { Fail(StageFault{code, reason, 0}); }

// The 8259 pair moved off the exception vectors (the BIOS leaves the first
// at vector 8) to 0x20-0x2F, with every line masked until a timer driver
// opens its own.
void QuietInterruptControllers() {
  OutPort8(kPic1Command, 0x11);
  OutPort8(kPic2Command, 0x11);
  OutPort8(kPic1Data, kFirstIrqVector);
  OutPort8(kPic2Data, kFirstIrqVector + 8);
  OutPort8(kPic1Data, 0x04);
  OutPort8(kPic2Data, 0x02);
  OutPort8(kPic1Data, 0x01);
  OutPort8(kPic2Data, 0x01);
  OutPort8(kPic1Data, 0xFF);
  OutPort8(kPic2Data, 0xFF);
}

const PvhStartInfo* ReadStartInfo(UINT64 address) {
  if (address == 0) Fail(kStageBadStartInfo, "no PVH start-info record was passed");
  const auto* info = AddressToPointer<const PvhStartInfo>(address);
  if (info->Magic != kPvhStartInfoMagic) Fail(kStageBadStartInfo, "the PVH start-info record has a wrong magic value");
  if (info->Version < 1 || info->MemoryMapEntries == 0 || info->MemoryMapAddress == 0) {
    Fail(kStageBadStartInfo, "the PVH start-info record carries no memory map");
  }
  // The record and the map lie in memory the core may hand out: keep copies.
  g_memory_ranges = Min(info->MemoryMapEntries, kMaxMemoryRanges);
  CopyMem(g_memory_map, AddressToPointer<const VOID>(info->MemoryMapAddress), g_memory_ranges * sizeof(PvhMemoryRange));
  if (info->CommandLineAddress != 0) {
    const auto* text = AddressToPointer<const CHAR8>(info->CommandLineAddress);
    for (UINT64 i = 0; i + 1 < kMaxCommandLine && text[i] != 0; ++i) g_command_line[i] = text[i];
  }
  return info;
}

UINT8 PhysicalAddressBits() {
  if (Cpuid(0x80000000).Eax >= 0x80000008) return UINT8(Cpuid(0x80000008).Eax & 0xFF);
  return 36;
}

struct LoadedCore {
  UINT64 Base;
  UINT64 Pages;
  UINT64 Entry;
};

LoadedCore LoadCore(const CoreImage& core, Carver* carver) {
  ImageFileRecord file = {kImageFileRecordTag, 0, core.Image, core.ImageSize};
  LoaderContext context = {};
  context.ReadImage = ReadFromImageBuffer;
  context.ReadHandle = &file;
  EFI_STATUS status = QueryImageInfo(&context);
  if (EFI_ERROR(status)) {
    Com1Print("stage: the loader refused the core's image headers (%r, diagnostic %u)\n", status, context.Diagnostic);
    Exit(kStageBadCoreImage);
  }
  if (context.MachineType != IMAGE_FILE_MACHINE_AMD64) Fail(kStageBadCoreImage, "the core's image is not an x64 image");
  if (context.ImageSize == 0) Fail(kStageBadCoreImage, "the core's image has no sections");
  const UINT64 pages = AlignUp(context.ImageSize, kStagePageSize) / kStagePageSize;
  const UINT64 alignment = Max(UINT64(context.SectionAlign), kStagePageSize);
  const UINT64 base = carver->Carve(pages * kStagePageSize, alignment);
  if (base == 0) Fail(kStageNoMemory, "the stage's window has no room for the core's image");
  context.LoadAddress = base;
  context.ImageSize = pages * kStagePageSize;
  status = LoadImageSections(&context);
  if (!EFI_ERROR(status)) status = ApplyRelocations(&context);
  if (EFI_ERROR(status)) {
    Com1Print("stage: the loader could not place the core's image (%r, diagnostic %u)\n", status, context.Diagnostic);
    Exit(kStageBadCoreImage);
  }
  if (context.EntryAddress == 0) Fail(kStageBadCoreImage, "the core's entry point lies outside its image");
  return {base, pages, context.EntryAddress};
}

}  // namespace

// Called once the processor is in long mode on the stage's own stack.
extern "C" void StageException(UINT64 vector, UINT64* frame) {
  // frame: error code, RIP, CS, RFLAGS, RSP, SS.
  if (vector == kBreakpointVector) {
    // The frame is the one the core prepared: it returns into the core.
    Com1Print("stage: the earlier breakpoint handler ran (return to %016lx)\n", frame[1]);
    return;
  }
  Com1Print("stage: processor exception %u (error code %lx) at RIP %016lx\n", UINT32(vector), frame[0], frame[1]);
  Exit(kStageException);
}

extern "C" [[noreturn]] void StageMain(UINT64 start_info_address) {
  InitializeCom1();
  InstallExceptionGates(g_idt, StageExceptionStubs);
  QuietInterruptControllers();

  const PvhStartInfo* info = ReadStartInfo(start_info_address);
  if (info->ModuleCount == 0 || info->ModuleListAddress == 0) {
    Fail(kStageNoVolume, "no firmware volume was passed as a module (-initrd)");
  }
  const PvhModule module = *AddressToPointer<const PvhModule>(info->ModuleListAddress);
  if (module.Size == 0 || module.Size > ~UINT64(0) - module.Address - kStagePageSize ||
      RamRangeHolding(g_memory_map, g_memory_ranges, module.Address, module.Address + module.Size) == nullptr) {
    Fail(kStageBadVolume, "the module does not lie in RAM");
  }

  const UINT64 stage_start = PointerToAddress(__stage_start);
  const UINT64 stage_end = PointerToAddress(__stage_end);
  const UINT64 window_bottom = AlignUp(stage_end, kStagePageSize);
  const UINT64 window_top = window_bottom + kWindowBytes;
  const UINT64 module_end = module.Address + AlignUp(module.Size, kStagePageSize);
  if (RamRangeHolding(g_memory_map, g_memory_ranges, stage_start, window_top) == nullptr ||
      (module.Address < window_top && window_bottom < module_end)) {
    Fail(kStageNoMemory, "the memory map leaves no room for the stage's window above it");
  }
  Carver carver = {window_bottom + kListCapacity, window_top};

  const UINT64 mapped_top = Max(HighestRamEnd(g_memory_map, g_memory_ranges), UINT64(0x100000000));
  if (mapped_top > kMaxMappedTop) Fail(kStageNoMemory, "the machine's memory reaches beyond what the page tables map");
  const UINT64 table_pages = IdentityMapPages(mapped_top);
  const UINT64 tables = carver.Carve(table_pages * kStagePageSize, kStagePageSize);
  if (tables == 0) Fail(kStageNoMemory, "the stage's window has no room for the page tables");
  FillZero(AddressToPointer<VOID>(tables), table_pages * kStagePageSize);
  const UINT64 pml4 = WriteIdentityMap(AddressToPointer<UINT64>(tables), tables, mapped_top);
  __asm__ volatile("movq %0, %%cr3" ::"r"(pml4) : "memory");

  CoreImage core = {};
  const StageFault fault = FindCoreImage(AddressToPointer<const VOID>(module.Address), module.Size, &core);
  if (fault.Reason != nullptr) Fail(fault);
  const LoadedCore loaded = LoadCore(core, &carver);

  const UINT64 stack = carver.Carve(kCoreStackBytes, kStagePageSize);
  if (stack == 0) Fail(kStageNoMemory, "the stage's window has no room for the core's stack");

  HandOffBuilder list(AddressToPointer<VOID>(window_bottom), kListCapacity);
  DescribeMemory(g_memory_map, g_memory_ranges, &list);
  // Page 0 is never handed out, so that no allocation can return a null address.
  if (RamRangeHolding(g_memory_map, g_memory_ranges, 0, kStagePageSize) != nullptr) {
    list.AddAllocation(0, kStagePageSize, EfiBootServicesData, kNoName);
  }
  // The stage's image holds the GDT and IDT in use and the breakpoint handler.
  list.AddAllocation(stage_start, window_bottom - stage_start, EfiBootServicesData, kNoName);
  list.AddAllocation(tables, table_pages * kStagePageSize, EfiBootServicesData, kNoName);
  list.AddModule(loaded.Base, loaded.Pages * kStagePageSize, core.FileName, loaded.Entry);
  list.AddAllocation(stack, kCoreStackBytes, EfiBootServicesData, EFI_HOB_MEMORY_ALLOC_STACK_GUID);
  list.AddAllocation(module.Address, AlignUp(module.Size, kStagePageSize), EfiBootServicesData, kNoName);
  list.AddVolume(module.Address, core.VolumeLength);
  list.AddCpu(PhysicalAddressBits(), 16);
  const EFI_VECTOR_HANDOFF_INFO rows[] = {
      {kBreakpointVector, EFI_VECTOR_HANDOFF_HOOK_AFTER, kStageGuid},
      {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, kStageGuid},
  };
  list.AddGuid(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, rows, sizeof(rows));
  UINT64 command_line_length = 0;
  while (g_command_line[command_line_length] != 0) ++command_line_length;
  if (command_line_length != 0) list.AddGuid(kQemuCommandLineGuid, g_command_line, command_line_length + 1);
  VOID* hand_off_list = list.Finish(window_bottom, window_top, carver.Top);
  if (hand_off_list == nullptr) Fail(kStageListTooLarge, "the hand-off list outgrew the stage's buffer");

  Com1Print("stage: DXE core at %016lx (%lu pages), entry %016lx, hand-off list at %016lx\n", loaded.Base, loaded.Pages,
        loaded.Entry, PointerToAddress(hand_off_list));
  StageJumpToCore(loaded.Entry, hand_off_list, stack + kCoreStackBytes);
}
