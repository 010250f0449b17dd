// Records of the volume block and file layers, and the steps of their
// publication, for the layers themselves, their tests and fuzz targets.
#pragma once

#include "base/list.h"
#include "fv/volume.h"

// ---------------------------------------------------------------------------
// Block layer
// ---------------------------------------------------------------------------
inline constexpr UINT64 kVolumeBlockTag = Tag64("_FVB");

// Where one block lies, from the volume's base.
struct BlockExtent {
  UINT64 Start;
  UINT64 Length;
};

// The core's block protocol over one volume in memory (tag "_FVB"). Found
// from the protocol instance by the fixed distance back to the record.
struct VolumeBlockDevice {
  UINT64 Signature;
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL* DevicePath;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL BlockProtocol;
  UINT64 BlockCount;
  BlockExtent* BlockTable;  // BlockCount entries, in volume order
  UINT32 Attributes;        // the header's
  UINT64 BaseAddress;
  UINT32 AuthenticationStatus;
  // Block-map entries before the ending one: GetBlockSize walks no further.
  UINT32 RunCount;
};

// Every step of ProduceVolumeBlockDevice but the installation: the checked
// record with its block table and device path, in new pool.
[[nodiscard]] EFI_STATUS BuildVolumeBlockDevice(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                EFI_HANDLE ParentHandle, UINT32 AuthenticationStatus,
                                                VolumeBlockDevice** Device);
// Frees a record that was never installed, with its table and device path.
void FreeVolumeBlockDevice(VolumeBlockDevice* Device);
// The record behind a block protocol when the protocol is one of the core's
// own, else null. Reads nothing outside a foreign protocol's 64 bytes.
VolumeBlockDevice* OwnVolumeBlockDevice(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb);

// ---------------------------------------------------------------------------
// File layer
// ---------------------------------------------------------------------------
inline constexpr UINT64 kVolumeFileTag = Tag64("_FV2");

// One listed file. The scan vetted FileSize and HeaderSize against the file
// area; every later read is bounded by them, not by the header bytes.
struct FileEntry {
  LIST_ENTRY Link;
  FileEntry* NameNext;              // the next entry of its chain of the name index, in volume order
  EFI_FFS_FILE_HEADER* FileHeader;  // in the volume, the cache or a pool copy
  UINTN OpenStream;                 // the file's section stream, or 0
  UINT8 OwnsCopy;                   // FileHeader is a pool copy of the whole file
  UINT8 HeaderSize;                 // 24, or 32 for the large header
  UINT32 FileSize;                  // header included
};

// The name index: the listed files but pad files, in chains by name, each
// chain in volume order, so that a read by name looks at a few entries
// instead of every file before it.
inline constexpr UINTN kFileNameChainCount = 64;

// The file protocol over one block protocol (tag "_FV2").
struct VolumeDevice {
  UINT64 Signature;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* BlockAccess;
  EFI_HANDLE Handle;
  EFI_FIRMWARE_VOLUME2_PROTOCOL Volume;
  EFI_FIRMWARE_VOLUME_HEADER* VolumeHeader;  // vetted pool copy
  UINT8* FileAreaStart;  // the first byte behind the header, in the volume or the cache
  UINT8* FileAreaEnd;
  FileEntry* LastReadKey;  // the entry ReadFile found last, or null
  FileEntry* LastNextKey;  // the key GetNextFile handed out last, or null: a listed entry
  LIST_ENTRY FileList;     // FileEntry records in volume order
  FileEntry* NameChains[kFileNameChainCount];
  UINT32 AuthenticationStatus;
  UINT8 ErasePolarity;
  UINT8 AllowsLargeFiles;
  UINT8 DirectlyAddressable;
};

// A VolumeDevice from the template for the block protocol on `Handle`, with
// `Header` (a vetted copy it adopts) and the fields taken from both; null
// when the pool is exhausted (the header is then still the caller's).
VolumeDevice* NewVolumeDevice(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, EFI_HANDLE Handle,
                              EFI_FIRMWARE_VOLUME_HEADER* Header);
// Scans the volume once into the file list (and the cache, for a volume
// that is not memory-mapped). On failure frees what it allocated.
[[nodiscard]] EFI_STATUS BuildFileList(VolumeDevice* Device);
// Frees a device that was never installed: streams, copies, entries, the
// cache, the header copy and the record.
void FreeVolumeDevice(VolumeDevice* Device);
// The record behind a file protocol when it is one of the core's, else null.
VolumeDevice* OwnVolumeDevice(const EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv);

// What the file layer made of one handle.
enum class FilePublication : UINT32 {
  Installed,  // a new file protocol
  Refreshed,  // the handle already had the core's file protocol: only its block access changed
  Refused,    // no block protocol, an unreadable or bad volume, or someone else's file protocol
  NoRecord,   // no pool for a VolumeDevice
};
// What the arrival does for one handle: reads and checks the header behind
// its block protocol and installs a file protocol there.
[[nodiscard]] FilePublication PublishFileProtocol(EFI_HANDLE Handle);

// The device's invariants: entries in volume order inside the file area (or
// owning their copies), vetted sizes, the search keys entries or null, every
// entry but pad files once in the name chain of its name, in volume order.
bool CheckVolumeDeviceInvariants(const VolumeDevice* Device, const char** why);
