#include "diag/exception.h"

#include "base/memory_routines.h"
#include "base/util.h"
#include "common/hand_off_list.h"
#include "diag/debug.h"
#include "efi/pe.h"
#include "image/pe_loader.h"

constinit ExceptionVectorRecord ExceptionVectorTable[kExceptionVectorCount] = {};
constinit volatile UINT64 ExceptionReportLock = kSpinLockFree;
constinit EFI_CPU_INTERRUPT_HANDLER ExceptionCallbacks[kExceptionVectorCount] = {};
constinit UINT32 HandledVectorCount = 0;
constinit volatile UINT32 ExceptionReportOwner = kNoProcessor;
constinit UINT64 ExceptionScanBase = 0;
constinit UINT64 ExceptionScanLimit = ~UINT64{0};

namespace {

constexpr const CHAR8* kExceptionNames[] = {
    "#DE - Divide Error",
    "#DB - Debug",
    "NMI Interrupt",
    "#BP - Breakpoint",
    "#OF - Overflow",
    "#BR - BOUND Range Exceeded",
    "#UD - Invalid Opcode",
    "#NM - Device Not Available",
    "#DF - Double Fault",
    "Coprocessor Segment Overrun",
    "#TS - Invalid TSS",
    "#NP - Segment Not Present",
    "#SS - Stack Fault Fault",
    "#GP - General Protection",
    "#PF - Page-Fault",
    "Reserved",
    "#MF - x87 FPU Floating-Point Error",
    "#AC - Alignment Check",
    "#MC - Machine-Check",
    "#XM - SIMD floating-point",
    "#VE - Virtualization",
};
constexpr UINTN kExceptionNameCount = sizeof(kExceptionNames) / sizeof(kExceptionNames[0]);

constexpr UINT64 kRflagsInterruptEnable = 0x200;
constexpr UINT16 kTeMachineIa32 = 0x14C;
constexpr UINT16 kTeMachineX64 = 0x8664;

// How many reports the owner of ExceptionReportLock has entered: 1 while it
// prints its own, 2 while it prints the report of a fault inside that one.
constinit UINT32 ReportDepth = 0;

// The report's lines from the exception header to FXSAVE_STATE.
void PrintRegisters(UINTN vector, const EFI_SYSTEM_CONTEXT_X64* c);

// The processor that runs each vector's callback, or kNoProcessor: a fault
// of the same vector inside the callback is reported instead of calling the
// callback again, which would fault again without end.
struct ProcessorPerVector {
  UINT32 Processor[kExceptionVectorCount];
};
constexpr ProcessorPerVector NoProcessors() {
  ProcessorPerVector none{};
  for (UINT32& p : none.Processor) p = kNoProcessor;
  return none;
}
constinit ProcessorPerVector CallbackOwner = NoProcessors();

// Stops this processor for good with interrupts disabled.
[[noreturn]] void StopForever() {
  ArchDisableInterrupts();
  ArchHalt("processor exception");
}

void AcquireSpinLock(volatile UINT64* lock) {
  while (ArchCompareExchange64(lock, kSpinLockFree, kSpinLockHeld) != kSpinLockFree) ArchPause();
}

void ReleaseReportLock() {
  ReportDepth = 0;
  ExceptionReportOwner = kNoProcessor;
  ExceptionReportLock = kSpinLockFree;
}

UINT16 Read16(UINT64 address) { return *reinterpret_cast<const volatile UINT16*>(UINTN(address)); }
UINT32 Read32(UINT64 address) { return *reinterpret_cast<const volatile UINT32*>(UINTN(address)); }

UINT64 GateHandler(const IA32_IDT_GATE& e) {
  return UINT64(e.OffsetLow) | UINT64(e.OffsetMid) << 16 | UINT64(e.OffsetHigh) << 32;
}

// Walks down from the page of RIP to the first page that starts a PE or TE
// image and prints which one it is, or that there is none above 0 (or above
// the bottom of the scan window).
void ReportImage(UINT64 rip) {
  for (UINT64 p = rip & ~UINT64{0xFFF};; p -= 4096) {
    if (p == 0 || p < ExceptionScanBase || p >= ExceptionScanLimit) {
      SerialDebugPrint("!!!! Can't find image information. !!!!\n");
      return;
    }
    UINT64 entry = 0;
    const UINT16 magic = Read16(p);
    if (magic == EFI_IMAGE_DOS_SIGNATURE) {
      const UINT64 h = p + Read32(p + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
      if (!(p < h && h < rip) || Read32(h) != EFI_IMAGE_NT_SIGNATURE) continue;
      SerialDebugPrint("!!!! Find PE image ");
      entry = p + Read32(h + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.AddressOfEntryPoint));
    } else if (magic == EFI_TE_IMAGE_HEADER_SIGNATURE) {
      const UINT16 machine = Read16(p + offsetof(EFI_TE_IMAGE_HEADER, Machine));
      if (machine != kTeMachineIa32 && machine != kTeMachineX64) continue;
      SerialDebugPrint("!!!! Find TE image ");
      entry = p + Read32(p + offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint)) -
              Read16(p + offsetof(EFI_TE_IMAGE_HEADER, StrippedSize)) + sizeof(EFI_TE_IMAGE_HEADER);
    } else {
      continue;
    }
    const CHAR8* pdb = FindPdbName(reinterpret_cast<const VOID*>(UINTN(p)));
    if (pdb != nullptr) {
      SerialDebugPrint("%a", pdb);
    } else {
      SerialDebugPrint("(No PDB) ");
    }
    SerialDebugPrint(" (ImageBase=%016lx, EntryPoint=%016lx) !!!!\n", p, entry);
    return;
  }
}

}  // namespace

