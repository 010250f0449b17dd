// Faults on purpose, as the QEMU command line asks (fault=divide, opcode,
// page, read-protected, breakpoint, breakpoint-handled), so that the tests
// see the core's exception report from the bare entry stubs, page attributes
// the CPU driver wrote into the page tables, the stage's earlier handler of
// the breakpoint, and a handler registered with the CPU driver that returns.
#include "efi/protocol/arch.h"
#include "tests/qemu/drivers/test_driver.h"

namespace {

// An address no page table maps: above 512 GiB, beyond the stage's map.
constexpr UINT64 kUnmapped = 0x8000000000ull;
constexpr UINT64 kContextRip = 672;  // offset of Rip in EFI_SYSTEM_CONTEXT_X64

constinit volatile UINT64 g_breakpoints = 0;

VOID EFIAPI OnBreakpoint(EFI_EXCEPTION_TYPE, VOID* context) {
  g_breakpoints = g_breakpoints + 1;
  Say("fault driver: breakpoint handler ran at RIP %016lx\n",
      *reinterpret_cast<UINT64*>(static_cast<UINT8*>(context) + kContextRip));
}

EFI_CPU_ARCH_PROTOCOL* Cpu() {
  VOID* interface = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_CPU_ARCH_PROTOCOL_GUID), nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
}

UINT64 Read(UINT64 address) {
  UINT64 value;
  __asm__ volatile("movq (%1), %0" : "=r"(value) : "r"(address) : "memory");
  return value;
}

// A page of its own made read-protected, opened again and read, then
// protected once more and read: the second read faults at the page.
EFI_STATUS ReadProtectedPage() {
  EFI_CPU_ARCH_PROTOCOL* cpu = Cpu();
  if (cpu == nullptr) return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS page = 0;
  EFI_STATUS status = BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page);
  if (EFI_ERROR(status)) return status;
  *reinterpret_cast<volatile UINT64*>(page) = 0x5AFE;
  status = cpu->SetMemoryAttributes(cpu, page, 0x1000, EFI_MEMORY_RP);
  if (EFI_ERROR(status)) return status;
  status = cpu->SetMemoryAttributes(cpu, page, 0x1000, 0);
  if (EFI_ERROR(status)) return status;
  Say("fault driver: read %lx after the protection was lifted\n", Read(page));
  status = cpu->SetMemoryAttributes(cpu, page, 0x1000, EFI_MEMORY_RP);
  if (EFI_ERROR(status)) return status;
  Say("fault driver: reading the read-protected page %016lx\n", page);
  Say("fault driver: read %lx\n", Read(page));
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  if (CommandLineHas("fault=divide")) {
    Say("fault driver: dividing by zero\n");
    __asm__ volatile("xorl %%ecx, %%ecx; movl $1, %%eax; xorl %%edx, %%edx; divl %%ecx" ::: "rax", "rcx", "rdx");
  }
  if (CommandLineHas("fault=opcode")) {
    Say("fault driver: executing an invalid opcode\n");
    __asm__ volatile("ud2");
  }
  if (CommandLineHas("fault=page")) {
    Say("fault driver: reading %016lx\n", kUnmapped);
    Say("fault driver: read %lx\n", Read(kUnmapped));
  }
  if (CommandLineHas("fault=read-protected")) {
    const EFI_STATUS status = ReadProtectedPage();
    if (EFI_ERROR(status)) Say("fault driver: the page could not be protected: %r\n", status);
  }
  if (CommandLineHas("fault=breakpoint")) {
    Say("fault driver: breakpoint\n");
    __asm__ volatile("int3");
    Say("fault driver: after the breakpoint\n");
  }
  if (CommandLineHas("fault=breakpoint-handled")) {
    EFI_CPU_ARCH_PROTOCOL* cpu = Cpu();
    if (cpu == nullptr) return EFI_NOT_FOUND;
    const EFI_STATUS status = cpu->RegisterInterruptHandler(cpu, 3, OnBreakpoint);
    if (EFI_ERROR(status)) return status;
    Say("fault driver: breakpoint with a handler registered\n");
    __asm__ volatile("int3" ::: "memory");
    (void)cpu->RegisterInterruptHandler(cpu, 3, nullptr);
    Say("fault driver: the boot goes on after %lu breakpoint(s)\n", UINT64(g_breakpoints));
  }
  return EFI_SUCCESS;
}
