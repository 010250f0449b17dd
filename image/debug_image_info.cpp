#include "image/debug_image_info.h"

#include "base/memory_routines.h"
#include "memory/memory.h"

constinit EFI_DEBUG_IMAGE_INFO_TABLE_HEADER DebugImageInfoTableHeader = {0, 0, nullptr};
constinit UINT64 DebugInfoSlots = 0;

namespace {

// UpdateStatus is read by a debugger at any moment: one load and one store each.
void SetStatusBits(UINT32 bits) { DebugImageInfoTableHeader.UpdateStatus = DebugImageInfoTableHeader.UpdateStatus | bits; }
void ClearStatusBits(UINT32 bits) {
  DebugImageInfoTableHeader.UpdateStatus = DebugImageInfoTableHeader.UpdateStatus & ~bits;
}

// Brackets one change; returns whether a change was already under way. A
// change made by a notification that runs inside another (an allocation
// may run notifications that load or unload images) leaves the bracket to
// the outer one.
bool BeginUpdate() {
  const bool outer = (DebugImageInfoTableHeader.UpdateStatus & EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS) != 0;
  SetStatusBits(EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS);
  return outer;
}
void EndUpdate(bool outer) {
  if (!outer) ClearStatusBits(EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS);
}

// Stores the entry in the first free slot; false when every slot is used.
// Nothing between the search and the store may run a notification.
bool StoreInFreeSlot(EFI_DEBUG_IMAGE_INFO_NORMAL* entry) {
  EFI_DEBUG_IMAGE_INFO* slots = DebugImageInfoTableHeader.EfiDebugImageInfoTable;
  if (DebugImageInfoTableHeader.TableSize >= DebugInfoSlots) return false;
  for (UINT64 i = 0; i < DebugInfoSlots; ++i) {
    if (slots[i].NormalImage == nullptr) {
      slots[i].NormalImage = entry;
      DebugImageInfoTableHeader.TableSize += 1;
      return true;
    }
  }
  return false;
}

// Stores the entry in a larger array that replaces the full one; false when
// there is no memory for it. The allocation may run notifications that
// change the table (an image loaded meanwhile takes a slot or grows the
// array itself), so the array is read only once it is back, and a slot
// freed meanwhile, or an array grown meanwhile, is used instead.
bool StoreInGrownArray(EFI_DEBUG_IMAGE_INFO_NORMAL* entry) {
  for (;;) {
    const UINT64 slot_count = DebugInfoSlots;
    const UINT64 grown = slot_count + kDebugInfoSlotGrowth;
    auto* larger = static_cast<EFI_DEBUG_IMAGE_INFO*>(
        AllocateClearedPool(EfiBootServicesData, grown * sizeof(EFI_DEBUG_IMAGE_INFO)));
    if (larger == nullptr) return false;
    if (DebugInfoSlots != slot_count) {
      (void)FreePool(larger);
      if (StoreInFreeSlot(entry)) return true;
      continue;
    }
    if (StoreInFreeSlot(entry)) {
      (void)FreePool(larger);
      return true;
    }
    // A debugger may be reading the old array: the new one is filled before
    // the header points at it.
    EFI_DEBUG_IMAGE_INFO* old = DebugImageInfoTableHeader.EfiDebugImageInfoTable;
    if (old != nullptr) CopyMem(larger, old, slot_count * sizeof(EFI_DEBUG_IMAGE_INFO));
    larger[slot_count].NormalImage = entry;
    DebugImageInfoTableHeader.EfiDebugImageInfoTable = larger;
    DebugInfoSlots = grown;
    DebugImageInfoTableHeader.TableSize += 1;
    if (old != nullptr) (void)FreePool(old);
    return true;
  }
}

}  // namespace

VOID AddDebugImageInfo(UINT32, EFI_LOADED_IMAGE_PROTOCOL* LoadedImage, EFI_HANDLE ImageHandle) {
  const bool outer = BeginUpdate();
  // The entry is made first, so that no allocation comes between finding a
  // free slot and filling it.
  auto* entry = static_cast<EFI_DEBUG_IMAGE_INFO_NORMAL*>(
      AllocateClearedPool(EfiBootServicesData, sizeof(EFI_DEBUG_IMAGE_INFO_NORMAL)));
  if (entry == nullptr) {
    EndUpdate(outer);
    return;
  }
  entry->ImageInfoType = EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL;
  entry->LoadedImageProtocolInstance = LoadedImage;
  entry->ImageHandle = ImageHandle;
  if (StoreInFreeSlot(entry) || StoreInGrownArray(entry)) {
    SetStatusBits(EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED);
  } else {
    (void)FreePool(entry);
  }
  EndUpdate(outer);
}

VOID RemoveDebugImageInfo(EFI_HANDLE ImageHandle) {
  const bool outer = BeginUpdate();
  EFI_DEBUG_IMAGE_INFO* slots = DebugImageInfoTableHeader.EfiDebugImageInfoTable;
  for (UINT64 i = 0; i < DebugInfoSlots; ++i) {
    EFI_DEBUG_IMAGE_INFO_NORMAL* entry = slots[i].NormalImage;
    if (entry == nullptr || entry->ImageHandle != ImageHandle) continue;
    slots[i].NormalImage = nullptr;
    DebugImageInfoTableHeader.TableSize -= 1;
    SetStatusBits(EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED);
    // Freed last: freeing may run notifications, which find the table whole.
    (void)FreePool(entry);
    break;
  }
  EndUpdate(outer);
}
