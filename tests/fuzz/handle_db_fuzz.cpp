// Fuzzes the protocol database with a sequence of calls, valid and invalid,
// against a model of the handles this target made, the interfaces on them,
// the opens of one agent, two drivers and the registrations. The memory and
// event services run once per process; each input removes what it made.
//
// Input: 3-byte operations (opcode, two argument bytes). Every status is the
// one the model predicts, and every order rule is checked, not sorted away:
// AllHandles in creation order, ByProtocol in installation order (a
// reinstall moves an interface to the end), a registration reports each
// interface once in that order and steps back when the interface it last
// reported goes, LocateProtocol without a registration gives the oldest.
// Things that are no handle are refused with EFI_INVALID_PARAMETER; a
// removal of an interface in use stops its driver first, and a driver that
// will not stop, or an exclusive open, keeps the interface (EFI_ACCESS_DENIED)
// after everything was connected again. CheckDatabaseInvariants runs after
// every step.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "event/event.h"
#include "handle/handle.h"
#include "handle/handle_debug.h"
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
EFI_GUID g_child_guid = MakeGuid("C1C1C1C1-0000-4000-8000-0000000000C1");
EFI_GUID g_agent_guid = MakeGuid("A9A9A9A9-0000-4000-8000-0000000000A9");
EFI_GUID g_binding_guid = EFI_DRIVER_BINDING_PROTOCOL_GUID;
UINT64 g_interfaces[4] = {};

// --- Two drivers -----------------------------------------------------------------
// Driver d manages controllers that carry GUID d: it opens it by driver;
// driver 1 also makes one child that opens it by child controller. While
// g_stubborn is set, every Stop fails.
bool g_stubborn = false;

struct Driver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  size_t Guid;
  bool MakesChild;
  UINT64 ChildTag;
  std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> Children;  // (controller, child)
};
Driver g_drivers[2];

Driver* DriverOf(EFI_DRIVER_BINDING_PROTOCOL* p) { return reinterpret_cast<Driver*>(p); }

