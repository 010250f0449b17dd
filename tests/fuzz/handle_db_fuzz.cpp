// Fuzzes the protocol database with a sequence of calls, valid and invalid,
// against a model of the handles this target made and the interfaces on
// them. The memory and event services run once per process; each input
// removes what it installed.
//
// Input: 3-byte operations (opcode, two argument bytes). Every status is
// the one the model predicts: a second install of a GUID on a handle and
// any call with something that is no handle (a freed handle, bytes that
// only look like memory) are refused with EFI_INVALID_PARAMETER; a removal
// or replacement of an interface that is not there with EFI_NOT_FOUND; a
// lookup of a GUID a handle lacks with EFI_UNSUPPORTED. The locate services
// must list exactly the model's handles and GUIDs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "event/event.h"
#include "handle/handle.h"
#include "memory_machine.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"
#include "memory/memory_init.h"

namespace {

using fuzz_memory::Require;

constexpr size_t kGuidCount = 4;
EFI_GUID g_guids[kGuidCount] = {MakeGuid("A1A1A1A1-0000-4000-8000-000000000001"),
                                MakeGuid("A2A2A2A2-0000-4000-8000-000000000002"),
                                MakeGuid("A3A3A3A3-0000-4000-8000-000000000003"),
                                MakeGuid("A4A4A4A4-0000-4000-8000-000000000004")};
UINT64 g_interfaces[4] = {};

struct Handle {
  EFI_HANDLE Value;
  VOID* On[kGuidCount];  // the interface per GUID, or null
  bool Empty() const {
    for (VOID* p : On) {
      if (p != nullptr) return false;
    }
    return true;
  }
};

void BringUp() {
  static bool done = false;
  if (done) return;
  done = true;
  (void)fuzz_memory::MemoryMachine();
  InitializeEventServices();
}

std::vector<EFI_HANDLE> Located(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid, EFI_STATUS* status) {
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  *status = LocateHandleBuffer(type, guid, nullptr, &count, &buffer);
  std::vector<EFI_HANDLE> out;
  if (*status == EFI_SUCCESS) {
    out.assign(buffer, buffer + count);
    Require(FreePool(buffer) == EFI_SUCCESS);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BringUp();
  std::vector<Handle> handles;
  std::vector<EFI_HANDLE> gone;  // handles this input saw removed
  EFI_STATUS status = EFI_SUCCESS;
  const std::vector<EFI_HANDLE> before = Located(AllHandles, nullptr, &status);
  auto live = [&](EFI_HANDLE h) {
    return std::any_of(before.begin(), before.end(), [&](EFI_HANDLE b) { return b == h; }) ||
           std::any_of(handles.begin(), handles.end(), [&](const Handle& m) { return m.Value == h; });
  };
  for (size_t i = 0; i + 3 <= size && i < 3 * 96; i += 3) {
    const UINT8 op = data[i] % 9, a = data[i + 1], b = data[i + 2];
    const size_t g = a % kGuidCount;
    VOID* iface = &g_interfaces[b % 4];
    Handle* h = handles.empty() ? nullptr : &handles[b % handles.size()];
    switch (op) {
      case 0: {  // install on a new handle
        EFI_HANDLE made = nullptr;
        Require(InstallProtocolInterface(&made, &g_guids[g], EFI_NATIVE_INTERFACE, iface) == EFI_SUCCESS);
        Require(made != nullptr && !live(made));
        Handle m{made, {}};
        m.On[g] = iface;
        handles.push_back(m);
        break;
      }
      case 1: {  // install on a handle of the model
        if (h == nullptr) break;
        EFI_HANDLE target = h->Value;
        const EFI_STATUS s = InstallProtocolInterface(&target, &g_guids[g], EFI_NATIVE_INTERFACE, iface);
        Require(target == h->Value);
        if (h->On[g] != nullptr) {
          Require(s == EFI_INVALID_PARAMETER);
        } else {
          Require(s == EFI_SUCCESS);
          h->On[g] = iface;
        }
        break;
      }
      case 2: {  // uninstall, with the right interface or another
        if (h == nullptr) break;
        const EFI_STATUS s = UninstallProtocolInterface(h->Value, &g_guids[g], iface);
        if (h->On[g] == iface) {
          Require(s == EFI_SUCCESS);
          h->On[g] = nullptr;
          if (h->Empty()) {
            gone.push_back(h->Value);
            handles.erase(handles.begin() + (h - handles.data()));
          }
        } else {
          Require(s == EFI_NOT_FOUND);
        }
        break;
      }
      case 3: {  // reinstall
        if (h == nullptr) break;
        VOID* replacement = &g_interfaces[a % 4];
        const EFI_STATUS s = ReinstallProtocolInterface(h->Value, &g_guids[g], iface, replacement);
        if (h->On[g] == iface) {
          Require(s == EFI_SUCCESS);
          h->On[g] = replacement;
        } else {
          Require(s == EFI_NOT_FOUND);
        }
        break;
      }
      case 4: {  // look up
        if (h == nullptr) break;
        VOID* found = nullptr;
        const EFI_STATUS s = HandleProtocol(h->Value, &g_guids[g], &found);
        if (h->On[g] != nullptr) {
          Require(s == EFI_SUCCESS && found == h->On[g]);
        } else {
          Require(s == EFI_UNSUPPORTED);
        }
        break;
      }
      case 5: {  // something that is no handle
        UINT64 bytes[8];
        std::memset(bytes, b, sizeof(bytes));
        EFI_HANDLE fake = reinterpret_cast<EFI_HANDLE>(&bytes[a % 8]);
        if (!gone.empty() && (a & 0x80) && !live(gone[b % gone.size()])) fake = gone[b % gone.size()];
        VOID* found = nullptr;
        Require(HandleProtocol(fake, &g_guids[g], &found) == EFI_INVALID_PARAMETER);
        Require(UninstallProtocolInterface(fake, &g_guids[g], iface) == EFI_INVALID_PARAMETER);
        Require(ReinstallProtocolInterface(fake, &g_guids[g], iface, iface) == EFI_INVALID_PARAMETER);
        EFI_HANDLE target = fake;
        Require(InstallProtocolInterface(&target, &g_guids[g], EFI_NATIVE_INTERFACE, iface) == EFI_INVALID_PARAMETER);
        break;
      }
      case 6: {  // refused arguments
        EFI_HANDLE made = nullptr;
        Require(InstallProtocolInterface(nullptr, &g_guids[g], EFI_NATIVE_INTERFACE, iface) == EFI_INVALID_PARAMETER);
        Require(InstallProtocolInterface(&made, nullptr, EFI_NATIVE_INTERFACE, iface) == EFI_INVALID_PARAMETER);
        Require(InstallProtocolInterface(&made, &g_guids[g], EFI_INTERFACE_TYPE(1 + a % 3), iface) ==
                EFI_INVALID_PARAMETER);
        Require(made == nullptr);
        if (h != nullptr) {
          VOID* found = nullptr;
          Require(HandleProtocol(h->Value, nullptr, &found) == EFI_INVALID_PARAMETER);
          Require(HandleProtocol(h->Value, &g_guids[g], nullptr) == EFI_INVALID_PARAMETER);
          Require(UninstallProtocolInterface(h->Value, nullptr, iface) == EFI_INVALID_PARAMETER);
        }
        break;
      }
      case 7: {  // the handles that carry a GUID
        std::vector<EFI_HANDLE> want;
        for (const Handle& m : handles) {
          if (m.On[g] != nullptr) want.push_back(m.Value);
        }
        std::sort(want.begin(), want.end());
        const std::vector<EFI_HANDLE> got = Located(ByProtocol, &g_guids[g], &status);
        Require(want.empty() ? status == EFI_NOT_FOUND : (status == EFI_SUCCESS && got == want));
        break;
      }
      default: {  // the GUIDs on a handle
        if (h == nullptr) break;
        EFI_GUID** list = nullptr;
        UINTN count = 0;
        Require(ProtocolsPerHandle(h->Value, &list, &count) == EFI_SUCCESS);
        size_t want = 0;
        for (size_t k = 0; k < kGuidCount; ++k) {
          if (h->On[k] == nullptr) continue;
          ++want;
          bool listed = false;
          for (UINTN j = 0; j < count; ++j) listed |= CompareGuid(list[j], &g_guids[k]);
          Require(listed);
        }
        Require(count == want);
        Require(FreePool(list) == EFI_SUCCESS);
        break;
      }
    }
  }
  for (const Handle& m : handles) {
    for (size_t k = 0; k < kGuidCount; ++k) {
      if (m.On[k] != nullptr) Require(UninstallProtocolInterface(m.Value, &g_guids[k], m.On[k]) == EFI_SUCCESS);
    }
  }
  Require(Located(AllHandles, nullptr, &status) == before);
  const char* why = nullptr;
  Require(CheckPoolInvariants(&why));
  return 0;
}
