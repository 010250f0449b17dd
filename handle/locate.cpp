// Locate services and protocol notification.
#include "base/memory_routines.h"
#include "event/event.h"
#include "handle/handle_internal.h"
#include "image/device_path.h"
#include "memory/memory.h"

// Number of the current search, raised under DatabaseLock. StepProtocolHandles compares it with a
// handle's SearchMark, so raising it unmarks every handle at once, without a pass to clear them.
constinit UINT64 SearchCounter = 0;

namespace {

// Not const, because HandleProtocol takes a plain EFI_GUID pointer.
EFI_GUID DevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// One search in progress, meaningful only while the lock stays held. Position is the link visited
// last and starts at a list head, so a step moves on before it reads. Walked supplies the head at
// which a search by protocol ends, and SearchKey is the registration not yet used up.
struct SearchState {
  const EFI_GUID* Protocol;
  NotifyRecord* SearchKey;
  LIST_ENTRY* Position;
  ProtocolRecord* Walked;
};

using StepFunction = HandleRecord* (*)(SearchState*, VOID**);

// Needs no SearchMark, since a handle is on HandleChain only once.
HandleRecord* StepAllHandles(SearchState* state, VOID** interface) {
  *interface = nullptr;
  state->Position = state->Position->ForwardLink;
  if (state->Position == &HandleChain) return nullptr;
  return CONTAINER_OF(state->Position, HandleRecord, ChainLink);
}

// At most one handle per search: the one after the registration's cursor.
HandleRecord* StepRegisteredHandles(SearchState* state, VOID** interface) {
  *interface = nullptr;
  NotifyRecord* key = state->SearchKey;
  if (key == nullptr) return nullptr;
  // Clearing the key makes the next call return null, which ends the loop in LocateHandle after
  // one handle. The cursor is not moved here, because a search that only asks for the size must
  // leave the same interface to be found again.
  state->SearchKey = nullptr;
  LIST_ENTRY* next = key->Cursor->ForwardLink;
  // The link after the last interface is the head, so everything was already reported. An empty
  // list with the cursor at its head ends here too.
  if (next == &key->Protocol->Interfaces) return nullptr;
  InterfaceRecord* r = CONTAINER_OF(next, InterfaceRecord, ProtocolLink);
  *interface = r->Interface;
  return r->Handle;
}

// Each handle once per search, at its first interface of the protocol.
HandleRecord* StepProtocolHandles(SearchState* state, VOID** interface) {
  for (;;) {
    state->Position = state->Position->ForwardLink;
    if (state->Position == &state->Walked->Interfaces) return nullptr;
    InterfaceRecord* r = CONTAINER_OF(state->Position, InterfaceRecord, ProtocolLink);
    *interface = r->Interface;
    // If the list held interfaces of handles A, B and A, the steps would return A, then B, then
    // null: at the second A the mark already equals SearchCounter.
    if (r->Handle->SearchMark != SearchCounter) {
      r->Handle->SearchMark = SearchCounter;
      return r->Handle;
    }
  }
}

// A registration key from a caller is trusted only after its tag is checked.
NotifyRecord* AsRegistration(VOID* key) {
  auto* n = static_cast<NotifyRecord*>(key);
  return n != nullptr && n->Signature == kNotifyTag ? n : nullptr;
}

// Byte length of a path up to its first end node of either kind, or -1 when
// the path is not sound.
INT64 PrefixLength(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // The loop below has no bound of its own and relies on this check to be sure of reaching an end
  // node.
  if (!CheckDevicePath(path, 0)) return -1;
  const UINT8* p = reinterpret_cast<const UINT8*>(path);
  UINT64 offset = 0;
  for (;;) {
    auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + offset);
    // The end node is not counted: for nodes of 12 and 6 bytes before it, offset goes 0, 12, 18
    // and the result is 18.
    if (node->Type == END_DEVICE_PATH_TYPE &&
        (node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE || node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE)) {
      return INT64(offset);
    }
    offset += DevicePathNodeLength(node);
  }
}

}  // namespace

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer) {
  // A size of 0 without a buffer is allowed: that is how a caller asks for the room needed.
  if (BufferSize != nullptr && *BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;

  AcquirePriorityLock(&DatabaseLock);
  // The starting Position serves AllHandles only; ByProtocol replaces it, and ByRegisterNotify
  // goes by the registration's cursor.
  SearchState state{Protocol, nullptr, &HandleChain, nullptr};
  StepFunction step = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  switch (SearchType) {
    case AllHandles:
      step = StepAllHandles;
      break;
    case ByRegisterNotify:
      state.SearchKey = AsRegistration(SearchKey);
      if (state.SearchKey == nullptr) status = EFI_INVALID_PARAMETER;
      step = StepRegisteredHandles;
      break;
    case ByProtocol:
      if (Protocol == nullptr) {
        status = EFI_INVALID_PARAMETER;
      } else if ((state.Walked = FindProtocolRecord(Protocol, FALSE)) == nullptr) {
        status = EFI_NOT_FOUND;
      } else {
        state.Position = &state.Walked->Interfaces;
        step = StepProtocolHandles;
      }
      break;
    default:
      status = EFI_INVALID_PARAMETER;
      break;
  }
  // Tested after the search type, so an unknown protocol gives EFI_NOT_FOUND even when BufferSize
  // is null.
  if (status == EFI_SUCCESS && BufferSize == nullptr) status = EFI_INVALID_PARAMETER;
  if (status != EFI_SUCCESS) {
    ReleasePriorityLock(&DatabaseLock);
    return status;
  }

  ++SearchCounter;
  UINTN size = 0;
  UINTN slot = 0;
  VOID* interface = nullptr;
  for (HandleRecord* h = step(&state, &interface); h != nullptr; h = step(&state, &interface)) {
    size += sizeof(EFI_HANDLE);
    // Counting goes on when the buffer is full. With 8-byte handles, three matches and 16 bytes of
    // room, two handles are written, size ends at 24, and the caller gets EFI_BUFFER_TOO_SMALL
    // with 24 as the size to bring.
    if (size <= *BufferSize) Buffer[slot++] = h;
  }

  if (size == 0) {
    status = EFI_NOT_FOUND;
  } else {
    status = size > *BufferSize ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
    *BufferSize = size;
    // The cursor moves only when the handle was really delivered; after EFI_BUFFER_TOO_SMALL the
    // retry must meet the same interface. The lock has been held since the step looked, so the
    // next link is still the one it found.
    if (SearchType == ByRegisterNotify && status == EFI_SUCCESS) {
      NotifyRecord* key = static_cast<NotifyRecord*>(SearchKey);
      key->Cursor = key->Cursor->ForwardLink;
    }
  }
  ReleasePriorityLock(&DatabaseLock);
  return status;
}

// On success the caller owns the buffer and returns it with FreePool.
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  UINTN size = 0;
  // Sizing pass: with no room, any match answers EFI_BUFFER_TOO_SMALL and sets size to the bytes
  // needed, and a registration's cursor stays where it is for the second pass.
  EFI_STATUS status = LocateHandle(SearchType, Protocol, SearchKey, &size, nullptr);
  if (status == EFI_INVALID_PARAMETER) return status;
  if (status != EFI_BUFFER_TOO_SMALL && status != EFI_SUCCESS) return EFI_NOT_FOUND;

  *Buffer = static_cast<EFI_HANDLE*>(AllocateBootPool(size));
  if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  // Here size goes in as the capacity and comes back as the bytes written. If handles went away in
  // between, the pass still succeeds and the count is taken from the smaller size.
  status = LocateHandle(SearchType, Protocol, SearchKey, &size, *Buffer);
  if (status != EFI_SUCCESS) {
    // The database changed between the two searches (a handle came or a
    // registration's interface went): nothing is handed out.
    FreePool(*Buffer);
    *Buffer = nullptr;
    return status;
  }
  *NoHandles = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (Interface == nullptr) return EFI_INVALID_PARAMETER;
  // Required even with a Registration, although the search then follows the registration's own
  // protocol. *Interface is left untouched on this return.
  if (Protocol == nullptr) return EFI_NOT_FOUND;
  *Interface = nullptr;
  // Code running inside the database (a notification, interrupt-time code)
  // gets "not found" instead of a deadlock.
  if (TryAcquirePriorityLock(&DatabaseLock) != EFI_SUCCESS) return EFI_NOT_FOUND;

  // Without a new number, a handle marked by the previous search would be passed over as already
  // seen.
  ++SearchCounter;
  EFI_STATUS status = EFI_NOT_FOUND;
  SearchState state{Protocol, nullptr, nullptr, nullptr};
  HandleRecord* found = nullptr;
  VOID* interface = nullptr;
  if (Registration == nullptr) {
    state.Walked = FindProtocolRecord(Protocol, FALSE);
    if (state.Walked != nullptr) {
      state.Position = &state.Walked->Interfaces;
      found = StepProtocolHandles(&state, &interface);
    }
  } else {
    // A key that is no registration ends as EFI_NOT_FOUND here, while LocateHandle answers
    // EFI_INVALID_PARAMETER for it.
    state.SearchKey = AsRegistration(Registration);
    if (state.SearchKey != nullptr) found = StepRegisteredHandles(&state, &interface);
  }
  if (found != nullptr) {
    *Interface = interface;
    // Moving the cursor makes repeated calls with one registration return the interfaces one by
    // one, until EFI_NOT_FOUND says that no new one is left.
    if (Registration != nullptr) {
      NotifyRecord* key = static_cast<NotifyRecord*>(Registration);
      key->Cursor = key->Cursor->ForwardLink;
    }
    status = EFI_SUCCESS;
  }
  ReleasePriorityLock(&DatabaseLock);
  return status;
}

EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath, EFI_HANDLE* Device) {
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  // A malformed path from the caller is refused before anything walks it.
  const INT64 size = PrefixLength(*DevicePath);
  if (size < 0) return EFI_INVALID_PARAMETER;

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (LocateHandleBuffer(ByProtocol, Protocol, nullptr, &count, &handles) != EFI_SUCCESS || count == 0) {
    if (handles != nullptr) FreePool(handles);
    return EFI_NOT_FOUND;
  }

  // Starts below 0 so that an installed path holding only an end node, with length 0, can still
  // win when nothing longer matches.
  INT64 best = -1;
  EFI_HANDLE best_device = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    VOID* interface = nullptr;
    // HandleProtocol takes the lock itself, so this loop runs without it. A handle that has no
    // device path, or has gone since the search, is skipped.
    if (HandleProtocol(handles[i], &DevicePathGuid, &interface) != EFI_SUCCESS) continue;
    auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface);
    // An installed path that is not sound matches nothing.
    const UINT64 measured = MeasureDevicePath(path);
    if (measured == 0) continue;
    // Leaves out the 4-byte end node, so that only the nodes before it are compared. A path longer
    // than the caller's cannot be a prefix, and skipping it keeps the comparison within the
    // caller's path.
    const INT64 s = INT64(measured - 4);
    if (s > size) continue;
    const bool match = s == 0 || path == *DevicePath || CompareBytes(path, *DevicePath, UINTN(s)) == 0;
    // The longest prefix wins, and the first handle among equals. With a caller's path of 30 bytes
    // and matches of 12 and 18, the second is chosen and *DevicePath moves on by 18 bytes to the
    // part not matched.
    if (match && s > best) {
      best = s;
      best_device = handles[i];
    }
  }
  FreePool(handles);

  if (best < 0) return EFI_NOT_FOUND;
  // Checked only after a match, so a search without one gives EFI_NOT_FOUND even when Device is
  // null.
  if (Device == nullptr) return EFI_INVALID_PARAMETER;
  *Device = best_device;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(*DevicePath) + best);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  if (Protocol == nullptr || Event == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;

  AcquirePriorityLock(&DatabaseLock);
  NotifyRecord* n = nullptr;
  // TRUE creates the record if needed, so a caller can register for a protocol that nobody has
  // installed yet.
  ProtocolRecord* protocol = FindProtocolRecord(Protocol, TRUE);
  if (protocol != nullptr) n = static_cast<NotifyRecord*>(AllocateBootPool(sizeof(NotifyRecord)));
  if (n != nullptr) {
    // Done only once the record has its memory, so a failed registration leaves the event
    // unmarked.
    MarkEventRegistered(Event, DropEventRegistrations);
    n->Signature = kNotifyTag;
    n->Protocol = protocol;
    n->Event = Event;
    // Starting at the head makes the interfaces already installed count as new for this
    // registration.
    n->Cursor = &protocol->Interfaces;
    InsertTailList(&protocol->Watchers, &n->Link);
  }
  ReleasePriorityLock(&DatabaseLock);

  if (n == nullptr) return EFI_OUT_OF_RESOURCES;
  *Registration = n;
  return EFI_SUCCESS;
}

