// Records of the protocol database, shared by its four source files.
//
// Invariants (CheckDatabaseInvariants proves them):
//   - a handle exists exactly while its InstalledList is not empty;
//   - every interface is on exactly one handle list and one protocol list,
//     and the handle and protocol it names are the owners of those lists;
//   - OpenEntryCount is the length of OpenEntries.
#pragma once

#include "base/list.h"
#include "handle/handle.h"

inline constexpr UINT64 kHandleTag = Tag64("hndl");
inline constexpr UINT64 kProtocolTag = Tag64("prte");
inline constexpr UINT64 kInterfaceTag = Tag64("pifc");
inline constexpr UINT64 kOpenTag = Tag64("podl");
inline constexpr UINT64 kNotifyTag = Tag64("prtn");

struct HandleRecord {
  UINT64 Signature;
  LIST_ENTRY ChainLink;      // in HandleChain, creation order
  LIST_ENTRY InstalledList;  // InterfaceRecord.HandleLink, newest first
  UINT64 SearchMark;         // SearchCounter of the last search that returned it
  UINT64 InstallKey;
};

struct ProtocolRecord {
  UINT64 Signature;
  LIST_ENTRY RegistryLink;  // in ProtocolList, creation order
  EFI_GUID ProtocolGuidValue;
  LIST_ENTRY Interfaces;  // InterfaceRecord.ProtocolLink, installation order
  LIST_ENTRY Watchers;    // NotifyRecord.Link
  ProtocolRecord* BucketNext;  // the next record of its chain in ProtocolBuckets
};

// The protocol records by GUID, in chains, so that a lookup (a dependency
// expression's PUSH of a protocol not installed yet, above all) looks at a
// few records instead of every protocol ever installed. Protocol records
// are never removed, so a chain only grows.
inline constexpr UINTN kProtocolBucketCount = 64;
extern ProtocolRecord* ProtocolBuckets[kProtocolBucketCount];
// The chain of the GUID whose halves (GuidHalf) are `lo` and `hi`.
inline UINTN ProtocolBucketOf(UINT64 lo, UINT64 hi) {
  UINT64 h = lo ^ hi;
  h ^= h >> 32;
  h ^= h >> 16;
  h ^= h >> 8;
  return UINTN(h & (kProtocolBucketCount - 1));
}

struct InterfaceRecord {
  UINT64 Signature;
  LIST_ENTRY HandleLink;
  HandleRecord* Handle;
  LIST_ENTRY ProtocolLink;
  ProtocolRecord* Protocol;
  VOID* Interface;
  LIST_ENTRY OpenEntries;  // OpenRecord.Link, appended
  UINT64 OpenEntryCount;
};

struct OpenRecord {
  UINT64 Signature;
  LIST_ENTRY Link;
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct NotifyRecord {
  UINT64 Signature;
  ProtocolRecord* Protocol;
  LIST_ENTRY Link;  // in ProtocolRecord.Watchers
  EFI_EVENT Event;
  // ProtocolLink of the last interface reported, or the Interfaces head.
  LIST_ENTRY* Cursor;
};

extern LIST_ENTRY HandleChain;
extern LIST_ENTRY ProtocolList;
extern UINT64 SearchCounter;

inline HandleRecord* AsHandle(EFI_HANDLE h) { return static_cast<HandleRecord*>(h); }

// All of these are called with DatabaseLock held.
ProtocolRecord* FindProtocolRecord(const EFI_GUID* Protocol, BOOLEAN Create);
InterfaceRecord* FindInterfaceOnHandle(HandleRecord* Handle, const EFI_GUID* Protocol, const VOID* Interface);
InterfaceRecord* GetInterfaceRecord(EFI_HANDLE Handle, const EFI_GUID* Protocol);
// TRUE when the handle is live and still carries this very record: checked
// after every call made with the lock released.
bool StillInstalled(HandleRecord* Handle, InterfaceRecord* Record);
// Disconnects every driver with a by-driver open of the interface, the lock
// released around each disconnect. EFI_ACCESS_DENIED when one does not let
// go, EFI_NOT_FOUND when the interface went away meanwhile.
[[nodiscard]] EFI_STATUS DisconnectByDriverOpens(HandleRecord* Handle, InterfaceRecord* Record);
[[nodiscard]] EFI_STATUS DetachInterfaceUsers(HandleRecord* Handle, InterfaceRecord* Record);
InterfaceRecord* UnlinkFromProtocolRecord(HandleRecord* Handle, const EFI_GUID* Protocol, const VOID* Interface);
// Unlinks and frees one open record of the interface.
void RemoveOpenRecord(InterfaceRecord* Record, OpenRecord* Open);
// Signals the event of every registration of the protocol, in list order.
void NotifyWatchers(ProtocolRecord* Protocol);