EFI_STATUS EFIAPI DriverSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  return OpenProtocol(controller, &g_guids[DriverOf(This)->Guid], nullptr, nullptr, nullptr,
                      EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI DriverStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  Driver* d = DriverOf(This);
  VOID* i = nullptr;
  const EFI_STATUS s = OpenProtocol(controller, &g_guids[d->Guid], &i, This->DriverBindingHandle, controller,
                                    EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (s != EFI_SUCCESS) return s;
  if (d->MakesChild) {
    EFI_HANDLE child = nullptr;
    Require(InstallProtocolInterface(&child, &g_child_guid, EFI_NATIVE_INTERFACE, &d->ChildTag) == EFI_SUCCESS);
    Require(OpenProtocol(controller, &g_guids[d->Guid], &i, This->DriverBindingHandle, child,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == EFI_SUCCESS);
    d->Children.push_back({controller, child});
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN count,
                             EFI_HANDLE* children) {
  if (g_stubborn) return EFI_DEVICE_ERROR;
  Driver* d = DriverOf(This);
  if (count == 0) return CloseProtocol(controller, &g_guids[d->Guid], This->DriverBindingHandle, controller);
  for (UINTN n = 0; n < count; ++n) {
    Require(CloseProtocol(controller, &g_guids[d->Guid], This->DriverBindingHandle, children[n]) == EFI_SUCCESS);
    Require(UninstallProtocolInterface(children[n], &g_child_guid, &d->ChildTag) == EFI_SUCCESS);
    auto& c = d->Children;
    c.erase(std::remove(c.begin(), c.end(), std::make_pair(controller, children[n])), c.end());
  }
  return EFI_SUCCESS;
}

EFI_HANDLE g_agent = nullptr;

void BringUp() {
  static bool done = false;
  if (done) return;
  done = true;
  (void)fuzz_memory::MemoryMachine();
  InitializeEventServices();
  Require(InstallProtocolInterface(&g_agent, &g_agent_guid, EFI_NATIVE_INTERFACE, nullptr) == EFI_SUCCESS);
  for (size_t d = 0; d < 2; ++d) {
    Driver& drv = g_drivers[d];
    drv.Binding = EFI_DRIVER_BINDING_PROTOCOL{};
    drv.Binding.Supported = DriverSupported;
    drv.Binding.Start = DriverStart;
    drv.Binding.Stop = DriverStop;
    drv.Binding.Version = 0x10 + UINT32(d);
    drv.Guid = d;
    drv.MakesChild = d == 1;
    EFI_HANDLE h = nullptr;
    Require(InstallProtocolInterface(&h, &g_binding_guid, EFI_NATIVE_INTERFACE, &drv.Binding) == EFI_SUCCESS);
    drv.Binding.DriverBindingHandle = h;
    drv.Binding.ImageHandle = h;
  }
}

// --- The model -------------------------------------------------------------------

struct Entry {
  UINT64 Id;
  EFI_HANDLE Handle;
};

struct Handle {
  EFI_HANDLE Value;
  VOID* On[kGuidCount];  // the interface per GUID, or null
  UINT64 Id[kGuidCount];
  int AgentOpens[kGuidCount];  // the agent's non-exclusive opens (records)
  bool Exclusive[kGuidCount];  // the agent's exclusive open
  bool Attached[2];            // driver d manages the handle
  bool Empty() const {
    for (VOID* p : On) {
      if (p != nullptr) return false;
    }
    return true;
  }
};

struct Registration {
  size_t Guid;
  UINT64 Cursor;  // the Id of the last interface reported, 0 for none
  VOID* Key;
  EFI_EVENT Event;
  int Signals;
  int Expected;
};

VOID EFIAPI CountSignal(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

struct Model {
  std::vector<Handle> Handles;     // creation order
  std::vector<Entry> Order[kGuidCount];  // installation order
  std::vector<Registration*> Regs;
  UINT64 NextId = 1;

  Handle* Find(EFI_HANDLE h) {
    for (Handle& m : Handles) {
      if (m.Value == h) return &m;
    }
    return nullptr;
  }
  void Installed(Handle* h, size_t g, VOID* iface) {
    h->On[g] = iface;
    h->Id[g] = NextId++;
    Order[g].push_back({h->Id[g], h->Value});
    for (Registration* r : Regs) {
      if (r->Guid == g) ++r->Expected;
    }
  }
  // Takes the entry off the installation order; registrations that last
  // reported it step back to the one before.
  void Unlink(size_t g, UINT64 id) {
    auto& o = Order[g];
    size_t k = 0;
    while (k < o.size() && o[k].Id != id) ++k;
    Require(k < o.size());
    for (Registration* r : Regs) {
      if (r->Guid == g && r->Cursor == id) r->Cursor = k == 0 ? 0 : o[k - 1].Id;
    }
    o.erase(o.begin() + static_cast<std::ptrdiff_t>(k));
  }
  void Removed(Handle* h, size_t g) {
    Unlink(g, h->Id[g]);
    h->On[g] = nullptr;
    h->AgentOpens[g] = 0;
    h->Exclusive[g] = false;
    if (g < 2) h->Attached[g] = false;
  }
  void Reinstalled(Handle* h, size_t g, VOID* iface) {
    Unlink(g, h->Id[g]);
    Order[g].push_back({h->Id[g], h->Value});
    h->On[g] = iface;
    for (Registration* r : Regs) {
      if (r->Guid == g) ++r->Expected;
    }
  }
  // A connect of the handle: every driver whose GUID it carries, not held
  // exclusively by the agent, manages it. The number newly started.
  int Connected(Handle* h) {
    int started = 0;
    for (size_t d = 0; d < 2; ++d) {
      if (h->On[d] != nullptr && !h->Exclusive[d] && !h->Attached[d]) {
        h->Attached[d] = true;
        ++started;
      }
    }
    return started;
  }
  // The entry a registration reports next, or null.
  const Entry* Next(const Registration* r) const {
    const auto& o = Order[r->Guid];
    size_t k = 0;
    if (r->Cursor != 0) {
      while (k < o.size() && o[k].Id != r->Cursor) ++k;
      Require(k < o.size());
      ++k;
    }
    return k < o.size() ? &o[k] : nullptr;
  }
};

void CheckInvariants() {
  const char* why = nullptr;
  Require(CheckDatabaseInvariants(&why));
}

std::vector<EFI_HANDLE> Located(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid, EFI_STATUS* status) {
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  *status = LocateHandleBuffer(type, guid, nullptr, &count, &buffer);
  std::vector<EFI_HANDLE> out;
  if (*status == EFI_SUCCESS) {
    out.assign(buffer, buffer + count);
    Require(FreePool(buffer) == EFI_SUCCESS);
  } else {
    Require(buffer == nullptr && count == 0);
  }
  return out;
}

// A removal of the interface (Uninstall, Reinstall) detaches its users
// first: the driver is stopped, then the agent's plain opens go, and an
// exclusive open that remains refuses the removal. A driver that will not
// stop refuses it before the plain opens go.
struct Detach {
  EFI_STATUS Status;
  bool DropsOpens;
};
Detach DetachOf(const Handle& h, size_t g) {
  if (g < 2 && h.Attached[g] && g_stubborn) return {EFI_ACCESS_DENIED, false};
  if (h.Exclusive[g]) return {EFI_ACCESS_DENIED, true};
  return {EFI_SUCCESS, true};
}

constexpr UINT32 kAgentAttributes[] = {EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_OPEN_PROTOCOL_TEST_PROTOCOL,
                                       EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, EFI_OPEN_PROTOCOL_EXCLUSIVE};
constexpr UINT32 kBadAttributes[] = {0, 3, 0x40, 0x31};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BringUp();
  g_stubborn = false;
  Model m;
  std::vector<EFI_HANDLE> gone;  // handles this input saw removed
  EFI_STATUS status = EFI_SUCCESS;
  const std::vector<EFI_HANDLE> before = Located(AllHandles, nullptr, &status);
  // A handle this target knows to be live: from before the input, of the
  // model, or a child a driver made (its memory may be a freed handle's).
  auto live = [&](EFI_HANDLE h) {
    if (std::find(before.begin(), before.end(), h) != before.end() || m.Find(h) != nullptr) return true;
    for (const Driver& d : g_drivers) {
      for (const auto& c : d.Children) {
        if (c.second == h) return true;
      }
    }
    return false;
  };
  auto drop_handle = [&](Handle* h) {
    gone.push_back(h->Value);
    m.Handles.erase(m.Handles.begin() + (h - m.Handles.data()));
  };
  for (size_t i = 0; i + 3 <= size && i < 3 * 96; i += 3) {
    const UINT8 op = data[i] % 20, a = data[i + 1], b = data[i + 2];
    const size_t g = a % kGuidCount;
    VOID* iface = &g_interfaces[b % 4];
    Handle* h = m.Handles.empty() ? nullptr : &m.Handles[b % m.Handles.size()];
    switch (op) {
      case 0: {  // install on a new handle
        EFI_HANDLE made = nullptr;
        Require(InstallProtocolInterface(&made, &g_guids[g], EFI_NATIVE_INTERFACE, iface) == EFI_SUCCESS);
        Require(made != nullptr && !live(made));
        m.Handles.push_back(Handle{made, {}, {}, {}, {}, {}});
        m.Installed(&m.Handles.back(), g, iface);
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
          m.Installed(h, g, iface);
        }
        break;
      }
      case 2: {  // uninstall, with the right interface or another
        if (h == nullptr) break;
        const EFI_STATUS s = UninstallProtocolInterface(h->Value, &g_guids[g], iface);
        if (h->On[g] != iface) {
          Require(s == EFI_NOT_FOUND);
          break;
        }
        const Detach detach = DetachOf(*h, g);
        Require(s == detach.Status);
        if (detach.Status != EFI_SUCCESS) {
          // Whatever was stopped is connected again.
          if (detach.DropsOpens) h->AgentOpens[g] = 0;
          m.Connected(h);
          break;
        }
        m.Removed(h, g);
        if (h->Empty()) drop_handle(h);
        break;
      }
      case 3: {  // reinstall
        if (h == nullptr) break;
        VOID* replacement = &g_interfaces[a % 4];
        const EFI_STATUS s = ReinstallProtocolInterface(h->Value, &g_guids[g], iface, replacement);
        if (h->On[g] != iface) {
          Require(s == EFI_NOT_FOUND);
          break;
        }
        const Detach detach = DetachOf(*h, g);
        Require(s == detach.Status);
        if (detach.DropsOpens) h->AgentOpens[g] = 0;
        if (detach.Status == EFI_SUCCESS) {
          if (g < 2) h->Attached[g] = false;
          m.Reinstalled(h, g, replacement);
        }
        m.Connected(h);
        break;
      }
      case 4: {  // look up
        if (h == nullptr) break;
        VOID* found = nullptr;
        const EFI_STATUS s = HandleProtocol(h->Value, &g_guids[g], &found);
        if (h->On[g] != nullptr) {
          Require(s == EFI_SUCCESS && found == h->On[g]);
        } else {
          Require(s == EFI_UNSUPPORTED && found == nullptr);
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
        Require(OpenProtocol(fake, &g_guids[g], &found, g_agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL) ==
                EFI_INVALID_PARAMETER);
        Require(CloseProtocol(fake, &g_guids[g], g_agent, nullptr) == EFI_INVALID_PARAMETER);
        Require(ConnectController(fake, nullptr, nullptr, TRUE) == EFI_INVALID_PARAMETER);
        Require(DisconnectController(fake, nullptr, nullptr) == EFI_INVALID_PARAMETER);
        Require(UninstallMultipleProtocolInterfaces(fake, &g_guids[g], iface, nullptr) == EFI_INVALID_PARAMETER);
        if (h != nullptr) {
          Require(OpenProtocol(h->Value, &g_guids[g], &found, fake, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE) ==
                  EFI_INVALID_PARAMETER);
          Require(CloseProtocol(h->Value, &g_guids[g], fake, nullptr) == EFI_INVALID_PARAMETER);
        }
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
          Require(OpenProtocol(h->Value, &g_guids[g], &found, g_agent, nullptr, kBadAttributes[b % 4]) ==
                  EFI_INVALID_PARAMETER);
        }
        break;
      }
      case 7: {  // the handles that carry a GUID, in installation order
        std::vector<EFI_HANDLE> want;
        for (const Entry& e : m.Order[g]) want.push_back(e.Handle);
        const std::vector<EFI_HANDLE> got = Located(ByProtocol, &g_guids[g], &status);
        Require(want.empty() ? status == EFI_NOT_FOUND : (status == EFI_SUCCESS && got == want));
        VOID* found = reinterpret_cast<VOID*>(1);
        const EFI_STATUS s = LocateProtocol(&g_guids[g], nullptr, &found);
        if (want.empty()) {
          Require(s == EFI_NOT_FOUND && found == nullptr);
        } else {
          Require(s == EFI_SUCCESS && found == m.Find(m.Order[g].front().Handle)->On[g]);
        }
        break;
      }
      case 8: {  // the GUIDs on a handle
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
      case 9: {  // all handles: the model's in creation order
        const std::vector<EFI_HANDLE> all = Located(AllHandles, nullptr, &status);
        Require(status == EFI_SUCCESS);
        std::vector<EFI_HANDLE> mine;
        for (EFI_HANDLE x : all) {
          if (m.Find(x) != nullptr) mine.push_back(x);
        }
        Require(mine.size() == m.Handles.size());
        for (size_t k = 0; k < mine.size(); ++k) Require(mine[k] == m.Handles[k].Value);
        break;
      }
      case 10: {  // the agent opens an interface
        if (h == nullptr) break;
        const UINT32 attributes = kAgentAttributes[b % 4];
        VOID* found = nullptr;
        const EFI_STATUS s = OpenProtocol(h->Value, &g_guids[g], &found, g_agent, nullptr, attributes);
        if (h->On[g] == nullptr) {
          Require(s == EFI_UNSUPPORTED);
          break;
        }
        if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) Require(found == h->On[g]);
        if (attributes != EFI_OPEN_PROTOCOL_EXCLUSIVE) {
          Require(s == EFI_SUCCESS);
          ++h->AgentOpens[g];
        } else if (h->Exclusive[g] || (g < 2 && h->Attached[g] && g_stubborn)) {
          Require(s == EFI_ACCESS_DENIED);
        } else {
          Require(s == EFI_SUCCESS);
          h->Exclusive[g] = true;
          if (g < 2) h->Attached[g] = false;  // pushed out
        }
        break;
      }
      case 11: {  // the agent closes an interface
        if (h == nullptr) break;
        const EFI_STATUS s = CloseProtocol(h->Value, &g_guids[g], g_agent, nullptr);
        if (h->On[g] != nullptr && (h->AgentOpens[g] != 0 || h->Exclusive[g])) {
          Require(s == EFI_SUCCESS);
          h->AgentOpens[g] = 0;
          h->Exclusive[g] = false;
        } else {
          Require(s == EFI_NOT_FOUND);
        }
        break;
      }
      case 12: {  // the opens of an interface, in the order they were made
        if (h == nullptr) break;
        EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
        UINTN count = 0;
        const EFI_STATUS s = OpenProtocolInformation(h->Value, &g_guids[g], &entries, &count);
        if (h->On[g] == nullptr) {
          Require(s == EFI_NOT_FOUND && entries == nullptr && count == 0);
          break;
        }
        Require(s == EFI_SUCCESS && entries != nullptr);
        size_t agent = 0, exclusive = 0, by_driver = 0, children = 0;
        for (UINTN k = 0; k < count; ++k) {
          const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY& e = entries[k];
          Require(e.OpenCount >= 1);
          if (e.AgentHandle == g_agent) {
            (e.Attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE ? exclusive : agent) += 1;
          } else if (e.Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) {
            Require(g < 2 && e.AgentHandle == g_drivers[g].Binding.DriverBindingHandle && e.ControllerHandle == h->Value);
            ++by_driver;
          } else {
            Require(e.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && g == 1);
            ++children;
          }
        }
        Require(agent <= size_t(h->AgentOpens[g]) && (agent != 0) == (h->AgentOpens[g] != 0));
        Require(exclusive == (h->Exclusive[g] ? 1u : 0u));
        const bool attached = g < 2 && h->Attached[g];
        Require(by_driver == (attached ? 1u : 0u));
        Require(children == (attached && g == 1 ? 1u : 0u));
        Require(FreePool(entries) == EFI_SUCCESS);
        break;
      }
      case 13: {  // connect
        if (h == nullptr) break;
        const int started = m.Connected(h);
        Require(ConnectController(h->Value, nullptr, nullptr, (a & 1) ? TRUE : FALSE) ==
                (started != 0 ? EFI_SUCCESS : EFI_NOT_FOUND));
        break;
      }
      case 14: {  // disconnect every driver
        if (h == nullptr) break;
        const bool any = (h->Attached[0] || h->Attached[1]);
        const EFI_STATUS s = DisconnectController(h->Value, nullptr, nullptr);
        if (!any) {
          Require(s == EFI_SUCCESS);
        } else if (g_stubborn) {
          Require(s == EFI_NOT_FOUND);
        } else {
          Require(s == EFI_SUCCESS);
          h->Attached[0] = h->Attached[1] = false;
        }
        break;
      }
      case 15: {  // drivers stop, or refuse to
        g_stubborn = (a & 1) != 0;
        break;
      }
      case 16: {  // a registration, and its first report
        EFI_EVENT event = nullptr;
        auto* r = new Registration{g, 0, nullptr, nullptr, 0, 0};
        Require(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &r->Signals, &event) == EFI_SUCCESS);
        r->Event = event;
        Require(RegisterProtocolNotify(&g_guids[g], event, &r->Key) == EFI_SUCCESS && r->Key != nullptr);
        m.Regs.push_back(r);
        break;
      }
      case 17: {  // the next interface a registration reports
        if (m.Regs.empty()) break;
        Registration* r = m.Regs[b % m.Regs.size()];
        const Entry* next = m.Next(r);
        if (a & 1) {
          EFI_HANDLE found = nullptr;
          UINTN bytes = (a & 2) ? 0 : sizeof(found);
          const EFI_STATUS s = LocateHandle(ByRegisterNotify, nullptr, r->Key, &bytes, &found);
          if (next == nullptr) {
            Require(s == EFI_NOT_FOUND);
          } else if (a & 2) {
            Require(s == EFI_BUFFER_TOO_SMALL && bytes == sizeof(found));  // consumes nothing
          } else {
            Require(s == EFI_SUCCESS && found == next->Handle);
            r->Cursor = next->Id;
          }
        } else {
          VOID* found = reinterpret_cast<VOID*>(1);
          const EFI_STATUS s = LocateProtocol(&g_guids[r->Guid], r->Key, &found);
          if (next == nullptr) {
            Require(s == EFI_NOT_FOUND && found == nullptr);
          } else {
            Require(s == EFI_SUCCESS && found == m.Find(next->Handle)->On[r->Guid]);
            r->Cursor = next->Id;
          }
        }
        break;
      }
      case 18: {  // two pairs at once
        const size_t g2 = b % kGuidCount;
        VOID* i2 = &g_interfaces[a % 4];
        EFI_HANDLE target = (a & 0x80) && h != nullptr ? h->Value : nullptr;
        Handle* on = target != nullptr ? h : nullptr;
        const EFI_STATUS s =
            InstallMultipleProtocolInterfaces(&target, &g_guids[g], iface, &g_guids[g2], i2, nullptr);
        const bool refused = g == g2 || (on != nullptr && (on->On[g] != nullptr || on->On[g2] != nullptr));
        if (refused) {
          Require(s == EFI_INVALID_PARAMETER);
          Require(target == (on != nullptr ? on->Value : nullptr));
          // A first pair that went in before the second failed was announced
          // (its listeners run once the call lowers the level) and taken out.
          if (on == nullptr || on->On[g] == nullptr) {
            for (Registration* r : m.Regs) {
              if (r->Guid == g) ++r->Expected;
            }
          }
          break;
        }
        Require(s == EFI_SUCCESS && target != nullptr);
        if (on == nullptr) {
          Require(!live(target));
          m.Handles.push_back(Handle{target, {}, {}, {}, {}, {}});
          on = &m.Handles.back();
        }
        m.Installed(on, g, iface);
        m.Installed(on, g2, i2);
        break;
      }
      default: {  // two pairs removed at once
        if (h == nullptr) break;
        const size_t g2 = b % kGuidCount;
        VOID* i2 = h->On[g2] != nullptr && (a & 0x40) ? h->On[g2] : &g_interfaces[a % 4];
        VOID* i1 = h->On[g] != nullptr && (a & 0x80) ? h->On[g] : iface;
        const EFI_STATUS s = UninstallMultipleProtocolInterfaces(h->Value, &g_guids[g], i1, &g_guids[g2], i2, nullptr);
        if (g == g2 || h->On[g] != i1 || h->On[g2] != i2) {
          Require(s == EFI_NOT_FOUND);  // nothing changed: the pairs are proven first
          break;
        }
        // Pairs are detached in order, the first refusal ends it.
        const Detach first = DetachOf(*h, g);
        const Detach second = first.Status == EFI_SUCCESS ? DetachOf(*h, g2) : Detach{EFI_SUCCESS, false};
        const EFI_STATUS want = first.Status != EFI_SUCCESS ? first.Status : second.Status;
        Require(s == want);
        if (want != EFI_SUCCESS) {
          // Nothing removed; drivers stopped on the way are started again.
          if (first.DropsOpens) h->AgentOpens[g] = 0;
          if (second.DropsOpens) h->AgentOpens[g2] = 0;
          m.Connected(h);
          break;
        }
        m.Removed(h, g);
        m.Removed(h, g2);
        if (h->Empty()) drop_handle(h);
        break;
      }
    }
    CheckInvariants();
    for (const Registration* r : m.Regs) Require(r->Signals == r->Expected);
  }

  // Clean up: drivers stop again, the agent lets go, everything goes.
  g_stubborn = false;
  for (const Handle& h : m.Handles) {
    for (size_t k = 0; k < kGuidCount; ++k) {
      if (h.On[k] != nullptr && (h.AgentOpens[k] != 0 || h.Exclusive[k])) {
        Require(CloseProtocol(h.Value, &g_guids[k], g_agent, nullptr) == EFI_SUCCESS);
      }
    }
  }
  for (const Handle& h : m.Handles) {
    for (size_t k = 0; k < kGuidCount; ++k) {
      if (h.On[k] != nullptr) Require(UninstallProtocolInterface(h.Value, &g_guids[k], h.On[k]) == EFI_SUCCESS);
    }
  }
  for (Registration* r : m.Regs) {
    Require(CloseEvent(r->Event) == EFI_SUCCESS);
    delete r;
  }
  for (const Driver& d : g_drivers) Require(d.Children.empty());
  Require(Located(AllHandles, nullptr, &status) == before);
  CheckInvariants();
  const char* why = nullptr;
  Require(CheckPoolInvariants(&why));
  return 0;
}
