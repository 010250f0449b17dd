// A driver that faults in the ways drivers commonly do; the second argument
// of the entry point chooses how. Every kind must end in the core's report.
#include "efi/base.h"

namespace {
typedef void (*Routine)();
}

namespace {

EFI_STATUS Fault(UINTN kind) {
  switch (kind) {
    case 1: {
      // A call through a null pointer: RIP becomes 0, outside every image.
      Routine volatile none = nullptr;
      none();
      break;
    }
    case 2:
      // A load through a non-canonical frame pointer: a stack-segment fault.
      __asm__ volatile("movabsq $0x8000000000000000, %%rbp\n\tmovq (%%rbp), %%rax" ::: "rax", "memory");
      break;
    case 3:
      // An unaligned load with the alignment-check flag set.
      __asm__ volatile("pushfq\n\torq $0x40000, (%%rsp)\n\tpopfq\n\tmovl 1(%%rsp), %%eax" ::: "rax", "memory");
      break;
    default:
      break;
  }
  return EFI_SUCCESS;
}

}  // namespace

// The kind from the caller (tests that call the entry themselves).
extern "C" EFI_STATUS EFIAPI FaultKindsEntry(EFI_HANDLE, VOID* Kind) { return Fault(reinterpret_cast<UINTN>(Kind)); }

// One kind each, for images that the core starts as it starts a driver.
extern "C" EFI_STATUS EFIAPI NullCallEntry(EFI_HANDLE, VOID*) { return Fault(1); }
extern "C" EFI_STATUS EFIAPI StackFaultEntry(EFI_HANDLE, VOID*) { return Fault(2); }
extern "C" EFI_STATUS EFIAPI AlignmentCheckEntry(EFI_HANDLE, VOID*) { return Fault(3); }
