// Fuzzes the dependency-expression evaluator against the real protocol
// database. The first input byte chooses which of three protocols are
// installed; the rest is the expression, held in a buffer of exactly its
// length so that any read past DepexLength is caught. Each input is
// evaluated twice: the second run sees the satisfied-push rewrites of the
// first and must agree with it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dispatcher/depex.h"
#include "event/event.h"
#include "handle/handle.h"
#include "host/machine.h"
#include "memory/memory.h"
#include "memory/memory_init.h"

namespace {

EFI_GUID kGuids[3] = {MakeGuid("11111111-0000-4000-8000-000000000001"),
                      MakeGuid("22222222-0000-4000-8000-000000000002"),
                      MakeGuid("33333333-0000-4000-8000-000000000003")};
EFI_HANDLE g_handles[3] = {};
UINT64 g_interface = 0;

void BringUp() {
  static bool done = false;
  if (done) return;
  done = true;
  static host::Machine machine;
  EFI_PHYSICAL_ADDRESS base = 0;
  UINT64 length = 0;
  if (BringUpMemory(machine.Finish(), &base, &length) != EFI_SUCCESS) std::abort();
  InitializeEventServices();
}

void Install(UINT8 mask) {
  for (int i = 0; i < 3; ++i) {
    const bool want = (mask >> i) & 1;
    if (want && g_handles[i] == nullptr) {
      if (InstallProtocolInterface(&g_handles[i], &kGuids[i], EFI_NATIVE_INTERFACE, &g_interface) != EFI_SUCCESS) {
        std::abort();
      }
    } else if (!want && g_handles[i] != nullptr) {
      if (UninstallProtocolInterface(g_handles[i], &kGuids[i], &g_interface) != EFI_SUCCESS) std::abort();
      g_handles[i] = nullptr;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BringUp();
  if (size == 0) return 0;
  Install(data[0]);
  const size_t n = size - 1;
  // new[] of 0 bytes still gives a distinct pointer that may not be read.
  UINT8* copy = new UINT8[n];
  if (n != 0) std::memcpy(copy, data + 1, n);
  DriverRecord d{};
  d.DepexCopy = n != 0 ? copy : nullptr;
  d.DepexLength = n;
  ClassifyDepex(&d);
  if (n == 0) {
    d.DepexCopy = copy;  // an empty expression, not a missing one
  }
  const BOOLEAN first = EvaluateDepex(&d);
  const BOOLEAN second = EvaluateDepex(&d);
  if (first != second) std::abort();
  if ((d.Before || d.After) && first) std::abort();
  // Only PUSH opcodes may have been rewritten, and only into satisfied pushes.
  for (size_t i = 0; i < n; ++i) {
    if (copy[i] != data[1 + i] && !(data[1 + i] == EFI_DEP_PUSH && copy[i] == kDepexSatisfiedPush)) {
      std::abort();
    }
  }
  delete[] copy;
  return 0;
}
