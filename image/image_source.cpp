#include "image/image_source.h"

#include "base/memory_routines.h"
#include "base/util.h"
#include "efi/protocol/firmware_volume2.h"
#include "efi/protocol/load_file.h"
#include "efi/protocol/simple_file_system.h"
#include "handle/handle.h"
#include "image/device_path.h"
#include "memory/memory.h"

namespace {

// A file read by one source: its pool buffer and byte count.
struct FileBytes {
  VOID* Buffer = nullptr;
  UINT64 Size = 0;

  void Drop() {
    if (Buffer != nullptr) (void)FreePool(Buffer);
    Buffer = nullptr;
    Size = 0;
  }
};

// What one source found for the path: the device and the rest of the path.
struct Located {
  VOID* Interface;
  EFI_DEVICE_PATH_PROTOCOL* Remaining;
};

// The device that carries `protocol` and whose own path is the longest
// leading part of `path`, with its interface.
bool Locate(const EFI_GUID& protocol, EFI_DEVICE_PATH_PROTOCOL* path, Located* found) {
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE device = nullptr;
  if (LocateDevicePath(const_cast<EFI_GUID*>(&protocol), &remaining, &device) != EFI_SUCCESS) return false;
  VOID* interface = nullptr;
  if (HandleProtocol(device, const_cast<EFI_GUID*>(&protocol), &interface) != EFI_SUCCESS || interface == nullptr) {
    return false;
  }
  *found = {interface, remaining};
  return true;
}

EFI_DEVICE_PATH_PROTOCOL* NextNode(EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(node) + DevicePathNodeLength(node));
}

// The file name of a firmware-file node. A node too short to hold the name
// is no firmware-file node: its name would be read past its end.
bool FirmwareFileName(const EFI_DEVICE_PATH_PROTOCOL* node, EFI_GUID* name) {
  if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_PIWG_FW_FILE_DP) return false;
  if (DevicePathNodeLength(node) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) return false;
  CopyMem(name, &reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(node)->FvFileName, sizeof(*name));
  return true;
}

// A file-path node whose name ends with a NUL inside the node, so that the
// file system never reads past it.
bool IsFilePathNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP) return false;
  const UINT64 name_bytes = DevicePathNodeLength(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  const UINT8* name = reinterpret_cast<const UINT8*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  for (UINT64 at = 0; at + 1 < name_bytes; at += 2) {
    if (name[at] == 0 && name[at + 1] == 0) return true;
  }
  return false;
}

bool FromFirmwareVolume(EFI_DEVICE_PATH_PROTOCOL* path, FileBytes* file, UINT32* authentication) {
  Located found;
  if (!Locate(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, path, &found)) return false;
  EFI_GUID name;
  if (!FirmwareFileName(found.Remaining, &name)) return false;
  auto* volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(found.Interface);

  UINTN size = 0;
  if (volume->ReadSection(volume, &name, EFI_SECTION_PE32, 0, &file->Buffer, &size, authentication) ==
          EFI_SUCCESS &&
      file->Buffer != nullptr) {
    file->Size = size;
    return true;
  }
  file->Drop();
  *authentication = 0;
  // A file without a PE32 section is taken whole.
  size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  if (volume->ReadFile(volume, &name, &file->Buffer, &size, &type, &attributes, authentication) == EFI_SUCCESS &&
      file->Buffer != nullptr) {
    file->Size = size;
    return true;
  }
  return false;
}

enum class Outcome { Found, NotHere, Directory };

// Opens each file-path node of `names` in turn from the root. The handle
// returned is the last one opened; every handle before it is closed.
EFI_FILE_PROTOCOL* OpenPath(EFI_FILE_PROTOCOL* root, EFI_DEVICE_PATH_PROTOCOL* names) {
  EFI_FILE_PROTOCOL* current = root;
  for (EFI_DEVICE_PATH_PROTOCOL* node = names; !IsDevicePathEnd(node); node = NextNode(node)) {
    if (!IsFilePathNode(node)) {
      (void)current->Close(current);
      return nullptr;
    }
    EFI_FILE_PROTOCOL* next = nullptr;
    const EFI_STATUS status =
        current->Open(current, &next, reinterpret_cast<FILEPATH_DEVICE_PATH*>(node)->PathName, EFI_FILE_MODE_READ, 0);
    (void)current->Close(current);
    if (status != EFI_SUCCESS || next == nullptr) return nullptr;
    current = next;
  }
  return current;
}

