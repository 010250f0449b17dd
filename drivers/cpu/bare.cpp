// The processor of the machine: its own GDT, an IDT of 256 vectors (the
// exception vectors keep the core's handlers until a driver registers one),
// interrupt entry code that hands registered handlers the whole processor
// context, the time-stamp counter calibrated against the 8254, and page
// attributes written into the page tables the stage built.
#include "base/x64_descriptors.h"
#include "diag/print.h"
#include "drivers/bare/pit.h"
#include "drivers/bare/serial.h"
#include "drivers/bare/pit_channel2.h"
#include "drivers/cpu/cpu_backend.h"
#include "drivers/bare/page_table_edit.h"
#include "drivers/lib/driver.h"
#include "efi/system_context.h"

namespace {

constexpr UINT32 kVectorCount = 256;
constexpr UINT32 kExceptionVectors = 32;
constexpr UINT16 kCodeSelector = 0x08;  // the stage's, which the core's IDT entries name
constexpr UINT16 kDataSelector = 0x10;
constexpr UINT32 kStubSize = 16;
constexpr UINT32 kEferMsr = 0xC0000080;
constexpr UINT64 kEferNoExecute = 0x800;
constexpr UINT32 kSparePages = 32;

constexpr UINT64 kGdt[] = {
    0,
    0x00AF9A000000FFFF,  // 0x08: 64-bit code
    0x00CF92000000FFFF,  // 0x10: flat data
    0x00CF9A000000FFFF,  // 0x18: 32-bit code
};

alignas(16) constinit UINT64 g_gdt[sizeof(kGdt) / sizeof(kGdt[0])] = {};
alignas(16) constinit IdtGate g_idt[kVectorCount] = {};
// What the exception vectors held before a handler was registered for them.
constinit IdtGate g_core_gates[kExceptionVectors] = {};
constinit EFI_CPU_INTERRUPT_HANDLER g_handlers[kVectorCount] = {};
constinit UINT64 g_tsc_period_fs = 0;
constinit bool g_has_nx = false;
alignas(4096) constinit UINT64 g_spare_pages[kSparePages][512] = {};
constinit UINT32 g_spare_used = 0;

}  // namespace

extern "C" UINT8 CpuInterruptStubs[];

// Called by the entry code for every vector it owns.
extern "C" VOID CpuDispatchInterrupt(UINT64 vector, EFI_SYSTEM_CONTEXT_X64* context) {
  if (vector >= kVectorCount) return;
  if (EFI_CPU_INTERRUPT_HANDLER handler = g_handlers[vector]) {
    handler(EFI_EXCEPTION_TYPE(vector), context);
    return;
  }
  // An interrupt nobody registered (a spurious line of the 8259) is ignored;
  // an exception nobody handles would only come back, so the processor stops
  // with a line on COM1. (Exception vectors reach this code without a handler
  // only when the IDT found at start had no gate for them.)
  if (vector < kExceptionVectors) {
    CHAR8 line[96];
    line[0] = 0;
    FormatTextVariadic(line, sizeof(line), 0, "cpu: exception %u with no handler at RIP %016lx\n", vector,
                       context->Rip);
    Com1WriteText(line);
    for (;;) __asm__ volatile("cli; hlt");
  }
}

