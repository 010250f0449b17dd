/*
 * Proves the rules of the protocol database by walking it, and counts its handles and interfaces
 * the slow way. The proof goes from the handles down to their interfaces and open records, then
 * from the protocol records to their interfaces and registrations, and last through the GUID
 * chains, so that membership is seen from both sides. It stops at the first broken rule and hands
 * back its text. The walks need a database that stands still, so the public functions hold
 * DatabaseLock from start to end and must not be called by code that already holds it.
 */
#include "handle/handle_debug.h"

#include "handle/handle_internal.h"

namespace {

// Always returns false, so that a check can store its reason and leave in one statement. The
// reasons passed here are string literals, which stay readable after the lock is released.
bool Fail(const char** why, const char* reason) {
  if (why != nullptr) *why = reason;
  return false;
}

// Compares link addresses only and reads nothing of the records around them. The head itself does
// not count as being on the list, which is why the cursor check in Check tests for it separately.
bool OnList(LIST_ENTRY* head, LIST_ENTRY* link) {
  for (LIST_ENTRY* e = head->ForwardLink; e != head; e = e->ForwardLink) {
    if (e == link) return true;
  }
  return false;
}

// At each entry the next one must point back to it, until the head comes round again. On an empty
// list the first entry is the head itself, which points to itself both ways, so the list passes.
bool LinksConsistent(LIST_ENTRY* head) {
  for (LIST_ENTRY* e = head->ForwardLink;; e = e->ForwardLink) {
    if (e->ForwardLink->BackLink != e) return false;
    if (e->ForwardLink == head) return head->BackLink == e;
  }
}

bool Check(const char** why) {
  if (!LinksConsistent(&HandleChain)) return Fail(why, "handle chain links are broken");
  if (!LinksConsistent(&ProtocolList)) return Fail(why, "protocol list links are broken");
  UINTN on_handles = 0;
  for (HandleRecord* h : LIST_RANGE(&HandleChain, HandleRecord, ChainLink)) {
    if (h->Signature != kHandleTag) return Fail(why, "a handle on the chain lacks its tag");
    if (!LinksConsistent(&h->InstalledList)) return Fail(why, "a handle's interface list links are broken");
    if (IsListEmpty(&h->InstalledList)) return Fail(why, "a handle without interfaces exists");
    // Keys are values the counter has already reached by pre-increment: with the counter at 7,
    // keys 1 to 7 are possible, while 0 or 8 was never given out.
    if (h->InstallKey == 0 || h->InstallKey > HandleKeyCounter) return Fail(why, "a handle's install key is out of range");
    for (InterfaceRecord* r : LIST_RANGE(&h->InstalledList, InterfaceRecord, HandleLink)) {
      ++on_handles;
      if (r->Signature != kInterfaceTag) return Fail(why, "an interface lacks its tag");
      if (r->Handle != h) return Fail(why, "an interface names another handle than the one holding it");
      if (r->Protocol == nullptr || r->Protocol->Signature != kProtocolTag) {
        return Fail(why, "an interface names no protocol record");
      }
      // The Protocol pointer alone is not enough: the record must also be linked there, or a
      // search by protocol would miss an interface that its handle still shows.
      if (!OnList(&r->Protocol->Interfaces, &r->ProtocolLink)) {
        return Fail(why, "an interface is missing from its protocol's list");
      }
      if (!LinksConsistent(&r->OpenEntries)) return Fail(why, "an interface's open list links are broken");
      UINTN opens = 0;
      for (OpenRecord* o : LIST_RANGE(&r->OpenEntries, OpenRecord, Link)) {
        ++opens;
        if (o->Signature != kOpenTag) return Fail(why, "an open record lacks its tag");
        // A new record starts with a count of 1 and repeated opens only raise it; closing removes
        // the whole record instead of counting down, so 0 cannot come about.
        if (o->OpenCount == 0) return Fail(why, "an open record stands for no open");
      }
      if (opens != r->OpenEntryCount) return Fail(why, "an interface's open count differs from its open records");
    }
  }
  // Second pass, from the protocol side. It finds an interface that a protocol still lists
  // although no handle holds it, which the first pass cannot reach.
  UINTN on_protocols = 0;
  for (ProtocolRecord* p : LIST_RANGE(&ProtocolList, ProtocolRecord, RegistryLink)) {
    if (p->Signature != kProtocolTag) return Fail(why, "a protocol record lacks its tag");
    if (!LinksConsistent(&p->Interfaces)) return Fail(why, "a protocol's interface list links are broken");
    for (InterfaceRecord* r : LIST_RANGE(&p->Interfaces, InterfaceRecord, ProtocolLink)) {
      ++on_protocols;
      if (r->Signature != kInterfaceTag) return Fail(why, "a protocol lists a record that is no interface");
      if (r->Protocol != p) return Fail(why, "an interface is on another protocol's list");
      if (r->Handle == nullptr || r->Handle->Signature != kHandleTag) {
        return Fail(why, "an interface on a protocol list names no live handle");
      }
      if (!OnList(&r->Handle->InstalledList, &r->HandleLink)) {
        return Fail(why, "an interface on a protocol list is missing from its handle");
      }
    }
    for (NotifyRecord* n : LIST_RANGE(&p->Watchers, NotifyRecord, Link)) {
      if (n->Signature != kNotifyTag) return Fail(why, "a registration lacks its tag");
      if (n->Protocol != p) return Fail(why, "a registration is on another protocol's list");
      // The head means that nothing has been reported yet. Any other cursor must still be on the
      // list, because the registration searches follow its ForwardLink without a check.
      if (n->Cursor != &p->Interfaces && !OnList(&p->Interfaces, n->Cursor)) {
        return Fail(why, "a registration's cursor left its protocol's list");
      }
    }
  }
  // Each interface was found once from its handle; the protocol side must
  // hold the same number, so none is on two lists or on none.
  if (on_handles != on_protocols) return Fail(why, "handle lists and protocol lists hold different interfaces");
  // Every protocol record sits in the chain of its GUID, once; the chains
  // hold nothing else. The walks are bounded by the number of records, so a
  // chain that loops is found too.
  const UINTN records = CountListEntriesSlow(&ProtocolList);
  UINTN chained = 0;
  for (UINTN b = 0; b < kProtocolBucketCount; ++b) {
    for (ProtocolRecord* p = ProtocolBuckets[b]; p != nullptr; p = p->BucketNext) {
      if (++chained > records) return Fail(why, "the protocol chains hold more records than the protocol list");
      if (p->Signature != kProtocolTag) return Fail(why, "a protocol chain holds a record that is no protocol");
      if (!OnList(&ProtocolList, &p->RegistryLink)) return Fail(why, "a chained protocol is not on the protocol list");
      const UINT64 lo = GuidHalf(&p->ProtocolGuidValue, 0), hi = GuidHalf(&p->ProtocolGuidValue, 1);
      // The chain is computed afresh from the GUID, since a record in the wrong chain would not be
      // met by a lookup that walks the right one.
      if (ProtocolBucketOf(lo, hi) != b) return Fail(why, "a protocol record is in another GUID's chain");
    }
  }
  // Equal numbers are enough here: a record seen twice in one chain would make that chain loop and
  // exceed the bound, and one in two chains would fail the bucket test.
  if (chained != records) return Fail(why, "a protocol record is missing from the chains");
  return true;
}

}  // namespace

// On success *why is left as it was, so a caller should read it only after a false result.
bool CheckDatabaseInvariants(const char** why) {
  AcquirePriorityLock(&DatabaseLock);
  const bool ok = Check(why);
  ReleasePriorityLock(&DatabaseLock);
  return ok;
}

UINTN CountHandlesSlow() {
  AcquirePriorityLock(&DatabaseLock);
  const UINTN n = CountListEntriesSlow(&HandleChain);
  ReleasePriorityLock(&DatabaseLock);
  return n;
}

// Counts from the protocol side; a protocol whose interfaces are all gone keeps its record and
// adds 0.
UINTN CountInterfacesSlow() {
  AcquirePriorityLock(&DatabaseLock);
  UINTN n = 0;
  for (ProtocolRecord* p : LIST_RANGE(&ProtocolList, ProtocolRecord, RegistryLink)) n += CountListEntriesSlow(&p->Interfaces);
  ReleasePriorityLock(&DatabaseLock);
  return n;
}
