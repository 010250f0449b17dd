#include "host/host_exceptions.h"

#include <csetjmp>
#include <cstring>

#include "arch/host/host_cpu.h"
#include "common/arch_slots.h"
#include "core/service_tables.h"
#include "diag/debug.h"
#include "host/arena.h"
#include "host/privileged.h"

namespace host {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGTRAP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

struct sigaction g_previous[kSignalCount];
bool g_enabled = false;
alignas(16) unsigned char g_alternate_stack[256 * 1024];
alignas(4096) UINT32 g_local_apic_page[1024];

// Set while the core handles a converted signal: a fault inside the report
// (the backward image scan reading below the arena, which the host does not
// map) ends the scan the way reaching address 0 does on a board.
volatile sig_atomic_t g_reporting = 0;
sigjmp_buf g_report_fault;
// The halt handler in force outside a report. A report that stops the
// processor leaves the signal handler through the halt, so the halt is what
// marks the report as over.
HostHaltHandler g_halt_outside_report = nullptr;

void HaltAfterReport(const char* reason) {
  g_reporting = 0;
  g_HostCpu.HaltHandler = g_halt_outside_report;
  ArchHalt(reason);
}

UINTN VectorFor(int signal, const ucontext_t* uc) {
  const greg_t trap = uc->uc_mcontext.gregs[REG_TRAPNO];
  if (trap >= 0 && trap < greg_t(kExceptionVectorCount)) return UINTN(trap);
  switch (signal) {
    case SIGILL: return 6;
    case SIGFPE: return 0;
    case SIGTRAP: return 3;
    default: return 13;
  }
}

void ChainToPrevious(int signal, siginfo_t* info, void* uc) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != signal) continue;
    const struct sigaction& p = g_previous[i];
    if ((p.sa_flags & SA_SIGINFO) != 0 && p.sa_sigaction != nullptr) {
      p.sa_sigaction(signal, info, uc);
      return;
    }
    if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN && p.sa_handler != nullptr) {
      p.sa_handler(signal);
      return;
    }
  }
  // Default action: the fault happens again on return and ends the process.
  std::signal(signal, SIG_DFL);
}

void WriteBack(const ExceptionContext& c, ucontext_t* uc) {
  greg_t* g = uc->uc_mcontext.gregs;
  const EFI_SYSTEM_CONTEXT_X64& s = c.System;
  g[REG_RAX] = greg_t(s.Rax);
  g[REG_RBX] = greg_t(s.Rbx);
  g[REG_RCX] = greg_t(s.Rcx);
  g[REG_RDX] = greg_t(s.Rdx);
  g[REG_RSI] = greg_t(s.Rsi);
  g[REG_RDI] = greg_t(s.Rdi);
  g[REG_RSP] = greg_t(s.Rsp);
  g[REG_R8] = greg_t(s.R8);
  g[REG_R9] = greg_t(s.R9);
  g[REG_R10] = greg_t(s.R10);
  g[REG_R11] = greg_t(s.R11);
  g[REG_R12] = greg_t(s.R12);
  g[REG_R13] = greg_t(s.R13);
  g[REG_R14] = greg_t(s.R14);
  g[REG_R15] = greg_t(s.R15);
  g[REG_RIP] = greg_t(s.Rip);
  g[REG_EFL] = greg_t(s.Rflags);
  // RBP keeps its value, as the entry's restore does.
}

// Whether `address` lies in the image of a runtime driver, by the runtime
// protocol's image list. After ExitBootServices the list is read with care:
// every entry must lie in the arena, and the walk is bounded.
bool InRuntimeImage(UINT64 address) {
  const EFI_RUNTIME_ARCH_PROTOCOL* runtime = RuntimeArch;
  if (runtime == nullptr) return false;
  const LIST_ENTRY* head = &runtime->ImageHead;
  const LIST_ENTRY* link = head->ForwardLink;
  for (int guard = 0; link != head && guard < 4096; ++guard) {
    const UINT64 at = reinterpret_cast<uintptr_t>(link) - offsetof(EFI_RUNTIME_IMAGE_ENTRY, Link);
    if (!InArena(at, sizeof(EFI_RUNTIME_IMAGE_ENTRY))) return false;
    const auto* entry = reinterpret_cast<const EFI_RUNTIME_IMAGE_ENTRY*>(at);
    const UINT64 base = reinterpret_cast<uintptr_t>(entry->ImageBase);
    if (address >= base && address - base < entry->ImageSize) return true;
    link = entry->Link.ForwardLink;
  }
  return false;
}

// A fault after a successful ExitBootServices is the operating system's: its
// code runs in memory that boot services left (or at an address the host
// does not map), and the privileged instructions it starts with are not
// firmware errors. Faults in runtime drivers stay firmware faults.
bool FaultOfTheOperatingSystem(int signal, const siginfo_t* info, UINT64 rip) {
  if (!ExitBootServicesDone) return false;
  if (InArena(rip)) return !InRuntimeImage(rip);
  // A jump to memory the host does not have: the fetch itself faulted.
  return signal == SIGSEGV && reinterpret_cast<uintptr_t>(info->si_addr) == rip;
}

