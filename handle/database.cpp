// Handles, protocol records and interfaces: the services that change the database.
#include "base/memory_routines.h"
#include "event/event.h"
#include "handle/handle_internal.h"
#include "memory/memory.h"

constinit PriorityLock DatabaseLock = MakePriorityLock(TPL_NOTIFY);
constinit UINT64 HandleKeyCounter = 0;
constinit LIST_ENTRY HandleChain = {&HandleChain, &HandleChain};
constinit LIST_ENTRY ProtocolList = {&ProtocolList, &ProtocolList};
constinit ProtocolRecord* ProtocolBuckets[kProtocolBucketCount] = {};

namespace {

EFI_GUID DevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

}  // namespace

// A Stop called with the lock released may remove the interface (and its
// handle) itself; the record is trusted again only if it is still installed.
bool StillInstalled(HandleRecord* handle, InterfaceRecord* record) {
  if (CheckHandle(handle) != EFI_SUCCESS) return false;
  for (InterfaceRecord* r : LIST_RANGE(&handle->InstalledList, InterfaceRecord, HandleLink)) {
    if (r == record) return true;
  }
  return false;
}

namespace {

void FreeHandleRecord(HandleRecord* handle) {
  handle->Signature = 0;
  RemoveEntryList(&handle->ChainLink);
  FreePool(handle);
}

}  // namespace

