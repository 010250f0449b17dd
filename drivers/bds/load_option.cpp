/*
 * Measures, splits and builds load options held as packed bytes. DevicePathSizeWithin is the base
 * of the rest: parsing uses it to find where the first path ends, the vendor search to step from
 * path to path, and writing to learn how much of each path to copy. Parsing copies nothing, so a
 * view is good only while the option's bytes stay in place.
 */
#include "drivers/bds/load_option.h"

namespace {

constexpr UINTN kHeaderSize = sizeof(UINT32) + sizeof(UINT16);
constexpr UINTN kNodeHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// Fields in an option can fall on odd addresses, so they are put together byte by byte, low byte
// first: 0x34, 0x12 gives 0x1234.
UINT16 ReadUnaligned16(const UINT8* p) { return UINT16(p[0] | p[1] << 8); }
UINT32 ReadUnaligned32(const UINT8* p) { return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24; }

void Copy(UINT8* to, const VOID* from, UINTN n) {
  const auto* f = static_cast<const UINT8*>(from);
  for (UINTN i = 0; i < n; i++) to[i] = f[i];
}

bool SameGuid(const UINT8* bytes, const EFI_GUID& guid) {
  const auto* g = reinterpret_cast<const UINT8*>(&guid);
  for (UINTN i = 0; i < sizeof(EFI_GUID); i++) {
    if (bytes[i] != g[i]) return false;
  }
  return true;
}

}  // namespace

UINTN DevicePathSizeWithin(const VOID* path, UINTN limit) {
  const auto* bytes = static_cast<const UINT8*>(path);
  UINTN at = 0;
  while (limit - at >= kNodeHeader) {
    const UINT8 type = bytes[at];
    const UINT8 subtype = bytes[at + 1];
    const UINT16 length = ReadUnaligned16(bytes + at + 2);
    // A length below 4 could not cover the node's own header, and 0 would keep the loop in place
    // for ever. The second test keeps `at` within `limit`, so `limit - at` cannot wrap.
    if (length < kNodeHeader || length > limit - at) return 0;
    at += length;
    // Only the end of the entire path stops the walk; an end node of another subtype is stepped
    // over like any node.
    if (type == END_DEVICE_PATH_TYPE && subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE) return at;
  }
  return 0;
}

bool ParseLoadOption(const VOID* option, UINTN size, LoadOptionView* view) {
  const auto* bytes = static_cast<const UINT8*>(option);
  if (option == nullptr || size < kHeaderSize + sizeof(CHAR16)) return false;
  const UINT32 attributes = ReadUnaligned32(bytes);
  const UINTN list_size = ReadUnaligned16(bytes + sizeof(UINT32));
  // The description: whole characters up to and with its NUL.
  UINTN at = kHeaderSize;
  for (;;) {
    // `at` starts at 6 with `size` at least 8 and grows only after this test, so the subtraction
    // cannot wrap.
    if (size - at < sizeof(CHAR16)) return false;
    const UINT16 c = ReadUnaligned16(bytes + at);
    at += sizeof(CHAR16);
    if (c == 0) break;
  }
  if (list_size > size - at) return false;
  // Measured against the list, not the rest of the option, so that a path cannot run on into the
  // optional data.
  const UINTN first = DevicePathSizeWithin(bytes + at, list_size);
  if (first == 0) return false;
  // The view is filled only once every check has passed; on false it is untouched.
  view->Attributes = attributes;
  view->Description = reinterpret_cast<const CHAR16*>(bytes + kHeaderSize);
  view->FilePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + at);
  view->FilePathSize = first;
  view->MorePaths = bytes + at + first;
  view->MorePathsSize = list_size - first;
  view->OptionalData = bytes + at + list_size;
  // With 40 bytes in all, a one-letter description (4 bytes) and a list of 24, `at` is 10, the
  // optional data starts at 34 and 6 bytes remain.
  view->OptionalDataSize = size - at - list_size;
  return true;
}

bool FindVendorMediaPath(const LoadOptionView& view, const EFI_GUID& vendor, const EFI_DEVICE_PATH_PROTOCOL** rest,
                         UINTN* rest_size) {
  constexpr UINTN kVendorNode = kNodeHeader + sizeof(EFI_GUID);
  UINTN at = 0;
  while (at < view.MorePathsSize) {
    const UINT8* path = view.MorePaths + at;
    const UINTN size = DevicePathSizeWithin(path, view.MorePathsSize - at);
    if (size == 0) return false;  // the paths after a broken one cannot be found
    // The size test comes first so that the GUID's bytes are known to be inside the path before
    // they are compared; the node's own length must cover them too.
    if (size > kVendorNode && path[0] == MEDIA_DEVICE_PATH && path[1] == MEDIA_VENDOR_DP &&
        ReadUnaligned16(path + 2) >= kVendorNode && SameGuid(path + kNodeHeader, vendor)) {
      // The node may carry data after its GUID, so its stated length is skipped, not a fixed 20
      // bytes.
      const UINTN node = ReadUnaligned16(path + 2);
      *rest = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path + node);
      *rest_size = size - node;
      return *rest_size >= kNodeHeader;
    }
    at += size;
  }
  return false;
}

UINTN WriteLoadOption(UINT32 attributes, const CHAR16* description, const EFI_DEVICE_PATH_PROTOCOL* const* paths,
                      const UINTN* path_limits, UINTN path_count, const VOID* optional_data, UINTN optional_size,
                      VOID* buffer, UINTN capacity) {
  UINTN description_size = sizeof(CHAR16);
  for (const CHAR16* c = description; *c != 0; c++) description_size += sizeof(CHAR16);
  UINTN list_size = 0;
  for (UINTN i = 0; i < path_count; i++) {
    const UINTN size = DevicePathSizeWithin(paths[i], path_limits[i]);
    if (size == 0) return 0;
    list_size += size;
  }
  // Also refuses a `path_count` of 0, which leaves the list empty.
  if (list_size == 0 || list_size > 0xFFFF) return 0;
  const UINTN total = kHeaderSize + description_size + list_size + optional_size;
  // Nothing is written when the buffer is too small, so a caller tells success by a nonzero result
  // no greater than `capacity`.
  if (buffer == nullptr || capacity < total) return total;
  auto* out = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < sizeof(UINT32); i++) out[i] = UINT8(attributes >> (8 * i));
  out[4] = UINT8(list_size);
  out[5] = UINT8(list_size >> 8);
  UINTN at = kHeaderSize;
  Copy(out + at, description, description_size);
  at += description_size;
  for (UINTN i = 0; i < path_count; i++) {
    // Bytes within the limit but behind the end node are not copied, which keeps the list at the
    // length written in the header.
    const UINTN size = DevicePathSizeWithin(paths[i], path_limits[i]);
    Copy(out + at, paths[i], size);
    at += size;
  }
  if (optional_size != 0) Copy(out + at, optional_data, optional_size);
  return total;
}