// The file information of an open file in a new pool buffer, or null.
EFI_FILE_INFO* FileInformation(EFI_FILE_PROTOCOL* file) {
  UINTN size = 0;
  EFI_GUID id = EFI_FILE_INFO_ID;
  if (file->GetInfo(file, &id, &size, nullptr) != EFI_BUFFER_TOO_SMALL || size < offsetof(EFI_FILE_INFO, FileName)) {
    return nullptr;
  }
  VOID* info = nullptr;
  if (AllocatePool(EfiBootServicesData, size, &info) != EFI_SUCCESS) return nullptr;
  UINTN filled = size;
  if (file->GetInfo(file, &id, &filled, info) != EFI_SUCCESS || filled < offsetof(EFI_FILE_INFO, FileName)) {
    (void)FreePool(info);
    return nullptr;
  }
  return static_cast<EFI_FILE_INFO*>(info);
}

Outcome FromFileSystem(EFI_DEVICE_PATH_PROTOCOL* path, FileBytes* file) {
  Located found;
  if (!Locate(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, path, &found)) return Outcome::NotHere;
  auto* volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(found.Interface);
  EFI_FILE_PROTOCOL* root = nullptr;
  if (volume->OpenVolume(volume, &root) != EFI_SUCCESS || root == nullptr) return Outcome::NotHere;

  // The names are read from a copy: the file system's calls may change the
  // device path installed on its handle, which the remainder points into.
  EFI_DEVICE_PATH_PROTOCOL* names = CopyDevicePath(found.Remaining);
  if (names == nullptr) {
    (void)root->Close(root);
    return Outcome::NotHere;
  }
  Outcome outcome = Outcome::NotHere;
  EFI_FILE_PROTOCOL* current = OpenPath(root, names);
  if (current != nullptr) {
    EFI_FILE_INFO* info = FileInformation(current);
    if (info != nullptr && (info->Attribute & EFI_FILE_DIRECTORY) != 0) {
      outcome = Outcome::Directory;
    } else if (info != nullptr && AllocatePool(EfiBootServicesData, info->FileSize, &file->Buffer) == EFI_SUCCESS) {
      UINTN size = info->FileSize;
      if (current->Read(current, &size, file->Buffer) == EFI_SUCCESS) {
        file->Size = Min<UINT64>(size, info->FileSize);
        outcome = Outcome::Found;
      }
    }
    if (info != nullptr) (void)FreePool(info);
    (void)current->Close(current);
  }
  (void)FreePool(names);
  return outcome;
}

// Asks a load-file device for the size, then for the file.
bool FromLoadFile(const EFI_GUID& protocol, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN BootPolicy, FileBytes* file) {
  Located found;
  if (!Locate(protocol, path, &found)) return false;
  auto* device = static_cast<EFI_LOAD_FILE_PROTOCOL*>(found.Interface);
  UINTN size = 0;
  if (device->LoadFile(device, found.Remaining, BootPolicy, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return false;
  if (AllocatePool(EfiBootServicesData, size, &file->Buffer) != EFI_SUCCESS) return false;
  const UINTN allocated = size;
  if (device->LoadFile(device, found.Remaining, BootPolicy, &size, file->Buffer) != EFI_SUCCESS) return false;
  file->Size = Min<UINT64>(size, allocated);
  return true;
}

}  // namespace

VOID* ReadImageFromPath(BOOLEAN BootPolicy, const EFI_DEVICE_PATH_PROTOCOL* FilePath, UINT64* FileSize,
                        UINT32* AuthenticationStatus) {
  if (FileSize == nullptr || AuthenticationStatus == nullptr) return nullptr;
  *FileSize = 0;
  *AuthenticationStatus = 0;
  // Every source starts from the whole path; LocateDevicePath only moves a
  // pointer into this copy.
  EFI_DEVICE_PATH_PROTOCOL* path = CopyDevicePath(FilePath);
  if (path == nullptr) return nullptr;

  FileBytes file;
  bool found = FromFirmwareVolume(path, &file, AuthenticationStatus);
  if (!found) {
    file.Drop();
    const Outcome outcome = FromFileSystem(path, &file);
    found = outcome == Outcome::Found;
    if (outcome == Outcome::Directory) {
      file.Drop();
      (void)FreePool(path);
      return nullptr;
    }
  }
  // A load-file-2 device never serves a boot selection.
  if (!found && !BootPolicy) {
    file.Drop();
    found = FromLoadFile(EFI_LOAD_FILE2_PROTOCOL_GUID, path, FALSE, &file);
  }
  if (!found) {
    file.Drop();
    found = FromLoadFile(EFI_LOAD_FILE_PROTOCOL_GUID, path, BootPolicy, &file);
  }
  (void)FreePool(path);
  if (!found) {
    file.Drop();
    return nullptr;
  }
  *FileSize = file.Size;
  return file.Buffer;
}