const CHAR8* ExceptionName(UINTN vector) {
  return vector < kExceptionNameCount ? kExceptionNames[vector] : "Reserved";
}

void InstallExceptionHandlers(IA32_IDT_GATE* idt, const StubDescriptor* descriptor, UINT32 count) {
  const UINT16 cs = ArchReadCs();
  count = Min(count, kExceptionVectorCount);
  for (UINT32 n = 0; n < count; ++n) {
    IA32_IDT_GATE& e = idt[n];
    ExceptionVectorRecord& record = ExceptionVectorTable[n];
    e.Selector = cs;
    switch (record.HookAttribute) {
      case EFI_VECTOR_HANDOFF_DO_NOT_HOOK:
        continue;
      case EFI_VECTOR_HANDOFF_HOOK_AFTER:
        record.HookLock = kSpinLockFree;
        CopyMem(record.AfterHookStub, reinterpret_cast<const VOID*>(UINTN(descriptor->HookAfterTemplate)),
                kExceptionStubSize);
        record.AfterHookStub[1] = UINT8(n);
        [[fallthrough]];
      case EFI_VECTOR_HANDOFF_HOOK_BEFORE:
        record.PreviousHandler = GateHandler(e);
        break;
      default:
        break;
    }
    const UINT64 handler = descriptor->Stubs + descriptor->StubSize * n;
    e.OffsetLow = UINT16(handler);
    e.OffsetMid = UINT16(handler >> 16);
    e.OffsetHigh = UINT32(handler >> 32);
    e.TypeAttributes = kInterruptGateType;
  }
  HandledVectorCount = count;
}

