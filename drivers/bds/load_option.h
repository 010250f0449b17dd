// Load options: the EFI_LOAD_OPTION records of the Boot#### variables that
// the BDS boots in BootOrder's order, read and written with every length
// checked (a variable's bytes are anyone's to set).
//
// Layout: UINT32 Attributes, UINT16 FilePathListLength, the description
// (UCS-2, NUL-terminated), FilePathListLength bytes of device paths (the
// image's first, each ending in an end-of-path node), then the optional data
// the image gets as its load options.
#pragma once

#include "efi/device_path.h"

inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr UINT32 LOAD_OPTION_HIDDEN = 0x00000008;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_APP = 0x00000100;

inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;

// A further path of a boot option that starts with a vendor media node of
// this GUID names the initial RAM disk of a Linux kernel, which the BDS
// serves through EFI_LOAD_FILE2_PROTOCOL on a handle with the path
// VenMedia(LINUX_EFI_INITRD_MEDIA_GUID)/End while the kernel's stub runs.
inline constexpr EFI_GUID LINUX_EFI_INITRD_MEDIA_GUID = MakeGuid("5568E427-68FC-4F3D-AC74-CA555231CC68");

// The parts of a sound option, pointing into its bytes.
struct LoadOptionView {
  UINT32 Attributes;
  const CHAR16* Description;
  const EFI_DEVICE_PATH_PROTOCOL* FilePath;  // the image's path, its end node included
  UINTN FilePathSize;
  const UINT8* MorePaths;  // the paths after the first, FilePathListLength - FilePathSize bytes
  UINTN MorePathsSize;
  const UINT8* OptionalData;
  UINTN OptionalDataSize;
};

// The bytes of the device path at `path`, its end-of-path node included,
// when it lies whole within `limit` bytes: every node at least 4 bytes and
// inside, ending in an end-of-entire-path node. 0 otherwise.
UINTN DevicePathSizeWithin(const VOID* path, UINTN limit);

// Splits an option of `size` bytes; false when it does not hold together:
// shorter than its header, a description without its NUL inside the
// option, a path list that runs past the end, or a first path that is not
// whole within the list (an empty list has none).
bool ParseLoadOption(const VOID* option, UINTN size, LoadOptionView* view);

// The further path that starts with a vendor media node of `vendor`: the
// path behind that node (its end node included) and its size. False when
// no further path starts so, or the one that does is not whole.
bool FindVendorMediaPath(const LoadOptionView& view, const EFI_GUID& vendor, const EFI_DEVICE_PATH_PROTOCOL** rest,
                         UINTN* rest_size);

// Writes an option of `path_count` paths (each whole, as DevicePathSizeWithin
// measures it with `path_limits`) into `buffer` and returns its size, or
// returns the size alone when `capacity` is less. 0 when a path is not
// whole, or the list would not fit its 16-bit length.
UINTN WriteLoadOption(UINT32 attributes, const CHAR16* description, const EFI_DEVICE_PATH_PROTOCOL* const* paths,
                      const UINTN* path_limits, UINTN path_count, const VOID* optional_data, UINTN optional_size,
                      VOID* buffer, UINTN capacity);