void OnSignal(int signal, siginfo_t* info, void* raw) {
  auto* uc = static_cast<ucontext_t*>(raw);
  if (g_reporting != 0) {
    siglongjmp(g_report_fault, 1);
  }
  const UINT64 rip = UINT64(uc->uc_mcontext.gregs[REG_RIP]);
  // Ring-0 instructions of images are emulated while boot services run, and
  // for runtime drivers after; the operating system's are its own.
  if ((signal == SIGSEGV || signal == SIGILL) && InArena(rip) && (!ExitBootServicesDone || InRuntimeImage(rip)) &&
      EmulatePrivilegedInstruction(uc)) {
    return;
  }
  if (FaultOfTheOperatingSystem(signal, info, rip)) {
    ArchDisableInterrupts();
    ArchHalt(kOperatingSystemTookOver);
  }
  if (!InArena(rip)) {
    ChainToPrevious(signal, info, raw);
    return;
  }
  UINTN vector = 0;
  ExceptionContext context;
  ContextFromSignal(signal, info, uc, &vector, &context);
  if (sigsetjmp(g_report_fault, 0) != 0) {
    g_reporting = 0;
    ExceptionReportLock = kSpinLockFree;
    SerialDebugPrint("!!!! Can't find image information. !!!!\n");
    ArchDisableInterrupts();
    ArchHalt("processor exception");
  }
  g_halt_outside_report = g_HostCpu.HaltHandler;
  g_HostCpu.HaltHandler = &HaltAfterReport;
  g_reporting = 1;
  HandleException(vector, &context);
  g_reporting = 0;
  g_HostCpu.HaltHandler = g_halt_outside_report;
  if (context.ChainTarget != 0) {
    // The earlier handlers of the emulated IDT are not host code.
    ArchHalt("processor exception passed to an earlier handler");
  }
  WriteBack(context, uc);
}

}  // namespace

void ContextFromSignal(int signal, const siginfo_t* info, const ucontext_t* uc, UINTN* vector,
                       ExceptionContext* context) {
  std::memset(context, 0, sizeof(*context));
  *vector = VectorFor(signal, uc);
  const greg_t* g = uc->uc_mcontext.gregs;
  EFI_SYSTEM_CONTEXT_X64& s = context->System;
  s.ExceptionData = HasErrorCode(*vector) ? UINT64(g[REG_ERR]) : 0;
  if (uc->uc_mcontext.fpregs != nullptr) std::memcpy(&s.FxSaveState, uc->uc_mcontext.fpregs, sizeof(s.FxSaveState));

  ArchWriteCr(4, ArchReadCr(4) | 0x208);
  s.Dr0 = ArchReadDr(0);
  s.Dr1 = ArchReadDr(1);
  s.Dr2 = ArchReadDr(2);
  s.Dr3 = ArchReadDr(3);
  s.Dr6 = ArchReadDr(6);
  s.Dr7 = ArchReadDr(7);
  s.Cr0 = ArchReadCr(0);
  s.Cr1 = 0;
  s.Cr2 = *vector == 14 ? UINT64(reinterpret_cast<uintptr_t>(info->si_addr)) : ArchReadCr(2);
  s.Cr3 = ArchReadCr(3);
  s.Cr4 = ArchReadCr(4);
  s.Cr8 = ArchReadCr(8);
  s.Rflags = UINT64(g[REG_EFL]);
  IA32_DESCRIPTOR idtr;
  ArchReadIdtr(&idtr);
  s.Idtr[0] = idtr.Base;
  s.Idtr[1] = idtr.Limit;
  s.Rip = UINT64(g[REG_RIP]);
  s.Cs = ArchReadCs();
  s.Rdi = UINT64(g[REG_RDI]);
  s.Rsi = UINT64(g[REG_RSI]);
  s.Rbp = UINT64(g[REG_RBP]);
  s.Rsp = UINT64(g[REG_RSP]);
  s.Rbx = UINT64(g[REG_RBX]);
  s.Rdx = UINT64(g[REG_RDX]);
  s.Rcx = UINT64(g[REG_RCX]);
  s.Rax = UINT64(g[REG_RAX]);
  s.R8 = UINT64(g[REG_R8]);
  s.R9 = UINT64(g[REG_R9]);
  s.R10 = UINT64(g[REG_R10]);
  s.R11 = UINT64(g[REG_R11]);
  s.R12 = UINT64(g[REG_R12]);
  s.R13 = UINT64(g[REG_R13]);
  s.R14 = UINT64(g[REG_R14]);
  s.R15 = UINT64(g[REG_R15]);
}

void EnableHostExceptions() {
  if (g_enabled) return;
  stack_t alt{};
  alt.ss_sp = g_alternate_stack;
  alt.ss_size = sizeof(g_alternate_stack);
  sigaltstack(&alt, nullptr);
  struct sigaction sa{};
  sa.sa_sigaction = &OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
  if ((ArchReadMsr(kMsrApicBase) & kApicBaseX2ApicEnable) == 0) {
    std::memset(g_local_apic_page, 0, sizeof(g_local_apic_page));
    HostSetMsr(kMsrApicBase, (ArchReadMsr(kMsrApicBase) & 0xFFF) | reinterpret_cast<uintptr_t>(g_local_apic_page));
  }
  g_enabled = true;
}

void DisableHostExceptions() {
  if (!g_enabled) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_enabled = false;
}

}  // namespace host