void SetUpExceptionHandlers(VOID* hand_off_list) {
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(&EFI_VECTOR_HANDOFF_INFO_PPI_GUID, hand_off_list);
  SetMem(ExceptionVectorTable, sizeof(ExceptionVectorTable), 0xFF);
  if (hob != nullptr) {
    // Rows are read up to the end marker, but never past the record itself.
    const auto* rows = static_cast<const EFI_VECTOR_HANDOFF_INFO*>(GuidHobData(hob));
    const UINTN row_count = GuidHobDataSize(hob) / sizeof(EFI_VECTOR_HANDOFF_INFO);
    for (UINTN i = 0; i < row_count; ++i) {
      EFI_VECTOR_HANDOFF_INFO row;
      CopyMem(&row, &rows[i], sizeof(row));
      if (row.Attribute == EFI_VECTOR_HANDOFF_LAST_ENTRY) break;
      // An attribute this core does not know leaves every vector with the
      // handler it had on entry.
      if (row.Attribute > EFI_VECTOR_HANDOFF_HOOK_AFTER) return;
      if (row.VectorNumber < kExceptionVectorCount) ExceptionVectorTable[row.VectorNumber].HookAttribute = row.Attribute;
    }
  }
  ReleaseReportLock();
  FillZero(ExceptionCallbacks, sizeof(ExceptionCallbacks));
  CallbackOwner = NoProcessors();

  IA32_DESCRIPTOR idtr;
  ArchReadIdtr(&idtr);
  const UINT32 count = Min<UINT32>(kExceptionVectorCount, (UINT32(idtr.Limit) + 1) / sizeof(IA32_IDT_GATE));
  const StubDescriptor stubs = ExceptionStubs();
  InstallExceptionHandlers(reinterpret_cast<IA32_IDT_GATE*>(UINTN(idtr.Base)), &stubs, count);
}

extern "C" VOID EFIAPI HandleException(UINTN vector, ExceptionContext* context) {
  if (vector >= kExceptionVectorCount) StopForever();
  ExceptionVectorRecord& record = ExceptionVectorTable[vector];
  EFI_SYSTEM_CONTEXT_X64& s = context->System;
  const UINT32 attribute = record.HookAttribute;

  if (attribute == EFI_VECTOR_HANDOFF_HOOK_BEFORE) {
    context->ExceptionDataFlag = HasErrorCode(vector) ? 1 : 0;
    context->ChainTarget = record.PreviousHandler;
  } else if (attribute == EFI_VECTOR_HANDOFF_HOOK_AFTER) {
    for (;;) {
      if (ArchCompareExchange64(&record.HookLock, kSpinLockFree, kSpinLockHeld) == kSpinLockFree) {
        // First entry: let the earlier handler run, returning into AfterHookStub.
        record.OwnerApicId = ReadProcessorApicId();
        record.SavedSs = s.Ss;
        record.SavedRsp = s.Rsp;
        record.SavedRflags = s.Rflags;
        record.SavedCs = s.Cs;
        record.SavedRip = s.Rip;
        record.SavedExceptionData = s.ExceptionData;
        s.Rflags &= ~kRflagsInterruptEnable;
        s.Rip = PointerToAddress(record.AfterHookStub);
        context->ExceptionDataFlag = HasErrorCode(vector) ? 1 : 0;
        context->ChainTarget = record.PreviousHandler;
        return;
      }
      if (record.OwnerApicId == ReadProcessorApicId()) {
        // The earlier handler returned: report on the original frame.
        s.Ss = record.SavedSs;
        s.Rsp = record.SavedRsp;
        s.Rflags = record.SavedRflags;
        s.Cs = record.SavedCs;
        s.Rip = record.SavedRip;
        s.ExceptionData = record.SavedExceptionData;
        record.HookLock = kSpinLockFree;
        break;
      }
      ArchPause();
    }
  } else if (attribute != kHookAttributeNone) {
    StopForever();
  }

  const UINT32 processor = ReadProcessorApicId();
  if (EFI_CPU_INTERRUPT_HANDLER callback = ExceptionCallbacks[vector]) {
    // Claimed while it runs, so that a fault of the same vector inside it on
    // this processor is known. Another processor's claim does not keep this
    // one from running the callback too.
    const UINT32 owner = ArchCompareExchange32(&CallbackOwner.Processor[vector], kNoProcessor, processor);
    if (owner != processor) {
      callback(EFI_EXCEPTION_TYPE(vector), &s);
      if (owner == kNoProcessor) CallbackOwner.Processor[vector] = kNoProcessor;
      return;
    }
    CallbackOwner.Processor[vector] = kNoProcessor;
  }

  if (ExceptionReportLock == kSpinLockHeld && ExceptionReportOwner == processor) {
    // A fault inside this processor's own report: the report in progress
    // cannot go on. Print this one without the image line (the scan is what
    // faulted, most likely), or nothing when even that faulted, free the
    // lock for other processors and stop.
    if (ReportDepth < 2) {
      ReportDepth = 2;
      PrintRegisters(vector, &s);
    }
    ReleaseReportLock();
    StopForever();
  }
  AcquireSpinLock(&ExceptionReportLock);
  ExceptionReportOwner = processor;
  ReportDepth = 1;
  PrintProcessorState(vector, &s);
  ReleaseReportLock();
  if (attribute == EFI_VECTOR_HANDOFF_HOOK_BEFORE) return;
  StopForever();
}