// The entry stubs (16 bytes each; a 0 error code where the processor pushes
// none) and the shared entry: the context is built on the interrupted
// stack, handed to CpuDispatchInterrupt, and what the handler left in it is
// what the interrupted code gets back.
__asm__(R"(
    .text
    .p2align 4
    .globl CpuInterruptStubs
CpuInterruptStubs:
    .set vector, 0
    .rept 256
    .p2align 4
    .if (vector == 8) || (vector == 10) || (vector == 11) || (vector == 12) || (vector == 13) || (vector == 14) || (vector == 17) || (vector == 21) || (vector == 29) || (vector == 30)
    .else
    pushq $0
    .endif
    pushq $vector
    jmp CpuInterruptEntry
    .set vector, vector + 1
    .endr

CpuInterruptEntry:
    pushq %rbp
    movq %rsp, %rbp
    andq $-16, %rsp
    subq $912, %rsp
    movq %rax, 40+784(%rsp)
    movq %rbx, 40+760(%rsp)
    movq %rcx, 40+776(%rsp)
    movq %rdx, 40+768(%rsp)
    movq %rsi, 40+736(%rsp)
    movq %rdi, 40+728(%rsp)
    movq %r8, 40+792(%rsp)
    movq %r9, 40+800(%rsp)
    movq %r10, 40+808(%rsp)
    movq %r11, 40+816(%rsp)
    movq %r12, 40+824(%rsp)
    movq %r13, 40+832(%rsp)
    movq %r14, 40+840(%rsp)
    movq %r15, 40+848(%rsp)
    movq 0(%rbp), %rax
    movq %rax, 40+744(%rsp)
    movq 16(%rbp), %rax
    movq %rax, 40+0(%rsp)
    movq 24(%rbp), %rax
    movq %rax, 40+672(%rsp)
    movq 32(%rbp), %rax
    movq %rax, 40+712(%rsp)
    movq 40(%rbp), %rax
    movq %rax, 40+616(%rsp)
    movq 48(%rbp), %rax
    movq %rax, 40+752(%rsp)
    movq 56(%rbp), %rax
    movq %rax, 40+720(%rsp)
    xorl %eax, %eax
    movw %ds, %ax
    movq %rax, 40+704(%rsp)
    movw %es, %ax
    movq %rax, 40+696(%rsp)
    movw %fs, %ax
    movq %rax, 40+688(%rsp)
    movw %gs, %ax
    movq %rax, 40+680(%rsp)
    movq %cr0, %rax
    movq %rax, 40+568(%rsp)
    movq $0, 40+576(%rsp)
    movq %cr2, %rax
    movq %rax, 40+584(%rsp)
    movq %cr3, %rax
    movq %rax, 40+592(%rsp)
    movq %cr4, %rax
    movq %rax, 40+600(%rsp)
    movq %cr8, %rax
    movq %rax, 40+608(%rsp)
    sgdt 0(%rsp)
    movq 2(%rsp), %rax
    movq %rax, 40+640(%rsp)
    movzwl 0(%rsp), %eax
    movq %rax, 40+648(%rsp)
    sidt 0(%rsp)
    movq 2(%rsp), %rax
    movq %rax, 40+656(%rsp)
    movzwl 0(%rsp), %eax
    movq %rax, 40+664(%rsp)
    xorl %eax, %eax
    str %ax
    movq %rax, 40+632(%rsp)
    sldt %ax
    movq %rax, 40+624(%rsp)
    fxsave64 40+8(%rsp)
    cld
    movq 8(%rbp), %rcx
    leaq 40(%rsp), %rdx
    call CpuDispatchInterrupt
    fxrstor64 40+8(%rsp)
    movq 40+672(%rsp), %rax
    movq %rax, 24(%rbp)
    movq 40+616(%rsp), %rax
    movq %rax, 40(%rbp)
    movq 40+744(%rsp), %rax
    movq %rax, 0(%rbp)
    movq 40+760(%rsp), %rbx
    movq 40+776(%rsp), %rcx
    movq 40+768(%rsp), %rdx
    movq 40+736(%rsp), %rsi
    movq 40+728(%rsp), %rdi
    movq 40+792(%rsp), %r8
    movq 40+800(%rsp), %r9
    movq 40+808(%rsp), %r10
    movq 40+816(%rsp), %r11
    movq 40+824(%rsp), %r12
    movq 40+832(%rsp), %r13
    movq 40+840(%rsp), %r14
    movq 40+848(%rsp), %r15
    movq 40+784(%rsp), %rax
    movq %rbp, %rsp
    popq %rbp
    addq $16, %rsp
    iretq
)");

