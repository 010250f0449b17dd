// The driver model: ConnectController, DisconnectController and the connect
// of handles changed while an image ran.
#include "common/arch_slots.h"
#include "handle/handle_internal.h"
#include "image/device_path.h"
#include "memory/memory.h"

namespace {

EFI_GUID DevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID DriverBindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;
EFI_GUID PlatformOverrideGuid = EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID;
EFI_GUID FamilyOverrideGuid = EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID;
EFI_GUID BusOverrideGuid = EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID;

// The state of one ConnectOneController pass.
struct CandidateSet {
  EFI_HANDLE* BindingHandles;  // an entry is nulled once its binding is placed
  UINTN BindingCount;
  EFI_DRIVER_BINDING_PROTOCOL** List;
  UINTN Count;  // room is BindingCount
};

EFI_DRIVER_BINDING_PROTOCOL* BindingOf(EFI_HANDLE handle) {
  VOID* binding = nullptr;
  if (HandleProtocol(handle, &DriverBindingGuid, &binding) != EFI_SUCCESS) return nullptr;
  return static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(binding);
}

void AddBindingCandidate(EFI_HANDLE handle, CandidateSet* set, BOOLEAN IsImageHandle) {
  if (CheckHandle(handle) != EFI_SUCCESS) return;
  if (IsImageHandle) {
    // An image contributes every binding it produced, in BindingHandles order.
    for (UINTN i = 0; i < set->BindingCount; ++i) {
      if (set->BindingHandles[i] == nullptr) continue;
      EFI_DRIVER_BINDING_PROTOCOL* binding = BindingOf(set->BindingHandles[i]);
      if (binding != nullptr && binding->ImageHandle == handle) {
        AddBindingCandidate(set->BindingHandles[i], set, FALSE);
      }
    }
    return;
  }
  EFI_DRIVER_BINDING_PROTOCOL* binding = BindingOf(handle);
  if (binding == nullptr) return;
  bool listed = false;
  for (UINTN i = 0; i < set->Count; ++i) listed = listed || set->List[i] == binding;
  if (!listed && set->Count < set->BindingCount) set->List[set->Count++] = binding;
  for (UINTN i = 0; i < set->BindingCount; ++i) {
    if (set->BindingHandles[i] == handle) set->BindingHandles[i] = nullptr;
  }
}

// The override protocols are walked by feeding each answer back in. A walk
// ends at the first failure; an override that answers a null image or the
// same image again has nothing more to say, and one that never fails stops
// after kMaxOverrideImages answers, so that no override can hang a connect.
constexpr UINTN kMaxOverrideImages = 1024;

struct OverrideWalk {
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE Previous = nullptr;
  UINTN Answers = 0;

