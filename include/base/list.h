// Intrusive doubly linked list with the links embedded in the records.
//
// The link layout is UEFI's LIST_ENTRY, because some lists cross the core's
// boundary (the runtime protocol's image and event lists). A head is a
// LIST_ENTRY that points at itself when empty. Insertion and removal are O(1);
// anything that walks the list says so in its name.
#pragma once

#include "base/util.h"

struct LIST_ENTRY {
  LIST_ENTRY* ForwardLink;
  LIST_ENTRY* BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16);

inline void InitializeListHead(LIST_ENTRY* head) {
  head->ForwardLink = head;
  head->BackLink = head;
}

inline bool IsListEmpty(const LIST_ENTRY* head) { return head->ForwardLink == head; }

inline void InsertAfter(LIST_ENTRY* position, LIST_ENTRY* entry) {
  entry->ForwardLink = position->ForwardLink;
  entry->BackLink = position;
  position->ForwardLink->BackLink = entry;
  position->ForwardLink = entry;
}

inline void InsertBefore(LIST_ENTRY* position, LIST_ENTRY* entry) { InsertAfter(position->BackLink, entry); }

inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) { InsertAfter(head, entry); }
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) { InsertBefore(head, entry); }

// Unlinks `entry` and returns the entry that followed it. The entry's own
// links are left as they were; callers that need a "not linked" mark set it.
inline LIST_ENTRY* RemoveEntryList(LIST_ENTRY* entry) {
  LIST_ENTRY* next = entry->ForwardLink;
  next->BackLink = entry->BackLink;
  entry->BackLink->ForwardLink = next;
  return next;
}

// Marks a link as not on any list; `IsLinked` tells it apart afterwards.
inline void MarkUnlinked(LIST_ENTRY* entry) {
  entry->ForwardLink = nullptr;
  entry->BackLink = nullptr;
}
inline bool IsLinked(const LIST_ENTRY* entry) { return entry->ForwardLink != nullptr; }

inline UINTN CountListEntriesSlow(const LIST_ENTRY* head) {
  UINTN n = 0;
  for (const LIST_ENTRY* e = head->ForwardLink; e != head; e = e->ForwardLink) ++n;
  return n;
}

// Moves every entry of `from` to the tail of `to`, keeping order; `from` ends empty.
inline void SpliceTailList(LIST_ENTRY* to, LIST_ENTRY* from) {
  if (IsListEmpty(from)) return;
  LIST_ENTRY* first = from->ForwardLink;
  LIST_ENTRY* last = from->BackLink;
  first->BackLink = to->BackLink;
  to->BackLink->ForwardLink = first;
  last->ForwardLink = to;
  to->BackLink = last;
  InitializeListHead(from);
}

// for (Record* rec : LIST_RANGE(&head, Record, Link)) ...
// The next link is read before the body runs, so the body may unlink `rec`.
template <typename T, UINTN Offset>
class ListRange {
 public:
  explicit ListRange(LIST_ENTRY* head) : head_(head) {}
  class Iterator {
   public:
    Iterator(LIST_ENTRY* at, LIST_ENTRY* head) : at_(at), next_(at == head ? at : at->ForwardLink) {}
    T* operator*() const { return Owner(at_); }
    Iterator& operator++() {
      at_ = next_;
      next_ = next_->ForwardLink;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return at_ != o.at_; }

   private:
    LIST_ENTRY* at_;
    LIST_ENTRY* next_;
  };
  Iterator begin() const { return Iterator(head_->ForwardLink, head_); }
  Iterator end() const { return Iterator(head_, head_); }

  static T* Owner(LIST_ENTRY* link) { return reinterpret_cast<T*>(reinterpret_cast<UINT8*>(link) - Offset); }

 private:
  LIST_ENTRY* head_;
};

#define LIST_RANGE(head, Type, member) (ListRange<Type, offsetof(Type, member)>(head))
