#include "host/host_exceptions.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arch/host/host_cpu.h"
#include "common/arch_slots.h"
#include "common/table_pointers.h"
#include "diag/print.h"
#include "host/arena.h"
#include "host/privileged.h"

namespace host {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// A fault in the report of a fault in the report: the core stops silently at
// that depth; one more means the core's handler itself cannot run.
constexpr UINT32 kMaximumExceptionNesting = 3;
constexpr UINT64 kRflagsInterruptEnable = 0x200;

struct sigaction g_previous[kSignalCount];
bool g_enabled = false;
alignas(16) unsigned char g_alternate_stack[256 * 1024];
alignas(4096) UINT32 g_local_apic_page[1024];
UINT64 g_previous_scan_base = 0, g_previous_scan_limit = 0;
// The halt reason of a fault that is not reported; formatted in the handler.
char g_reason[256];

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
    default: return "a signal";
  }
}

// A pipe through which the handler reads memory where process_vm_readv is
// not allowed (some sandboxes refuse it): the kernel answers EFAULT for memory
// that is not mapped instead of raising another fault.
int g_probe[2] = {-1, -1};

// Reads 8 bytes of this process without faulting: false when they are not mapped.
bool ReadQuietly(UINT64 address, UINT64* value) {
  void* from = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  iovec local{value, sizeof(*value)};
  iovec remote{from, sizeof(*value)};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(sizeof(*value))) return true;
  if (errno == EFAULT || g_probe[1] < 0) return false;
  if (write(g_probe[1], from, sizeof(*value)) != ssize_t(sizeof(*value))) return false;
  return read(g_probe[0], value, sizeof(*value)) == ssize_t(sizeof(*value));
}

// The fault belongs to code in the arena when RIP is there, or when the
// stack is (a driver that runs on a stack of its own), or when the return
// address on top of the stack is (a call from the arena that went astray,
// such as a call through a null pointer).
bool IsArenaFault(const ucontext_t* uc) {
  const UINT64 rip = UINT64(uc->uc_mcontext.gregs[REG_RIP]);
  const UINT64 rsp = UINT64(uc->uc_mcontext.gregs[REG_RSP]);
  if (InArena(rip) || InArena(rsp)) return true;
  UINT64 return_address = 0;
  return ReadQuietly(rsp, &return_address) && InArena(return_address);
}