  bool Accept(EFI_STATUS answer) {
    if (answer != EFI_SUCCESS || Image == nullptr || Image == Previous || ++Answers > kMaxOverrideImages) {
      return false;
    }
    Previous = Image;
    return true;
  }
};

void BuildCandidateOrder(EFI_HANDLE controller, EFI_HANDLE* context, CandidateSet* set, UINTN* first_sorted) {
  // 1. The caller's list.
  if (context != nullptr) {
    for (UINTN i = 0; context[i] != nullptr; ++i) AddBindingCandidate(context[i], set, FALSE);
  }
  // 2. The platform override, asked for one image after another.
  VOID* found = nullptr;
  if (LocateProtocol(&PlatformOverrideGuid, nullptr, &found) == EFI_SUCCESS && found != nullptr) {
    auto* platform = static_cast<EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL*>(found);
    OverrideWalk walk;
    while (walk.Accept(platform->GetDriver(platform, controller, &walk.Image))) {
      AddBindingCandidate(walk.Image, set, TRUE);
    }
  }
  // 3. Driver family overrides: the greatest version first, ties to the earlier entry.
  for (;;) {
    UINTN selected = set->BindingCount;
    UINT32 best = 0;
    for (UINTN i = 0; i < set->BindingCount; ++i) {
      if (set->BindingHandles[i] == nullptr) continue;
      VOID* family = nullptr;
      if (HandleProtocol(set->BindingHandles[i], &FamilyOverrideGuid, &family) != EFI_SUCCESS) continue;
      auto* override = static_cast<EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL*>(family);
      const UINT32 version = override->GetVersion(override);
      if (selected == set->BindingCount || version > best) {
        selected = i;
        best = version;
      }
    }
    if (selected == set->BindingCount) break;
    EFI_HANDLE chosen = set->BindingHandles[selected];
    AddBindingCandidate(chosen, set, FALSE);
    // A family override on a handle without a binding is dropped here, so
    // that the loop always makes progress.
    set->BindingHandles[selected] = nullptr;
  }
  // 4. The controller's bus-specific override.
  VOID* bus = nullptr;
  if (HandleProtocol(controller, &BusOverrideGuid, &bus) == EFI_SUCCESS && bus != nullptr) {
    auto* override = static_cast<EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL*>(bus);
    OverrideWalk walk;
    while (walk.Accept(override->GetDriver(override, &walk.Image))) AddBindingCandidate(walk.Image, set, TRUE);
  }
  // 5. Everything left, in BindingHandles order; sorted by version afterwards.
  *first_sorted = set->Count;
  for (UINTN i = 0; i < set->BindingCount; ++i) {
    if (set->BindingHandles[i] != nullptr) AddBindingCandidate(set->BindingHandles[i], set, FALSE);
  }
}

// Descending Version by selection sort: the first greatest entry at or after
// i is exchanged with entry i.
void SortByVersion(EFI_DRIVER_BINDING_PROTOCOL** list, UINTN from, UINTN count) {
  for (UINTN i = from; i < count; ++i) {
    UINTN max = i;
    for (UINTN j = i + 1; j < count; ++j) {
      if (list[j]->Version > list[max]->Version) max = j;
    }
    EFI_DRIVER_BINDING_PROTOCOL* t = list[i];
    list[i] = list[max];
    list[max] = t;
  }
}

EFI_STATUS ConnectOneController(EFI_HANDLE controller, EFI_HANDLE* context, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  CandidateSet set{};
  if (LocateHandleBuffer(ByProtocol, &DriverBindingGuid, nullptr, &set.BindingCount, &set.BindingHandles) !=
          EFI_SUCCESS ||
      set.BindingCount == 0) {
    if (set.BindingHandles != nullptr) FreePool(set.BindingHandles);
    return EFI_NOT_FOUND;
  }
  set.List = static_cast<EFI_DRIVER_BINDING_PROTOCOL**>(
      AllocateBootPool(sizeof(EFI_DRIVER_BINDING_PROTOCOL*) * set.BindingCount));
  if (set.List == nullptr) {
    FreePool(set.BindingHandles);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN first_sorted = 0;
  BuildCandidateOrder(controller, context, &set, &first_sorted);
  FreePool(set.BindingHandles);

  // A binding installed while the order was built (by an override, say)
  // would be missed: the caller rebuilds.
  UINTN now = 0;
  EFI_HANDLE* again = nullptr;
  if (LocateHandleBuffer(ByProtocol, &DriverBindingGuid, nullptr, &now, &again) == EFI_SUCCESS) FreePool(again);
  if (now > set.BindingCount) {
    FreePool(set.List);
    return EFI_NOT_READY;
  }

  SortByVersion(set.List, first_sorted, set.Count);

  bool started = false;
  for (bool offered = true; offered;) {
    offered = false;
    for (UINTN i = 0; i < set.Count; ++i) {
      EFI_DRIVER_BINDING_PROTOCOL* binding = set.List[i];
      if (binding == nullptr || binding->Supported(binding, controller, remaining) != EFI_SUCCESS) continue;
      set.List[i] = nullptr;
      if (binding->Start(binding, controller, remaining) == EFI_SUCCESS) started = true;
      offered = true;
      break;
    }
  }
  FreePool(set.List);

  if (started) return EFI_SUCCESS;
  if (remaining != nullptr && IsDevicePathEnd(remaining)) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

// Security check of the path a connect would reach. Returns the verdict of
// the security protocol, or EFI_SUCCESS when there is nothing to check.
EFI_STATUS AuthenticateConnect(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining, BOOLEAN recursive) {
  EFI_SECURITY2_ARCH_PROTOCOL* security = Security2Arch;
  if (security == nullptr) return EFI_SUCCESS;
  VOID* interface = nullptr;
  if (HandleProtocol(controller, &DevicePathGuid, &interface) != EFI_SUCCESS) return EFI_SUCCESS;
  auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface);
  // A malformed installed path cannot be judged, and handing it on would let
  // the security driver walk past its end: the connect is refused.
  if (path != nullptr && MeasureDevicePath(path) == 0) return EFI_INVALID_PARAMETER;
  if (remaining == nullptr || recursive) return security->FileAuthentication(security, path, nullptr, 0, FALSE);
  // The path to judge is the controller's path followed by the remaining
  // one. Without memory for it, nothing is connected: an unchecked connect
  // must not pass for a checked one.
  EFI_DEVICE_PATH_PROTOCOL* joined = JoinDevicePaths(path, remaining);
  if (joined == nullptr) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS verdict = security->FileAuthentication(security, joined, nullptr, 0, FALSE);
  FreePool(joined);
  return verdict;
}

// Distinct values of `value` appended to `array` (of room `room`) unless present.
bool AppendDistinct(EFI_HANDLE* array, UINTN* count, EFI_HANDLE value) {
  for (UINTN i = 0; i < *count; ++i) {
    if (array[i] == value) return false;
  }
  array[(*count)++] = value;
  return true;
}

UINTN CountOpensSlow(HandleRecord* controller) {
  UINTN n = 0;
  for (InterfaceRecord* r : LIST_RANGE(&controller->InstalledList, InterfaceRecord, HandleLink)) {
    n += CountListEntriesSlow(&r->OpenEntries);
  }
  return n;
}

}  // namespace

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive) {
  if (EFI_STATUS s = CheckHandle(ControllerHandle); s != EFI_SUCCESS) return s;
  // A malformed remaining path is refused before anything joins or copies it.
  if (RemainingDevicePath != nullptr && MeasureDevicePath(RemainingDevicePath) == 0) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS s = AuthenticateConnect(ControllerHandle, RemainingDevicePath, Recursive); s != EFI_SUCCESS) {
    return s;
  }

  EFI_DEVICE_PATH_PROTOCOL* copy = nullptr;
  if (RemainingDevicePath != nullptr) {
    copy = CopyDevicePath(RemainingDevicePath);
    if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status;
  do {
    status = ConnectOneController(ControllerHandle, DriverImageHandle, copy);
  } while (status == EFI_NOT_READY);
  if (copy != nullptr) FreePool(copy);

  if (!Recursive) return status;

  AcquirePriorityLock(&DatabaseLock);
  if (CheckHandle(ControllerHandle) != EFI_SUCCESS) {
    ReleasePriorityLock(&DatabaseLock);
    return status;
  }
  HandleRecord* controller = AsHandle(ControllerHandle);
  const UINTN room = CountOpensSlow(controller);
  EFI_HANDLE* children = room == 0 ? nullptr : static_cast<EFI_HANDLE*>(AllocateBootPool(sizeof(EFI_HANDLE) * room));
  if (room != 0 && children == nullptr) {
    ReleasePriorityLock(&DatabaseLock);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN count = 0;
  for (InterfaceRecord* r : LIST_RANGE(&controller->InstalledList, InterfaceRecord, HandleLink)) {
    for (OpenRecord* o : LIST_RANGE(&r->OpenEntries, OpenRecord, Link)) {
      if ((o->Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) children[count++] = o->ControllerHandle;
    }
  }
  ReleasePriorityLock(&DatabaseLock);
  for (UINTN i = 0; i < count; ++i) (void)ConnectController(children[i], nullptr, nullptr, TRUE);
  if (children != nullptr) FreePool(children);
  return status;
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle) {
  if (EFI_STATUS s = CheckHandle(ControllerHandle); s != EFI_SUCCESS) return s;
  if (ChildHandle != nullptr) {
    if (EFI_STATUS s = CheckHandle(ChildHandle); s != EFI_SUCCESS) return s;
  }
  HandleRecord* controller = AsHandle(ControllerHandle);

  // The drivers to stop.
  EFI_HANDLE single[1] = {DriverImageHandle};
  EFI_HANDLE* drivers = single;
  UINTN driver_count = 1;
  if (DriverImageHandle == nullptr) {
    AcquirePriorityLock(&DatabaseLock);
    const UINTN room = CountOpensSlow(controller);
    if (room == 0) {
      ReleasePriorityLock(&DatabaseLock);
      return EFI_SUCCESS;
    }
    drivers = static_cast<EFI_HANDLE*>(AllocateBootPool(sizeof(EFI_HANDLE) * room));
    if (drivers == nullptr) {
      ReleasePriorityLock(&DatabaseLock);
      return EFI_OUT_OF_RESOURCES;
    }
    driver_count = 0;
    for (InterfaceRecord* r : LIST_RANGE(&controller->InstalledList, InterfaceRecord, HandleLink)) {
      for (OpenRecord* o : LIST_RANGE(&r->OpenEntries, OpenRecord, Link)) {
        if ((o->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) AppendDistinct(drivers, &driver_count, o->AgentHandle);
      }
    }
    ReleasePriorityLock(&DatabaseLock);
    if (driver_count == 0) {
      FreePool(drivers);
      return EFI_SUCCESS;
    }
  }

  EFI_STATUS status = EFI_SUCCESS;
  UINTN disconnected = 0;
  for (UINTN d = 0; d < driver_count && status == EFI_SUCCESS; ++d) {
    EFI_HANDLE driver = drivers[d];
    VOID* interface = nullptr;
    if (OpenProtocol(driver, &DriverBindingGuid, &interface, OwnImageHandle, nullptr,
                     EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL) != EFI_SUCCESS) {
      status = EFI_INVALID_PARAMETER;
      break;
    }
    auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface);

    // D's opens of the controller: does it manage it, and which children has it?
    AcquirePriorityLock(&DatabaseLock);
    if (CheckHandle(ControllerHandle) != EFI_SUCCESS) {
      ReleasePriorityLock(&DatabaseLock);
      break;
    }
    bool by_driver = false;
    UINTN child_opens = 0;
    for (InterfaceRecord* r : LIST_RANGE(&controller->InstalledList, InterfaceRecord, HandleLink)) {
      for (OpenRecord* o : LIST_RANGE(&r->OpenEntries, OpenRecord, Link)) {
        if (o->AgentHandle != driver) continue;
        if ((o->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) by_driver = true;
        if ((o->Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) ++child_opens;
      }
    }
    if (!by_driver) {
      ReleasePriorityLock(&DatabaseLock);
      continue;
    }
    EFI_HANDLE* children = nullptr;
    UINTN child_count = 0;
    bool child_found = false;
    if (child_opens != 0) {
      children = static_cast<EFI_HANDLE*>(AllocateBootPool(sizeof(EFI_HANDLE) * child_opens));
      if (children == nullptr) {
        ReleasePriorityLock(&DatabaseLock);
        status = EFI_OUT_OF_RESOURCES;
        break;
      }
      for (InterfaceRecord* r : LIST_RANGE(&controller->InstalledList, InterfaceRecord, HandleLink)) {
        for (OpenRecord* o : LIST_RANGE(&r->OpenEntries, OpenRecord, Link)) {
          if (o->AgentHandle == driver && (o->Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
            AppendDistinct(children, &child_count, o->ControllerHandle);
            if (o->ControllerHandle == ChildHandle) child_found = true;
          }
        }
      }
    }
    ReleasePriorityLock(&DatabaseLock);

    if (ChildHandle != nullptr && !child_found) {
      if (children != nullptr) FreePool(children);
      continue;
    }
    EFI_STATUS last = EFI_SUCCESS;
    UINTN stopped_children = 0;
    if (child_count != 0) {
      if (ChildHandle != nullptr) {
        last = binding->Stop(binding, ControllerHandle, 1, &ChildHandle);
        stopped_children = 1;
      } else {
        last = binding->Stop(binding, ControllerHandle, child_count, children);
        stopped_children = child_count;
      }
    }
    if (children != nullptr) FreePool(children);
    if (EFI_ERROR(last)) continue;
    if (ChildHandle == nullptr || stopped_children == child_count) {
      last = binding->Stop(binding, ControllerHandle, 0, nullptr);
    }
    if (!EFI_ERROR(last)) ++disconnected;
  }
  if (drivers != single) FreePool(drivers);

  if (status != EFI_SUCCESS) return status;
  return disconnected != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

VOID ConnectHandlesNewerThan(UINT64 key) {
  AcquirePriorityLock(&DatabaseLock);
  // The handles newer than the key are the tail of HandlesByKey.
  UINTN n = 0;
  for (LIST_ENTRY* link = HandlesByKey.BackLink;
       link != &HandlesByKey && CONTAINER_OF(link, HandleRecord, KeyLink)->InstallKey > key; link = link->BackLink) {
    ++n;
  }
  EFI_HANDLE* handles = n == 0 ? nullptr : static_cast<EFI_HANDLE*>(AllocateBootPool(sizeof(EFI_HANDLE) * n));
  if (handles == nullptr) {
    ReleasePriorityLock(&DatabaseLock);
    return;
  }
  // The same tail, put in creation order by insertion on BirthKey: it holds
  // the few handles one image created or changed.
  LIST_ENTRY* link = HandlesByKey.BackLink;
  for (UINTN i = 0; i < n; ++i, link = link->BackLink) {
    HandleRecord* h = CONTAINER_OF(link, HandleRecord, KeyLink);
    UINTN at = i;
    for (; at > 0 && AsHandle(handles[at - 1])->BirthKey > h->BirthKey; --at) handles[at] = handles[at - 1];
    handles[at] = h;
  }
  ReleasePriorityLock(&DatabaseLock);
  for (UINTN i = 0; i < n; ++i) (void)ConnectController(handles[i], nullptr, nullptr, TRUE);
  FreePool(handles);
}