namespace {

IdtGate GateFor(UINT64 handler) { return InterruptGate(handler, kCodeSelector); }

UINT64 StubFor(UINT32 vector) { return reinterpret_cast<UINT64>(CpuInterruptStubs) + UINT64(vector) * kStubSize; }

void LoadGdt() {
  for (UINTN i = 0; i < sizeof(kGdt) / sizeof(kGdt[0]); ++i) g_gdt[i] = kGdt[i];
  const DescriptorRegister gdtr = {UINT16(sizeof(g_gdt) - 1), reinterpret_cast<UINT64>(g_gdt)};
  // CS is reloaded by a far return, the data segments by moves.
  __asm__ volatile(
      "lgdt %0\n\t"
      "pushq %1\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "pushq %%rax\n\t"
      "lretq\n"
      "1:\n\t"
      "movw %w2, %%ds\n\t"
      "movw %w2, %%es\n\t"
      "movw %w2, %%ss\n\t"
      "movw %w2, %%fs\n\t"
      "movw %w2, %%gs\n\t"
      :
      : "m"(gdtr), "i"(UINT64(kCodeSelector)), "r"(UINT32(kDataSelector))
      : "rax", "memory");
}

// The exception vectors as the core left them, every other vector ours.
void LoadIdt() {
  DescriptorRegister current = {};
  __asm__ volatile("sidt %0" : "=m"(current));
  const UINT64 present = (UINT64(current.Limit) + 1) / sizeof(IdtGate);
  const auto* gates = reinterpret_cast<const IdtGate*>(current.Base);
  for (UINT32 n = 0; n < kVectorCount; ++n) {
    g_idt[n] = n < kExceptionVectors && n < present ? gates[n] : GateFor(StubFor(n));
  }
  const DescriptorRegister idtr = {UINT16(sizeof(g_idt) - 1), reinterpret_cast<UINT64>(g_idt)};
  __asm__ volatile("lidt %0" ::"m"(idtr) : "memory");
}

UINT64 ReadTsc() {
  UINT32 low, high;
  __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
  return UINT64(high) << 32 | low;
}

// The time-stamp counter's period, from its advance over 10 ms of channel 2.
void CalibrateTsc() {
  StartPitChannel2();
  const UINT32 wanted = UINT32(PitCountsFor(100000));
  UINT16 before = ReadPitChannel2();
  const UINT64 tsc_start = ReadTsc();
  UINT32 passed = 0;
  while (passed < wanted) {
    const UINT16 now = ReadPitChannel2();
    passed += PitCountsBetween(before, now);
    before = now;
  }
  const UINT64 ticks = ReadTsc() - tsc_start;
  const UINT64 hz = ticks == 0 ? 1 : ticks * kPitHz / passed;
  g_tsc_period_fs = hz == 0 ? 1 : 1000000000000000ull / hz;
}

UINT64 ReadMsr(UINT32 index) {
  UINT32 low, high;
  __asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
  return UINT64(high) << 32 | low;
}

UINT64 SparePage(VOID*) {
  if (g_spare_used < kSparePages) return reinterpret_cast<UINT64>(g_spare_pages[g_spare_used++]);
  EFI_PHYSICAL_ADDRESS page = 0;
  if (EFI_ERROR(BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page))) return 0;
  auto* bytes = reinterpret_cast<UINT64*>(page);
  for (UINTN i = 0; i < 512; ++i) bytes[i] = 0;
  return page;
}

}  // namespace

EFI_STATUS CpuBackEndInitialize() {
  __asm__ volatile("cli" ::: "memory");
  LoadGdt();
  LoadIdt();
  CalibrateTsc();
  g_has_nx = (ReadMsr(kEferMsr) & kEferNoExecute) != 0;
  return EFI_SUCCESS;
}

VOID CpuBackEndEnableInterrupts() { __asm__ volatile("sti" ::: "memory"); }
VOID CpuBackEndDisableInterrupts() { __asm__ volatile("cli" ::: "memory"); }

bool CpuBackEndInterruptsEnabled() {
  UINT64 flags;
  __asm__ volatile("pushfq; popq %0" : "=r"(flags)::"memory");
  return (flags & 0x200) != 0;
}

// x86 has no range operations here: the whole cache is written back and
// invalidated, which is what both flush types the driver passes need.
EFI_STATUS CpuBackEndFlushCache(EFI_PHYSICAL_ADDRESS, UINT64, EFI_CPU_FLUSH_TYPE) {
  __asm__ volatile("wbinvd" ::: "memory");
  return EFI_SUCCESS;
}

EFI_STATUS CpuBackEndSetInterruptHandler(UINT32 vector, EFI_CPU_INTERRUPT_HANDLER handler) {
  if (vector >= kVectorCount) return EFI_UNSUPPORTED;
  const bool was = CpuBackEndInterruptsEnabled();
  __asm__ volatile("cli" ::: "memory");
  g_handlers[vector] = handler;
  // An exception vector goes to our stub while a handler is registered, and
  // back to the core's report when it is removed.
  if (vector < kExceptionVectors) {
    if (handler != nullptr) {
      g_core_gates[vector] = g_idt[vector];
      g_idt[vector] = GateFor(StubFor(vector));
    } else {
      g_idt[vector] = g_core_gates[vector];
    }
  }
  if (was) __asm__ volatile("sti" ::: "memory");
  return EFI_SUCCESS;
}

UINT64 CpuBackEndTimerValue() { return ReadTsc(); }
UINT64 CpuBackEndTimerPeriod() { return g_tsc_period_fs; }

EFI_STATUS CpuBackEndApplyAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 cache, UINT64 protection) {
  // A cache type alone leaves the protection as it is.
  const bool change_protection = cache == 0 || protection != 0;
  UINT64 set = 0, clear = 0;
  EFI_STATUS status = EntryBitsFor(cache, protection, change_protection, g_has_nx, &set, &clear);
  if (EFI_ERROR(status)) return status;
  UINT64 cr3;
  __asm__ volatile("movq %%cr3, %0" : "=r"(cr3));
  status = EditPageTables(cr3, base, length, set, clear, SparePage, nullptr);
  // Every translation is dropped, changed or not (the stage's pages are not global).
  __asm__ volatile("movq %0, %%cr3" ::"r"(cr3) : "memory");
  return status;
}