UINTN VectorFor(int signal, const siginfo_t* info, const ucontext_t* uc) {
  const greg_t trap = uc->uc_mcontext.gregs[REG_TRAPNO];
  if (trap >= 0 && trap < greg_t(kExceptionVectorCount)) return UINTN(trap);
  switch (signal) {
    case SIGILL: return 6;
    case SIGFPE: return 0;
    case SIGTRAP: return 3;
    case SIGBUS: return info->si_code == BUS_ADRALN ? 17 : 12;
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
  // Default action: a fault happens again on return and ends the process;
  // a sent signal is raised again once this handler returns.
  std::signal(signal, SIG_DFL);
  if (!IsProcessorFault(info)) raise(signal);
}

// Stops the processor with `g_reason`, or, with no platform to take the halt,
// passes the signal on.
void StopWithReason(int signal, siginfo_t* info, void* raw) {
  if (g_HostCpu.HaltHandler == nullptr) {
    ChainToPrevious(signal, info, raw);
    return;
  }
  ArchHalt(g_reason);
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
  // User code cannot change the real interrupt flag; the emulated one comes
  // back from the context below.
  g[REG_EFL] = greg_t(s.Rflags | kRflagsInterruptEnable);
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

// Ring-0 instructions of images are emulated while boot services run, and
// for runtime drivers after; the operating system's are its own.
bool Emulated(int signal, ucontext_t* uc, UINT64 rip) {
  if (signal != SIGSEGV && signal != SIGILL) return false;
  if (!InArena(rip) || (ExitBootServicesDone && !InRuntimeImage(rip))) return false;
  return EmulatePrivilegedInstruction(uc);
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

// Hands the fault to the core's handler as the exception entry would, and
// resumes the interrupted code with the context the handler left (when it
// returns at all: a report stops the processor).
void Bridge(int signal, siginfo_t* info, ucontext_t* uc) {
  UINTN vector = 0;
  ExceptionContext context;
  ContextFromSignal(signal, info, uc, &vector, &context);
  ArchDisableInterrupts();  // as the interrupt gate clears IF
  __atomic_add_fetch(&g_HostCpu.ExceptionNesting, 1u, __ATOMIC_SEQ_CST);
  HandleException(vector, &context);
  __atomic_sub_fetch(&g_HostCpu.ExceptionNesting, 1u, __ATOMIC_SEQ_CST);
  if (context.ChainTarget != 0) {
    // The earlier handlers of the emulated IDT are not host code.
    ArchHalt("processor exception passed to an earlier handler");
  }
  WriteBack(context, uc);
  if ((context.System.Rflags & kRflagsInterruptEnable) != 0) ArchEnableInterrupts();
}

}  // namespace

}  // namespace host

// The signal's entry clears the alignment-check flag before any C++ runs:
// the handler inherits the faulting code's RFLAGS, and with AC set its own
// unaligned accesses would fault again without end.
extern "C" void DxeHostFaultSignal(int signal, siginfo_t* info, void* raw);
extern "C" void DxeHostFaultEntry(int signal, siginfo_t* info, void* raw);
__asm__(R"(
    .text
    .p2align 4
    .globl DxeHostFaultEntry
    .type DxeHostFaultEntry, @function
DxeHostFaultEntry:
    pushfq
    andq $~0x40000, (%rsp)
    popfq
    jmp DxeHostFaultSignal@PLT
    .size DxeHostFaultEntry, .-DxeHostFaultEntry
)");

extern "C" void DxeHostFaultSignal(int signal, siginfo_t* info, void* raw) {
  using namespace host;
  const int saved_errno = errno;
  auto* uc = static_cast<ucontext_t*>(raw);
  const UINT64 rip = UINT64(uc->uc_mcontext.gregs[REG_RIP]);
  const UINT32 nesting = __atomic_load_n(&g_HostCpu.ExceptionNesting, __ATOMIC_SEQ_CST);
  if (!IsProcessorFault(info)) {
    FormatTextVariadic(g_reason, sizeof(g_reason), 0,
                       "%a sent by process %d, not a processor exception (RIP %016lx)", SignalName(signal),
                       INT64(info->si_pid), rip);
    StopWithReason(signal, info, raw);
  } else if (Emulated(signal, uc, rip)) {
    // Performed; the image goes on after the instruction.
  } else if (nesting == 0 && FaultOfTheOperatingSystem(signal, info, rip)) {
    ArchDisableInterrupts();
    FormatTextVariadic(g_reason, sizeof(g_reason), 0, "%a", kOperatingSystemTookOver);
    StopWithReason(signal, info, raw);
  } else if (nesting >= kMaximumExceptionNesting) {
    FormatTextVariadic(g_reason, sizeof(g_reason), 0,
                       "%a at RIP %016lx while %d processor exceptions were being handled", SignalName(signal), rip,
                       INT64(nesting));
    StopWithReason(signal, info, raw);
  } else if (nesting > 0 || IsArenaFault(uc)) {
    Bridge(signal, info, uc);
  } else {
    FormatTextVariadic(g_reason, sizeof(g_reason), 0,
                       "%a in host code outside the arena (RIP %016lx, address %016lx): a fault of the core or the "
                       "host platform, not of an image",
                       SignalName(signal), rip, UINT64(reinterpret_cast<uintptr_t>(info->si_addr)));
    StopWithReason(signal, info, raw);
  }
  errno = saved_errno;
}

namespace host {

bool IsProcessorFault(const siginfo_t* info) {
  // SI_USER, SI_QUEUE, SI_TKILL and the like are 0 or negative; the kernel's
  // own codes (SEGV_MAPERR, BUS_ADRALN, SI_KERNEL, ...) are positive.
  return info->si_code > 0;
}

void ContextFromSignal(int signal, const siginfo_t* info, const ucontext_t* uc, UINTN* vector,
                       ExceptionContext* context) {
  std::memset(context, 0, sizeof(*context));
  *vector = VectorFor(signal, info, uc);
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
  s.Rflags = (UINT64(g[REG_EFL]) & ~kRflagsInterruptEnable) |
             (g_HostCpu.InterruptsEnabled ? kRflagsInterruptEnable : 0);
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
  sa.sa_sigaction = &DxeHostFaultEntry;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
  if (g_probe[0] < 0 && pipe2(g_probe, O_NONBLOCK | O_CLOEXEC) != 0) g_probe[0] = g_probe[1] = -1;
  g_previous_scan_base = ExceptionScanBase;
  g_previous_scan_limit = ExceptionScanLimit;
  ExceptionScanBase = ArenaBase();
  ExceptionScanLimit = ArenaBase() + ArenaSize();
  if ((ArchReadMsr(kMsrApicBase) & kApicBaseX2ApicEnable) == 0) {
    std::memset(g_local_apic_page, 0, sizeof(g_local_apic_page));
    HostSetMsr(kMsrApicBase, (ArchReadMsr(kMsrApicBase) & 0xFFF) | reinterpret_cast<uintptr_t>(g_local_apic_page));
  }
  g_enabled = true;
}

void DisableHostExceptions() {
  if (!g_enabled) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  ExceptionScanBase = g_previous_scan_base;
  ExceptionScanLimit = g_previous_scan_limit;
  g_enabled = false;
}

}  // namespace host
