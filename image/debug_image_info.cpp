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
void BeginUpdate() { SetStatusBits(EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS); }
void EndUpdate() { ClearStatusBits(EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS); }

// Finds a free slot, growing the array when every slot is used; false when
// there is no memory for a larger array.
bool FindFreeSlot(UINT64* slot) {
  EFI_DEBUG_IMAGE_INFO* slots = DebugImageInfoTableHeader.EfiDebugImageInfoTable;
  if (DebugImageInfoTableHeader.TableSize < DebugInfoSlots) {
    for (UINT64 i = 0; i < DebugInfoSlots; ++i) {
      if (slots[i].NormalImage == nullptr) {
        *slot = i;
        return true;
      }
    }
  }
  // A debugger may be reading the old array: the new one is filled before
  // the header points at it.
  const UINT64 grown = DebugInfoSlots + kDebugInfoSlotGrowth;
  auto* larger =
      static_cast<EFI_DEBUG_IMAGE_INFO*>(AllocateClearedPool(EfiBootServicesData, grown * sizeof(EFI_DEBUG_IMAGE_INFO)));
  if (larger == nullptr) return false;
  if (slots != nullptr) CopyMem(larger, slots, DebugInfoSlots * sizeof(EFI_DEBUG_IMAGE_INFO));
  DebugImageInfoTableHeader.EfiDebugImageInfoTable = larger;
  if (slots != nullptr) (void)FreePool(slots);
  *slot = DebugInfoSlots;
  DebugInfoSlots = grown;
  return true;
}

}  // namespace

VOID AddDebugImageInfo(UINT32, EFI_LOADED_IMAGE_PROTOCOL* LoadedImage, EFI_HANDLE ImageHandle) {
  BeginUpdate();
  UINT64 slot = 0;
  EFI_DEBUG_IMAGE_INFO_NORMAL* entry = nullptr;
  if (FindFreeSlot(&slot)) {
    entry = static_cast<EFI_DEBUG_IMAGE_INFO_NORMAL*>(
        AllocateClearedPool(EfiBootServicesData, sizeof(EFI_DEBUG_IMAGE_INFO_NORMAL)));
  }
  if (entry == nullptr) {
    EndUpdate();
    return;
  }
  entry->ImageInfoType = EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL;
  entry->LoadedImageProtocolInstance = LoadedImage;
  entry->ImageHandle = ImageHandle;
  DebugImageInfoTableHeader.EfiDebugImageInfoTable[slot].NormalImage = entry;
  DebugImageInfoTableHeader.TableSize += 1;
  SetStatusBits(EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED);
  EndUpdate();
}

VOID RemoveDebugImageInfo(EFI_HANDLE ImageHandle) {
  BeginUpdate();
  EFI_DEBUG_IMAGE_INFO* slots = DebugImageInfoTableHeader.EfiDebugImageInfoTable;
  for (UINT64 i = 0; i < DebugInfoSlots; ++i) {
    EFI_DEBUG_IMAGE_INFO_NORMAL* entry = slots[i].NormalImage;
    if (entry == nullptr || entry->ImageHandle != ImageHandle) continue;
    slots[i].NormalImage = nullptr;
    (void)FreePool(entry);
    DebugImageInfoTableHeader.TableSize -= 1;
    SetStatusBits(EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED);
    break;
  }
  EndUpdate();
}
