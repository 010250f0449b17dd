/*
 * Walks device paths by byte offset from their start and builds pool copies from the sizes found.
 * Copy and join both size their input through MeasureDevicePath, which runs CheckDevicePath first,
 * so a malformed path turns into size 0 and then a null result. GrowPoolBuffer stands apart and
 * treats its buffer as plain bytes.
 */
#include "image/device_path.h"

#include "base/memory_routines.h"
#include "base/util.h"
#include "memory/memory.h"

namespace {

// The empty path, copied when both halves of a join are missing.
constexpr UINT8 kEndOfPath[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

const EFI_DEVICE_PATH_PROTOCOL* NodeAt(const EFI_DEVICE_PATH_PROTOCOL* path, UINT64 offset) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(path) + offset);
}

}  // namespace

BOOLEAN CheckDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path, UINT64 MaxSize) {
  if (path == nullptr) return FALSE;
  const UINT64 limit = MaxSize == 0 ? ~UINT64{0} : MaxSize;
  // Also keeps `limit - 4` below from wrapping.
  if (limit < 4) return FALSE;
  // `sum` bytes of ordinary nodes are proven so far; the loop reads a node
  // header only after proving that it and an end node fit in the limit.
  UINT64 sum = 0;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL* node = NodeAt(path, sum);
    const UINT16 length = DevicePathNodeLength(node);
    if (IsDevicePathEnd(node)) return length == 4 ? TRUE : FALSE;
    // A length of 0 would leave `sum` unchanged and the loop would never end.
    if (length < 4) return FALSE;
    if (!AddFits(sum, length, &sum)) return FALSE;
    // With MaxSize 20, a first node of 16 bytes passes and one of 17 fails.
    if (sum > limit - 4) return FALSE;
  }
}

UINT64 MeasureDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // The check has no size limit here, so the path must end within readable memory.
  if (path == nullptr || !CheckDevicePath(path, 0)) return 0;
  UINT64 offset = 0;
  while (!IsDevicePathEnd(NodeAt(path, offset))) offset += DevicePathNodeLength(NodeAt(path, offset));
  return offset + DevicePathNodeLength(NodeAt(path, offset));
}

EFI_DEVICE_PATH_PROTOCOL* CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINT64 size = MeasureDevicePath(path);
  if (size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(DuplicatePool(EfiBootServicesData, size, path));
}

EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* first,
                                          const EFI_DEVICE_PATH_PROTOCOL* second) {
  if (first == nullptr) {
    return CopyDevicePath(second != nullptr ? second
                                            : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kEndOfPath));
  }
  if (second == nullptr) return CopyDevicePath(first);
  const UINT64 a = MeasureDevicePath(first);
  const UINT64 b = MeasureDevicePath(second);
  if (a == 0 || b == 0) return nullptr;
  UINT64 total;
  // Sizes 20 and 12 give 28; `a` is at least 4, so the subtraction cannot wrap.
  if (!AddFits(a - 4, b, &total)) return nullptr;
  VOID* joined = nullptr;
  if (AllocatePool(EfiBootServicesData, total, &joined) != EFI_SUCCESS || joined == nullptr) return nullptr;
  CopyMem(joined, first, a);
  // Must follow the first copy, because it overwrites the end node copied with `first`.
  CopyMem(static_cast<UINT8*>(joined) + (a - 4), second, b);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(joined);
}

VOID* GrowPoolBuffer(UINTN OldSize, UINTN NewSize, VOID* OldBuffer) {
  VOID* grown = AllocateClearedPool(EfiBootServicesData, NewSize);
  if (grown == nullptr) return nullptr;
  if (OldBuffer != nullptr) {
    // Growing 16 bytes to 64 copies 16 and leaves 48 zero; shrinking 64 to 16 copies 16.
    CopyMem(grown, OldBuffer, Min(OldSize, NewSize));
    FreePool(OldBuffer);
  }
  return grown;
}
