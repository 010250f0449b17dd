// The loaded-image protocol of every image, its device path companion and
// the load-PE-image protocol of the core, laid out as drivers expect them.
#pragma once

#include "efi/device_path.h"
#include "efi/memory.h"

// Lays out the record that describes a loaded image and a small table for loading and unloading PE
// images directly. The loader installs the record on the image's handle; the image reads it to
// learn its load address, source device and options, and may store an unload function in it. The
// system table is only declared, because the record holds just a pointer to it. The asserts fix
// the offsets that separately built drivers rely on.
struct EFI_SYSTEM_TABLE;

inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = MakeGuid("5B1B31A1-9562-11D2-8E3F-00A0C969723B");
// The interface under this GUID is a bare device path that includes the device, while FilePath in
// the record holds only the part after the device.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID =
    MakeGuid("BC62157E-3E33-4FEC-9920-2D3B36D750DF");
inline constexpr EFI_GUID EFI_HII_PACKAGE_LIST_PROTOCOL_GUID = MakeGuid("6A1EE763-D47A-43B4-AABE-EF1DE2AB56FC");
inline constexpr EFI_GUID EFI_LOAD_PE_IMAGE_PROTOCOL_GUID = MakeGuid("5CB5C776-60D5-45EE-883C-452708CD743F");

inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD_FUNCTION)(EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  // Occupies offset 40; without it LoadOptionsSize and all later members would move.
  VOID* Reserved;
  // Counts bytes, not characters. The options are binary data and need not be a NUL-terminated
  // string.
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  // The two 4-byte types share the eight bytes at 80, so Unload follows at 88 with no padding.
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Null unless the image sets it; a started image that leaves it null cannot be unloaded.
  EFI_IMAGE_UNLOAD_FUNCTION Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 8);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 16);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 84);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

// Attribute bits of LoadPeImage.
inline constexpr UINT32 EFI_LOAD_PE_IMAGE_ATTRIBUTE_RUNTIME_REGISTRATION = 0x01;
// A separate bit, so both registrations can be requested together as 0x03.
inline constexpr UINT32 EFI_LOAD_PE_IMAGE_ATTRIBUTE_DEBUG_IMAGE_INFO_TABLE_REGISTRATION = 0x02;

struct EFI_LOAD_PE_IMAGE_PROTOCOL;
// The caller passes a physical destination address and gets the entry point back, neither of which
// the boot service LoadImage offers.
typedef EFI_STATUS(EFIAPI* EFI_LOAD_PE_IMAGE)(EFI_LOAD_PE_IMAGE_PROTOCOL* This, EFI_HANDLE ParentImageHandle,
                                              EFI_DEVICE_PATH_PROTOCOL* FilePath, VOID* SrcBuffer, UINTN SrcSize,
                                              EFI_PHYSICAL_ADDRESS DstBuffer, UINTN* NumberOfPages,
                                              EFI_HANDLE* ImageHandle, EFI_PHYSICAL_ADDRESS* EntryPoint,
                                              UINT32 Attribute);
typedef EFI_STATUS(EFIAPI* EFI_UNLOAD_PE_IMAGE)(EFI_LOAD_PE_IMAGE_PROTOCOL* This, EFI_HANDLE ImageHandle);

struct EFI_LOAD_PE_IMAGE_PROTOCOL {
  EFI_LOAD_PE_IMAGE LoadPeImage;
  EFI_UNLOAD_PE_IMAGE UnloadPeImage;
};
static_assert(sizeof(EFI_LOAD_PE_IMAGE_PROTOCOL) == 16);