void PrintProcessorState(UINTN vector, const EFI_SYSTEM_CONTEXT_X64* c) {
  PrintRegisters(vector, c);
  ReportImage(c->Rip);
}

namespace {

void PrintRegisters(UINTN vector, const EFI_SYSTEM_CONTEXT_X64* c) {
  SerialDebugPrint("!!!! X64 Exception Type - %02x(%a)  CPU Apic ID - %08x !!!!\n", UINT64(vector),
                   ExceptionName(vector), UINT64(ReadProcessorApicId()));
  SerialDebugPrint("RIP  - %016lx, CS  - %016lx, RFLAGS - %016lx\n", c->Rip, c->Cs, c->Rflags);
  if (HasErrorCode(vector)) SerialDebugPrint("ExceptionData - %016lx\n", c->ExceptionData);
  SerialDebugPrint("RAX  - %016lx, RCX - %016lx, RDX - %016lx\n", c->Rax, c->Rcx, c->Rdx);
  SerialDebugPrint("RBX  - %016lx, RSP - %016lx, RBP - %016lx\n", c->Rbx, c->Rsp, c->Rbp);
  SerialDebugPrint("RSI  - %016lx, RDI - %016lx\n", c->Rsi, c->Rdi);
  SerialDebugPrint("R8   - %016lx, R9  - %016lx, R10 - %016lx\n", c->R8, c->R9, c->R10);
  SerialDebugPrint("R11  - %016lx, R12 - %016lx, R13 - %016lx\n", c->R11, c->R12, c->R13);
  SerialDebugPrint("R14  - %016lx, R15 - %016lx\n", c->R14, c->R15);
  SerialDebugPrint("DS   - %016lx, ES  - %016lx, FS  - %016lx\n", c->Ds, c->Es, c->Fs);
  SerialDebugPrint("GS   - %016lx, SS  - %016lx\n", c->Gs, c->Ss);
  SerialDebugPrint("CR0  - %016lx, CR2 - %016lx, CR3 - %016lx\n", c->Cr0, c->Cr2, c->Cr3);
  SerialDebugPrint("CR4  - %016lx, CR8 - %016lx\n", c->Cr4, c->Cr8);
  SerialDebugPrint("DR0  - %016lx, DR1 - %016lx, DR2 - %016lx\n", c->Dr0, c->Dr1, c->Dr2);
  SerialDebugPrint("DR3  - %016lx, DR6 - %016lx, DR7 - %016lx\n", c->Dr3, c->Dr6, c->Dr7);
  SerialDebugPrint("GDTR - %016lx %016lx, LDTR - %016lx\n", c->Gdtr[0], c->Gdtr[1], c->Ldtr);
  SerialDebugPrint("IDTR - %016lx %016lx,   TR - %016lx\n", c->Idtr[0], c->Idtr[1], c->Tr);
  SerialDebugPrint("FXSAVE_STATE - %016lx\n", PointerToAddress(&c->FxSaveState));
}

}  // namespace