EFI_STATUS CheckHandle(EFI_HANDLE Handle) {
  if (Handle == nullptr || AsHandle(Handle)->Signature != kHandleTag) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

ProtocolRecord* FindProtocolRecord(const EFI_GUID* Protocol, BOOLEAN Create) {
  const UINT64 lo = GuidHalf(Protocol, 0);
  const UINT64 hi = GuidHalf(Protocol, 1);
  ProtocolRecord** bucket = &ProtocolBuckets[ProtocolBucketOf(lo, hi)];
  for (ProtocolRecord* p = *bucket; p != nullptr; p = p->BucketNext) {
    if (GuidHalf(&p->ProtocolGuidValue, 0) == lo && GuidHalf(&p->ProtocolGuidValue, 1) == hi) return p;
  }
  if (!Create) return nullptr;
  auto* p = static_cast<ProtocolRecord*>(AllocateBootPool(sizeof(ProtocolRecord)));
  if (p == nullptr) return nullptr;
  p->Signature = kProtocolTag;
  CopyMem(&p->ProtocolGuidValue, Protocol, sizeof(EFI_GUID));
  InitializeListHead(&p->Interfaces);
  InitializeListHead(&p->Watchers);
  InsertTailList(&ProtocolList, &p->RegistryLink);
  p->BucketNext = *bucket;
  *bucket = p;
  return p;
}

InterfaceRecord* FindInterfaceOnHandle(HandleRecord* Handle, const EFI_GUID* Protocol, const VOID* Interface) {
  ProtocolRecord* protocol = FindProtocolRecord(Protocol, FALSE);
  if (protocol == nullptr) return nullptr;
  for (InterfaceRecord* r : LIST_RANGE(&Handle->InstalledList, InterfaceRecord, HandleLink)) {
    if (r->Protocol == protocol && r->Interface == Interface) return r;
  }
  return nullptr;
}

InterfaceRecord* GetInterfaceRecord(EFI_HANDLE Handle, const EFI_GUID* Protocol) {
  if (CheckHandle(Handle) != EFI_SUCCESS) return nullptr;
  for (InterfaceRecord* r : LIST_RANGE(&AsHandle(Handle)->InstalledList, InterfaceRecord, HandleLink)) {
    if (CompareGuid(&r->Protocol->ProtocolGuidValue, Protocol)) return r;
  }
  return nullptr;
}

void RemoveOpenRecord(InterfaceRecord* Record, OpenRecord* Open) {
  RemoveEntryList(&Open->Link);
  --Record->OpenEntryCount;
  Open->Signature = 0;
  FreePool(Open);
}

void NotifyWatchers(ProtocolRecord* Protocol) {
  for (NotifyRecord* n : LIST_RANGE(&Protocol->Watchers, NotifyRecord, Link)) (void)SignalEvent(n->Event);
}

EFI_STATUS DisconnectByDriverOpens(HandleRecord* Handle, InterfaceRecord* Record) {
  // Each Stop may change the list, so the search starts again from the head
  // after every disconnect.
  for (;;) {
    OpenRecord* found = nullptr;
    for (OpenRecord* o : LIST_RANGE(&Record->OpenEntries, OpenRecord, Link)) {
      if ((o->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        found = o;
        break;
      }
    }
    if (found == nullptr) return EFI_SUCCESS;
    EFI_HANDLE agent = found->AgentHandle;
    ReleasePriorityLock(&DatabaseLock);
    const EFI_STATUS s = DisconnectController(Handle, agent, nullptr);
    AcquirePriorityLock(&DatabaseLock);
    if (!StillInstalled(Handle, Record)) return EFI_NOT_FOUND;
    if (EFI_ERROR(s)) return EFI_ACCESS_DENIED;
    // A driver that reports success but keeps its open would make this loop
    // forever; it is treated as a driver that refused to stop.
    for (OpenRecord* o : LIST_RANGE(&Record->OpenEntries, OpenRecord, Link)) {
      if ((o->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && o->AgentHandle == agent) return EFI_ACCESS_DENIED;
    }
  }
}

EFI_STATUS DetachInterfaceUsers(HandleRecord* Handle, InterfaceRecord* Record) {
  const EFI_STATUS stopped = DisconnectByDriverOpens(Handle, Record);
  if (stopped == EFI_NOT_FOUND) return EFI_NOT_FOUND;
  if (stopped == EFI_SUCCESS) {
    for (OpenRecord* o : LIST_RANGE(&Record->OpenEntries, OpenRecord, Link)) {
      if ((o->Attributes & (EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                            EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0) {
        RemoveOpenRecord(Record, o);
      }
    }
    if (Record->OpenEntryCount == 0) return EFI_SUCCESS;
  }
  // Child-controller or exclusive opens remain, or a driver refused to stop:
  // put back what was stopped.
  ReleasePriorityLock(&DatabaseLock);
  (void)ConnectController(Handle, nullptr, nullptr, TRUE);
  AcquirePriorityLock(&DatabaseLock);
  return EFI_ACCESS_DENIED;
}

InterfaceRecord* UnlinkFromProtocolRecord(HandleRecord* Handle, const EFI_GUID* Protocol, const VOID* Interface) {
  InterfaceRecord* r = FindInterfaceOnHandle(Handle, Protocol, Interface);
  if (r == nullptr) return nullptr;
  // A registration that already reported this interface keeps its place.
  for (NotifyRecord* n : LIST_RANGE(&r->Protocol->Watchers, NotifyRecord, Link)) {
    if (n->Cursor == &r->ProtocolLink) n->Cursor = r->ProtocolLink.BackLink;
  }
  RemoveEntryList(&r->ProtocolLink);
  return r;
}

EFI_STATUS InstallInterface(EFI_HANDLE* UserHandle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType,
                            VOID* Interface, BOOLEAN Notify) {
  if (UserHandle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  if (*UserHandle != nullptr) {
    VOID* existing;
    if (HandleProtocol(*UserHandle, const_cast<EFI_GUID*>(Protocol), &existing) == EFI_SUCCESS) {
      return EFI_INVALID_PARAMETER;
    }
  }

  AcquirePriorityLock(&DatabaseLock);
  EFI_STATUS status = EFI_SUCCESS;
  HandleRecord* handle = nullptr;
  ProtocolRecord* protocol = FindProtocolRecord(Protocol, TRUE);
  auto* record = protocol == nullptr
                     ? nullptr
                     : static_cast<InterfaceRecord*>(AllocateClearedPool(EfiBootServicesData, sizeof(InterfaceRecord)));
  if (record == nullptr) {
    status = EFI_OUT_OF_RESOURCES;
  } else if (*UserHandle == nullptr) {
    handle = static_cast<HandleRecord*>(AllocateClearedPool(EfiBootServicesData, sizeof(HandleRecord)));
    if (handle == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
    } else {
      handle->Signature = kHandleTag;
      InitializeListHead(&handle->InstalledList);
      handle->InstallKey = ++HandleKeyCounter;
      InsertTailList(&HandleChain, &handle->ChainLink);
    }
  } else {
    handle = AsHandle(*UserHandle);
    if (CheckHandle(handle) != EFI_SUCCESS) status = EFI_INVALID_PARAMETER;
  }

  if (status == EFI_SUCCESS) {
    record->Signature = kInterfaceTag;
    record->Handle = handle;
    record->Protocol = protocol;
    record->Interface = Interface;
    InitializeListHead(&record->OpenEntries);
    record->OpenEntryCount = 0;
    InsertHeadList(&handle->InstalledList, &record->HandleLink);
    InsertTailList(&protocol->Interfaces, &record->ProtocolLink);
    if (Notify) NotifyWatchers(protocol);
  } else if (record != nullptr) {
    FreePool(record);
  }
  ReleasePriorityLock(&DatabaseLock);

  if (status == EFI_SUCCESS) *UserHandle = handle;
  return status;
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* UserHandle, EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  return InstallInterface(UserHandle, Protocol, InterfaceType, Interface, TRUE);
}

namespace {

// Takes a detached interface off its handle and protocol and frees it; the
// handle goes with its last interface.
void RemoveInterfaceRecord(HandleRecord* handle, InterfaceRecord* record) {
  // A registration that already reported this interface keeps its place.
  for (NotifyRecord* n : LIST_RANGE(&record->Protocol->Watchers, NotifyRecord, Link)) {
    if (n->Cursor == &record->ProtocolLink) n->Cursor = record->ProtocolLink.BackLink;
  }
  RemoveEntryList(&record->ProtocolLink);
  handle->InstallKey = ++HandleKeyCounter;
  RemoveEntryList(&record->HandleLink);
  record->Signature = 0;
  FreePool(record);
  if (IsListEmpty(&handle->InstalledList)) FreeHandleRecord(handle);
}

}  // namespace

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE UserHandle, EFI_GUID* Protocol, VOID* Interface) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS s = CheckHandle(UserHandle); s != EFI_SUCCESS) return s;
  HandleRecord* handle = AsHandle(UserHandle);

  AcquirePriorityLock(&DatabaseLock);
  EFI_STATUS status = EFI_NOT_FOUND;
  InterfaceRecord* record = FindInterfaceOnHandle(handle, Protocol, Interface);
  if (record != nullptr) {
    status = DetachInterfaceUsers(handle, record);
    if (status == EFI_SUCCESS) RemoveInterfaceRecord(handle, record);
  }
  ReleasePriorityLock(&DatabaseLock);
  return status;
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE UserHandle, EFI_GUID* Protocol, VOID* OldInterface,
                                             VOID* NewInterface) {
  if (EFI_STATUS s = CheckHandle(UserHandle); s != EFI_SUCCESS) return s;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* handle = AsHandle(UserHandle);

  AcquirePriorityLock(&DatabaseLock);
  InterfaceRecord* record = FindInterfaceOnHandle(handle, Protocol, OldInterface);
  if (record == nullptr) {
    ReleasePriorityLock(&DatabaseLock);
    return EFI_NOT_FOUND;
  }
  EFI_STATUS status = DetachInterfaceUsers(handle, record);
  if (status != EFI_SUCCESS) {
    ReleasePriorityLock(&DatabaseLock);
    return status;
  }
  record = UnlinkFromProtocolRecord(handle, Protocol, OldInterface);
  if (record == nullptr) {
    ReleasePriorityLock(&DatabaseLock);
    return EFI_NOT_FOUND;
  }
  // The record keeps its place on the handle but moves to the tail of the
  // protocol's list, so that every registration reports it again.
  record->Interface = NewInterface;
  InsertTailList(&record->Protocol->Interfaces, &record->ProtocolLink);
  handle->InstallKey = ++HandleKeyCounter;
  ProtocolRecord* protocol = record->Protocol;
  ReleasePriorityLock(&DatabaseLock);

  (void)ConnectController(UserHandle, nullptr, nullptr, TRUE);

  // A driver started by that connect may have removed the interface again;
  // listeners are told only of an interface that is still there.
  AcquirePriorityLock(&DatabaseLock);
  if (StillInstalled(handle, record)) NotifyWatchers(protocol);
  ReleasePriorityLock(&DatabaseLock);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_HANDLE original = *Handle;
  const EFI_TPL old_tpl = RaiseTPL(TPL_NOTIFY);

  EFI_STATUS status = EFI_SUCCESS;
  UINTN counted = 0;
  EFI_VA_LIST args;
  EFI_VA_START(args, Handle);
  for (;;) {
    EFI_GUID* guid = EFI_VA_ARG(args, EFI_GUID*);
    if (guid == nullptr) break;
    VOID* interface = EFI_VA_ARG(args, VOID*);
    ++counted;
    if (CompareGuid(guid, &DevicePathGuid)) {
      auto* remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface);
      EFI_HANDLE device = nullptr;
      if (LocateDevicePath(&DevicePathGuid, &remaining, &device) == EFI_SUCCESS && device != nullptr &&
          IsDevicePathEnd(remaining)) {
        status = EFI_ALREADY_STARTED;
        break;
      }
    }
    status = InstallInterface(Handle, guid, EFI_NATIVE_INTERFACE, interface, TRUE);
    if (status != EFI_SUCCESS) break;
  }
  EFI_VA_END(args);

  if (status != EFI_SUCCESS) {
    // Undo the pairs before the failing one, first to last. The handle is
    // *Handle as it is now: the call may have created it.
    EFI_VA_START(args, Handle);
    for (UINTN i = 1; i < counted; ++i) {
      EFI_GUID* guid = EFI_VA_ARG(args, EFI_GUID*);
      VOID* interface = EFI_VA_ARG(args, VOID*);
      (void)UninstallProtocolInterface(*Handle, guid, interface);
    }
    EFI_VA_END(args);
    *Handle = original;
  }
  RestoreTPL(old_tpl);
  return status;
}

namespace {

// The pairs of UninstallMultipleProtocolInterfaces, read again from the
// argument list on every pass.
class PairList {
 public:
  explicit PairList(EFI_VA_LIST* args) : args_(args) {}
  // The next pair; false at the NULL GUID that ends the list.
  bool Next(EFI_GUID** guid, VOID** interface) {
    *guid = EFI_VA_ARG(*args_, EFI_GUID*);
    if (*guid == nullptr) return false;
    *interface = EFI_VA_ARG(*args_, VOID*);
    return true;
  }

 private:
  EFI_VA_LIST* args_;
};

// A driver that reopens an interface as soon as it is stopped would keep
// the detach passes going; after this many the removal is refused.
constexpr UINTN kMaxDetachPasses = 8;

}  // namespace

// Every pair is proven installed (each a different interface) and every
// user of every pair detached before any interface is removed, so that a
// failure leaves all of them installed: undoing removals could not bring
// back a handle that the last removal freed.
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  EFI_VA_LIST args;
  UINTN count = 0;
  {
    EFI_VA_START(args, Handle);
    PairList pairs(&args);
    EFI_GUID* guid;
    VOID* interface;
    while (pairs.Next(&guid, &interface)) ++count;
    EFI_VA_END(args);
  }
  if (count == 0) return EFI_SUCCESS;
  if (EFI_STATUS s = CheckHandle(Handle); s != EFI_SUCCESS) return s;
  HandleRecord* handle = AsHandle(Handle);

  AcquirePriorityLock(&DatabaseLock);
  EFI_STATUS status = EFI_SUCCESS;
  bool detached_any = false;
  bool reconnected = false;
  for (UINTN pass = 0;; ++pass) {
    // A pass ends at the first pair that is missing, repeated or cannot be
    // detached. The first pass only proves, so that a missing pair changes
    // nothing at all; a later pass that had to detach nothing took no
    // release of the lock, so everything it proved still holds.
    bool idle = true;
    EFI_VA_START(args, Handle);
    PairList pairs(&args);
    EFI_GUID* guid;
    VOID* interface;
    for (UINTN i = 0; status == EFI_SUCCESS && pairs.Next(&guid, &interface); ++i) {
      if (CheckHandle(handle) != EFI_SUCCESS) {
        status = EFI_NOT_FOUND;
        break;
      }
      InterfaceRecord* record = FindInterfaceOnHandle(handle, guid, interface);
      if (record == nullptr) {
        status = EFI_NOT_FOUND;
        break;
      }
      // The same pair twice names an interface that the first removal takes.
      EFI_VA_LIST earlier;
      EFI_VA_START(earlier, Handle);
      PairList before(&earlier);
      EFI_GUID* g;
      VOID* p;
      for (UINTN j = 0; j < i && before.Next(&g, &p); ++j) {
        if (CompareGuid(g, guid) && p == interface) status = EFI_NOT_FOUND;
      }
      EFI_VA_END(earlier);
      if (status != EFI_SUCCESS || record->OpenEntryCount == 0) continue;
      idle = false;
      if (pass == 0) continue;
      detached_any = true;
      status = DetachInterfaceUsers(handle, record);
      // A refused detach has already started again what it stopped.
      reconnected = status == EFI_ACCESS_DENIED;
    }
    EFI_VA_END(args);
    if (status != EFI_SUCCESS || idle) break;
    if (pass == kMaxDetachPasses) {
      status = EFI_ACCESS_DENIED;
      break;
    }
  }

  if (status == EFI_SUCCESS) {
    EFI_VA_START(args, Handle);
    PairList pairs(&args);
    EFI_GUID* guid;
    VOID* interface;
    while (pairs.Next(&guid, &interface)) RemoveInterfaceRecord(handle, FindInterfaceOnHandle(handle, guid, interface));
    EFI_VA_END(args);
  } else if (detached_any && !reconnected && CheckHandle(handle) == EFI_SUCCESS) {
    // Drivers stopped for earlier pairs are started again.
    ReleasePriorityLock(&DatabaseLock);
    (void)ConnectController(Handle, nullptr, nullptr, TRUE);
    AcquirePriorityLock(&DatabaseLock);
  }
  ReleasePriorityLock(&DatabaseLock);
  return status;
}
