// Opens of interfaces by agents: HandleProtocol, OpenProtocol, CloseProtocol
// and the two query services.
#include "base/memory_routines.h"
#include "handle/handle_internal.h"
#include "memory/memory.h"

namespace {

// An open with both bits counts as by-driver and as exclusive when OpenProtocol tests the bits of
// existing records.
constexpr UINT32 kByDriverExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

// Needs DatabaseLock held, and does not look for an equal record: the callers have done so. The
// memory comes first, so a failure changes nothing, and OpenEntryCount must move together with the
// list.
[[nodiscard]] EFI_STATUS AppendOpen(InterfaceRecord* record, EFI_HANDLE agent, EFI_HANDLE controller,
                                    UINT32 attributes) {
  auto* open = static_cast<OpenRecord*>(AllocateBootPool(sizeof(OpenRecord)));
  if (open == nullptr) return EFI_OUT_OF_RESOURCES;
  open->Signature = kOpenTag;
  open->AgentHandle = agent;
  open->ControllerHandle = controller;
  open->Attributes = attributes;
  open->OpenCount = 1;
  InsertTailList(&record->OpenEntries, &open->Link);
  ++record->OpenEntryCount;
  return EFI_SUCCESS;
}

// The attribute checks of OpenProtocol, before the lock is taken.
EFI_STATUS CheckOpenArguments(EFI_HANDLE user, EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  // Compares the whole value, not single bits, so by-driver with exclusive is the only combination
  // accepted.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      // Agent and controller are not checked for these three kinds, so both may be null.
      return EFI_SUCCESS;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // The controller of such an open is the child, and a handle cannot be its own child.
      if (CheckHandle(agent) != EFI_SUCCESS || CheckHandle(controller) != EFI_SUCCESS || user == controller) {
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case kByDriverExclusive:
      if (CheckHandle(agent) != EFI_SUCCESS || CheckHandle(controller) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
      return EFI_SUCCESS;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      // Only the agent must be a live handle; an exclusive open may come without a controller.
      return CheckHandle(agent) == EFI_SUCCESS ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

}  // namespace

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE UserHandle, EFI_GUID* Protocol, VOID** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (EFI_STATUS s = CheckHandle(UserHandle); s != EFI_SUCCESS) return s;

  AcquirePriorityLock(&DatabaseLock);
  EFI_STATUS status = EFI_SUCCESS;
  InterfaceRecord* record = GetInterfaceRecord(UserHandle, Protocol);
  if (record == nullptr) {
    status = EFI_UNSUPPORTED;
  } else {
    *Interface = record->Interface;
    bool counted = false;
    for (OpenRecord* o : LIST_RANGE(&record->OpenEntries, OpenRecord, Link)) {
      // Repeated calls share one record: three calls for the same interface leave one with an
      // OpenCount of 3. The search covers all three fields, so that opens made by others are not
      // counted here.
      if (o->AgentHandle == OwnImageHandle && o->Attributes == EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL &&
          o->ControllerHandle == nullptr) {
        ++o->OpenCount;
        counted = true;
        break;
      }
    }
    if (!counted && OwnImageHandle != nullptr) {
      status = AppendOpen(record, OwnImageHandle, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
    }
  }
  ReleasePriorityLock(&DatabaseLock);
  return status;
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE UserHandle, EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  const bool test_only = Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  if (!test_only) {
    if (Interface == nullptr) return EFI_INVALID_PARAMETER;
    *Interface = nullptr;
  }
  // The handle checks come before the lock is taken, because CheckHandle must not be called with
  // it held.
  if (EFI_STATUS s = CheckHandle(UserHandle); s != EFI_SUCCESS) return s;
  if (EFI_STATUS s = CheckOpenArguments(UserHandle, AgentHandle, ControllerHandle, Attributes); s != EFI_SUCCESS) {
    return s;
  }

  AcquirePriorityLock(&DatabaseLock);
  InterfaceRecord* record = GetInterfaceRecord(UserHandle, Protocol);
  if (record == nullptr) {
    ReleasePriorityLock(&DatabaseLock);
    return EFI_UNSUPPORTED;
  }
  // The interface is handed out before the conflict checks, so that a
  // refused open still tells the caller what it would have got.
  if (!test_only) *Interface = record->Interface;

  bool by_driver = false;
  bool exclusive = false;
  // One pass finds both the holders that may stand in the way and an equal open made earlier. An
  // equal by-driver open ends in EFI_ALREADY_STARTED, and an equal open with neither bit only
  // raises OpenCount. An equal purely exclusive open is not shared: it sets the flag and is
  // refused below.
  for (OpenRecord* o : LIST_RANGE(&record->OpenEntries, OpenRecord, Link)) {
    const bool match =
        o->AgentHandle == AgentHandle && o->Attributes == Attributes && o->ControllerHandle == ControllerHandle;
    if ((o->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      by_driver = true;
      if (match) {
        ReleasePriorityLock(&DatabaseLock);
        return EFI_ALREADY_STARTED;
      }
    }
    if ((o->Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
      exclusive = true;
    } else if (match) {
      ++o->OpenCount;
      ReleasePriorityLock(&DatabaseLock);
      return EFI_SUCCESS;
    }
  }

  EFI_STATUS status = EFI_SUCCESS;
  // A by-driver open gives way to both kinds of holder. The kinds with neither bit pass all these
  // tests and are not refused for a conflict.
  if (Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) {
    if (exclusive || by_driver) status = EFI_ACCESS_DENIED;
  } else if (Attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE || Attributes == kByDriverExclusive) {
    // Tested before by_driver because a holder with both bits sets both flags, and an exclusive
    // holder is not pushed out. Only plain by-driver holders are disconnected to make room.
    if (exclusive) {
      status = EFI_ACCESS_DENIED;
    } else if (by_driver) {
      // The lock is released around each disconnect, so drivers may change the database meanwhile.
      // Only EFI_SUCCESS means that record may still be used, and after any other result it is not
      // touched again.
      const EFI_STATUS pushed = DisconnectByDriverOpens(AsHandle(UserHandle), record);
      if (pushed == EFI_NOT_FOUND) status = EFI_UNSUPPORTED;  // the Stop removed the interface
      else if (pushed != EFI_SUCCESS) status = EFI_ACCESS_DENIED;
    }
  }

  // Without an agent the open succeeds but leaves no record, so later opens do not see it and
  // there is nothing to close.
  if (status == EFI_SUCCESS && AgentHandle != nullptr) {
    status = AppendOpen(record, AgentHandle, ControllerHandle, Attributes);
  }
  ReleasePriorityLock(&DatabaseLock);
  return status;
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE UserHandle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  if (EFI_STATUS s = CheckHandle(UserHandle); s != EFI_SUCCESS) return s;
  if (EFI_STATUS s = CheckHandle(AgentHandle); s != EFI_SUCCESS) return s;
  // Null is a valid value here and not a wildcard: it matches only opens made without a
  // controller, such as those of HandleProtocol.
  if (ControllerHandle != nullptr) {
    if (EFI_STATUS s = CheckHandle(ControllerHandle); s != EFI_SUCCESS) return s;
  }
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;

  AcquirePriorityLock(&DatabaseLock);
  EFI_STATUS status = EFI_NOT_FOUND;
  InterfaceRecord* record = GetInterfaceRecord(UserHandle, Protocol);
  if (record != nullptr) {
    for (OpenRecord* o : LIST_RANGE(&record->OpenEntries, OpenRecord, Link)) {
      // Attributes are not compared, and a record goes whole whatever its OpenCount, so one close
      // ends three equal opens. The walk continues after a match because the same agent and
      // controller may have several records with different attributes.
      if (o->AgentHandle == AgentHandle && o->ControllerHandle == ControllerHandle) {
        RemoveOpenRecord(record, o);
        status = EFI_SUCCESS;
      }
    }
  }
  ReleasePriorityLock(&DatabaseLock);
  return status;
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE UserHandle, EFI_GUID* Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount) {
  // Missing outputs or protocol are refused rather than written through.
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) return EFI_INVALID_PARAMETER;
  *EntryBuffer = nullptr;
  *EntryCount = 0;

  AcquirePriorityLock(&DatabaseLock);
  EFI_STATUS status = EFI_SUCCESS;
  InterfaceRecord* record = GetInterfaceRecord(UserHandle, Protocol);
  if (record == nullptr) {
    status = EFI_NOT_FOUND;
  } else {
    // Counted under the same hold of the lock that fills the array, so the size and the entries
    // agree.
    const UINTN n = CountListEntriesSlow(&record->OpenEntries);
    // With no opens, room for one entry is still allocated, so success always comes with a buffer
    // the caller can free, even when the count is 0.
    auto* entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(
        AllocateBootPool(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) * (n == 0 ? 1 : n)));
    if (entries == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
    } else {
      UINTN i = 0;
      for (OpenRecord* o : LIST_RANGE(&record->OpenEntries, OpenRecord, Link)) {
        // The entries are copies, so later opens and closes do not change what the caller holds.
        entries[i++] = {o->AgentHandle, o->ControllerHandle, o->Attributes, o->OpenCount};
      }
      *EntryBuffer = entries;
      *EntryCount = n;
    }
  }
  ReleasePriorityLock(&DatabaseLock);
  return status;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE UserHandle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  if (EFI_STATUS s = CheckHandle(UserHandle); s != EFI_SUCCESS) return s;
  // A failure after this point sets the count to 0 but leaves *ProtocolBuffer as it was, so
  // callers must go by the status and not by the pointer.
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) return EFI_INVALID_PARAMETER;
  *ProtocolBufferCount = 0;

  AcquirePriorityLock(&DatabaseLock);
  EFI_STATUS status = EFI_SUCCESS;
  HandleRecord* handle = AsHandle(UserHandle);
  const UINTN n = CountListEntriesSlow(&handle->InstalledList);
  if (n == 0) {
    status = EFI_INVALID_PARAMETER;
  } else {
    auto** guids = static_cast<EFI_GUID**>(AllocateBootPool(sizeof(EFI_GUID*) * n));
    if (guids == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
    } else {
      UINTN i = 0;
      for (InterfaceRecord* r : LIST_RANGE(&handle->InstalledList, InterfaceRecord, HandleLink)) {
        // These point into the protocol records themselves, which are never removed, so the GUIDs
        // stay readable after the lock is released. The caller frees the array but not what its
        // entries point to.
        guids[i++] = &r->Protocol->ProtocolGuidValue;
      }
      *ProtocolBuffer = guids;
      *ProtocolBufferCount = n;
    }
  }
  ReleasePriorityLock(&DatabaseLock);
  return status;
}
