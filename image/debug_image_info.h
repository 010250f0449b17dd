// The debug image information table: an array of slots that an external
// debugger reads at any time to find every loaded image.
//
// Rules: every change is bracketed by EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS
// in UpdateStatus and marked by EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED; entries
// and the slot array are EfiBootServicesData pool.
#pragma once

#include "efi/protocol/loaded_image.h"

inline constexpr EFI_GUID EFI_DEBUG_IMAGE_INFO_TABLE_GUID = MakeGuid("49152E77-1ADA-4764-B7A2-7AFEFED95E8B");

inline constexpr UINT32 EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS = 0x01;
inline constexpr UINT32 EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED = 0x02;
inline constexpr UINT32 EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL = 0x01;

// Slots added each time the array is full.
inline constexpr UINT64 kDebugInfoSlotGrowth = 512;

struct EFI_DEBUG_IMAGE_INFO_NORMAL {
  UINT32 ImageInfoType;
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImageProtocolInstance;
  EFI_HANDLE ImageHandle;
};
static_assert(offsetof(EFI_DEBUG_IMAGE_INFO_NORMAL, LoadedImageProtocolInstance) == 8);
static_assert(sizeof(EFI_DEBUG_IMAGE_INFO_NORMAL) == 24);

union EFI_DEBUG_IMAGE_INFO {
  const UINT32* ImageInfoType;
  EFI_DEBUG_IMAGE_INFO_NORMAL* NormalImage;
};
static_assert(sizeof(EFI_DEBUG_IMAGE_INFO) == 8);

struct EFI_DEBUG_IMAGE_INFO_TABLE_HEADER {
  volatile UINT32 UpdateStatus;
  UINT32 TableSize;  // used slots
  EFI_DEBUG_IMAGE_INFO* EfiDebugImageInfoTable;
};
static_assert(offsetof(EFI_DEBUG_IMAGE_INFO_TABLE_HEADER, EfiDebugImageInfoTable) == 8);
static_assert(sizeof(EFI_DEBUG_IMAGE_INFO_TABLE_HEADER) == 16);

// Published as a configuration table at start-up.
extern EFI_DEBUG_IMAGE_INFO_TABLE_HEADER DebugImageInfoTableHeader;
// Slots of the array (used or not); 0 before the first entry.
extern UINT64 DebugInfoSlots;

// Enters an image in the first free slot, growing the array when it is
// full. The type argument is not used: every entry is a normal one. Without
// memory the image is simply not entered.
VOID AddDebugImageInfo(UINT32 ImageInfoType, EFI_LOADED_IMAGE_PROTOCOL* LoadedImage, EFI_HANDLE ImageHandle);
// Removes the first entry of the image, if any.
VOID RemoveDebugImageInfo(EFI_HANDLE ImageHandle);