// Removes one registration per pass and starts again from the first protocol, because the lists
// may change while the lock is released. An event with three registrations takes four passes, the
// last finding nothing; an event with none succeeds at once.
EFI_STATUS DropEventRegistrations(EFI_EVENT Event) {
  for (;;) {
    AcquirePriorityLock(&DatabaseLock);
    NotifyRecord* victim = nullptr;
    for (ProtocolRecord* p : LIST_RANGE(&ProtocolList, ProtocolRecord, RegistryLink)) {
      for (NotifyRecord* n : LIST_RANGE(&p->Watchers, NotifyRecord, Link)) {
        if (n->Event == Event) {
          victim = n;
          break;
        }
      }
      if (victim != nullptr) break;
    }
    if (victim == nullptr) {
      ReleasePriorityLock(&DatabaseLock);
      return EFI_SUCCESS;
    }
    RemoveEntryList(&victim->Link);
    victim->Signature = 0;
    FreePool(victim);
    ReleasePriorityLock(&DatabaseLock);
  }
}

// Registering comes before signalling so that no arrival falls in between: an earlier interface is
// covered by the signal made here, a later one by the registration. *Registration is also filled
// in before that signal, so the function can already use it.
EFI_EVENT WatchProtocol(const EFI_GUID* Protocol, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                        VOID* NotifyContext, VOID** Registration) {
  EFI_EVENT event = nullptr;
  (void)CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &event);
  (void)RegisterProtocolNotify(const_cast<EFI_GUID*>(Protocol), event, Registration);
  (void)SignalEvent(event);
  return event;
}
