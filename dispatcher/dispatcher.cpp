#include "dispatcher/dispatcher.h"

#include "base/memory_routines.h"
#include "common/arch_slots.h"
#include "common/hand_off_list.h"
#include "diag/status_code.h"
#include "efi/hob.h"
#include "efi/protocol/firmware_volume_block.h"
#include "event/event.h"
#include "fv/volume.h"
#include "handle/handle.h"
#include "image/device_path.h"
#include "image/image.h"
#include "memory/memory.h"

constinit LIST_ENTRY DriverList = {&DriverList, &DriverList};
constinit LIST_ENTRY WaitingDrivers = {&WaitingDrivers, &WaitingDrivers};
constinit LIST_ENTRY ReadyQueue = {&ReadyQueue, &ReadyQueue};
constinit LIST_ENTRY KnownVolumeList = {&KnownVolumeList, &KnownVolumeList};
constinit PriorityLock DriverListLock = MakePriorityLock(TPL_HIGH_LEVEL);
constinit BOOLEAN DispatcherRunning = FALSE;
constinit VOID* VolumeFileRegistration = nullptr;
constinit DispatchObserver DispatchWatcher = nullptr;

namespace {

// Set once any record has a BEFORE or AFTER expression: until then placing
// a driver needs no search for the drivers that name it.
constinit BOOLEAN OrderedDriversSeen = FALSE;

inline constexpr UINTN kKeyBufferSize = 64;

constinit UINT64 DriverSequence = 0;

DriverRecord* DriverOf(LIST_ENTRY* link) { return ListRange<DriverRecord, offsetof(DriverRecord, Link)>::Owner(link); }
DriverRecord* ReadyDriverOf(LIST_ENTRY* link) {
  return ListRange<DriverRecord, offsetof(DriverRecord, ReadyLink)>::Owner(link);
}
DriverRecord* WaitingDriverOf(LIST_ENTRY* link) {
  return ListRange<DriverRecord, offsetof(DriverRecord, WaitLink)>::Owner(link);
}

// Puts a record of DriverList that may have become Dependent or
// DepexDeferred on WaitingDrivers, at its DriverList place (mostly the
// tail); the caller holds DriverListLock.
void KeepWaitingLocked(DriverRecord* driver) {
  if (IsLinked(&driver->WaitLink) || !IsLinked(&driver->Link)) return;
  LIST_ENTRY* before = &WaitingDrivers;
  while (before->BackLink != &WaitingDrivers && WaitingDriverOf(before->BackLink)->Sequence > driver->Sequence) {
    before = before->BackLink;
  }
  InsertBefore(before, &driver->WaitLink);
}

void Note(DispatchNote note, const DriverRecord* driver, const EFI_GUID* file, EFI_STATUS status) {
  if (DispatchWatcher != nullptr) DispatchWatcher(note, driver, file, status);
}

// Queues a driver: the flag change and the queue change together. The
// caller holds DriverListLock.
void QueueLocked(DriverRecord* driver) {
  driver->Dependent = FALSE;
  driver->Scheduled = TRUE;
  InsertTailList(&ReadyQueue, &driver->ReadyLink);
}

// Takes the driver off the queue; the caller holds DriverListLock.
void UnqueueLocked(DriverRecord* driver) {
  driver->Scheduled = FALSE;
  RemoveEntryList(&driver->ReadyLink);
  MarkUnlinked(&driver->ReadyLink);
}

DriverRecord* FirstReady() {
  AcquirePriorityLock(&DriverListLock);
  DriverRecord* first = IsListEmpty(&ReadyQueue) ? nullptr : ReadyDriverOf(ReadyQueue.ForwardLink);
  ReleasePriorityLock(&DriverListLock);
  return first;
}

// The dispatcher's own member of the dispatch group: signalling it signals
// the group; the other members run at their own levels.
VOID EFIAPI DispatchGroupMember(EFI_EVENT, VOID*) {}

// The firmware-file node for `FileName` and the end node behind it.
struct FileNodePath {
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH File;
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(FileNodePath) == 24);

FileNodePath MakeFileNodePath(const EFI_GUID* FileName) {
  FileNodePath path{};
  path.File.Header.Type = MEDIA_DEVICE_PATH;
  path.File.Header.SubType = MEDIA_PIWG_FW_FILE_DP;
  SetDevicePathNodeLength(&path.File.Header, sizeof(path.File));
  CopyMem(&path.File.FvFileName, FileName, sizeof(EFI_GUID));
  path.End.Type = END_DEVICE_PATH_TYPE;
  path.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(&path.End, sizeof(path.End));
  return path;
}

DriverRecord* FindDriver(EFI_HANDLE VolumeHandle, const EFI_GUID* FileName, BOOLEAN DriverRecord::*state) {
  for (DriverRecord* d : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    if (d->VolumeHandle == VolumeHandle && (state == nullptr || d->*state) && CompareGuid(&d->FileName, FileName)) {
      return d;
    }
  }
  return nullptr;
}

bool VolumeKnown(EFI_HANDLE VolumeHandle) {
  for (KnownVolumeRecord* v : LIST_RANGE(&KnownVolumeList, KnownVolumeRecord, Link)) {
    if (v->VolumeHandle == VolumeHandle) return true;
  }
  return false;
}

// The volume's name from its extended header, read through its block
// protocol: false when the volume has none or it cannot be read.
bool ReadVolumeName(EFI_HANDLE VolumeHandle, EFI_GUID* FvName) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = nullptr;
  if (HandleProtocol(VolumeHandle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID),
                     reinterpret_cast<VOID**>(&fvb)) != EFI_SUCCESS ||
      fvb == nullptr) {
    return false;
  }
  EFI_FIRMWARE_VOLUME_HEADER* header = nullptr;
  if (ReadVolumeHeader(fvb, &header) != EFI_SUCCESS) return false;
  bool named = false;
  if (VolumeHeaderChecksumHolds(header) && header->ExtHeaderOffset != 0) {
    // The block that holds the byte at ExtHeaderOffset, by the header's
    // block map: whole blocks before it give the Lba, the rest the Offset.
    // The map is read only as far as the header the reader returned.
    UINT64 remaining = header->ExtHeaderOffset;
    EFI_LBA lba = 0;
    bool placed = false;
    const UINTN entries = (header->HeaderLength - offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap)) /
                          sizeof(EFI_FV_BLOCK_MAP_ENTRY);
    for (UINTN i = 0; i < entries; ++i) {
      const EFI_FV_BLOCK_MAP_ENTRY entry = header->BlockMap[i];
      if (entry.NumBlocks == 0 || entry.Length == 0) break;
      const UINT64 run = UINT64(entry.NumBlocks) * entry.Length;
      if (remaining < run) {
        lba += remaining / entry.Length;
        remaining %= entry.Length;
        placed = true;
        break;
      }
      lba += entry.NumBlocks;
      remaining -= run;
    }
    UINTN offset = UINTN(remaining);
    named = placed && ReadAcrossBlocks(fvb, &lba, &offset, sizeof(EFI_GUID), reinterpret_cast<UINT8*>(FvName)) ==
                          EFI_SUCCESS;
  }
  (void)FreePool(header);
  return named;
}

// The image a refused load left in the record, proven again before it is
// trusted or started: drivers run in between, and one may have unloaded it,
// its handle then naming nothing or another image. True while the handle
// still carries a loaded image of this driver's file from its volume.
bool KeptImageIsTheDrivers(const DriverRecord* driver) {
  VOID* interface = nullptr;
  if (driver->ImageHandle == nullptr ||
      HandleProtocol(driver->ImageHandle, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &interface) !=
          EFI_SUCCESS ||
      interface == nullptr) {
    return false;
  }
  const auto* info = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  const auto* node = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(info->FilePath);
  return info->DeviceHandle == driver->VolumeHandle && node != nullptr && node->Header.Type == MEDIA_DEVICE_PATH &&
         node->Header.SubType == MEDIA_PIWG_FW_FILE_DP &&
         DevicePathNodeLength(&node->Header) >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) &&
         CompareGuid(&node->FvFileName, &driver->FileName);
}

// The record's file protocol, proven again before it is called: drivers run
// between the arrival and a later read, and the volume's owner may have
// taken the protocol away (and freed it). Null when it is no longer the one
// on the volume's handle.
EFI_FIRMWARE_VOLUME2_PROTOCOL* VolumeFilesOf(const DriverRecord* driver) {
  VOID* interface = nullptr;
  if (HandleProtocol(driver->VolumeHandle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), &interface) !=
          EFI_SUCCESS ||
      interface != driver->VolumeFiles) {
    return nullptr;
  }
  return driver->VolumeFiles;
}

// The earlier phase published the volume inside this file itself when the
// hand-off list names the file in a volume of this name.
bool HandOffListCoversImage(const EFI_GUID* FileName, const EFI_GUID* FvName) {
  for (EFI_HOB_GENERIC_HEADER* hob : HobRange(HandOffList)) {
    if (hob->HobType != EFI_HOB_TYPE_FV2) continue;
    const auto* fv2 = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME2*>(hob);
    if (CompareGuid(&fv2->FileName, FileName) && CompareGuid(&fv2->FvName, FvName)) return true;
  }
  return false;
}

// The DXE core's own file: its loaded image gets the volume as device and
// the file as path, once.
void AdoptCoreFile(EFI_HANDLE VolumeHandle, const EFI_GUID* FileName) {
  EFI_LOADED_IMAGE_PROTOCOL* image = CoreFileRecord.LoadedImage;
  if (image == nullptr || image->FilePath != nullptr || CoreFileRecord.FileName == nullptr) return;
  if (!CompareGuid(CoreFileRecord.FileName, FileName)) return;
  const FileNodePath node = MakeFileNodePath(FileName);
  auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(DuplicatePool(EfiBootServicesData, sizeof(node), &node));
  if (path == nullptr) return;
  image->FilePath = path;
  image->DeviceHandle = VolumeHandle;
}

// Whether the volume being walked already gave a record to a file of this
// name. Its records are the last ones of DriverList: no other volume's
// arrival can run while this one is under way.
bool NameTakenInVolume(EFI_HANDLE VolumeHandle, const EFI_GUID* FileName) {
  for (LIST_ENTRY* link = DriverList.BackLink; link != &DriverList; link = link->BackLink) {
    const DriverRecord* d = DriverOf(link);
    if (d->VolumeHandle != VolumeHandle) return false;
    if (CompareGuid(&d->FileName, FileName)) return true;
  }
  return false;
}

void AddFile(EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv, EFI_HANDLE VolumeHandle, const KnownVolumeRecord* Volume,
             const EFI_GUID* FileName, EFI_FV_FILETYPE FileType) {
  // The file protocol reads the first file of a name for any of them: a
  // second record would start that file's driver again.
  if (NameTakenInVolume(VolumeHandle, FileName)) return;
  if (FileType == EFI_FV_FILETYPE_DXE_CORE) {
    AdoptCoreFile(VolumeHandle, FileName);
    return;
  }
  if (FileType == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
    if (HandOffListCoversImage(FileName, &Volume->FvName)) return;
    VOID* depex = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    const EFI_STATUS status =
        Fv->ReadSection(Fv, FileName, EFI_SECTION_DXE_DEPEX, 0, &depex, &size, &authentication);
    if (depex != nullptr) (void)FreePool(depex);
    // An expression behind a decoder that has not arrived (EFI_PROTOCOL_ERROR)
    // is one all the same: the record waits for it.
    if (status != EFI_SUCCESS && status != EFI_PROTOCOL_ERROR) {
      Note(DispatchNote::VolumeProcessed, nullptr, FileName, PublishVolumeImage(Fv, VolumeHandle, FileName));
      return;
    }
  }
  AddDriverRecord(Fv, VolumeHandle, FileName, FileType);
}

// Walks the volume once per file type of the fixed list.
void AddFilesOfVolume(EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv, EFI_HANDLE VolumeHandle, const KnownVolumeRecord* Volume) {
  UINT8 key_on_stack[kKeyBufferSize];
  UINT8* key = key_on_stack;
  const UINTN key_size = Fv->KeySize;
  if (key_size > sizeof(key_on_stack)) {
    key = static_cast<UINT8*>(AllocateBootPool(key_size));
    if (key == nullptr) return;
  }
  for (const EFI_FV_FILETYPE wanted : kDriverFileTypes) {
    FillZero(key, Max<UINTN>(key_size, sizeof(key_on_stack)));
    for (;;) {
      EFI_FV_FILETYPE type = wanted;
      EFI_GUID name;
      EFI_FV_FILE_ATTRIBUTES attributes = 0;
      UINTN size = 0;
      if (Fv->GetNextFile(Fv, key, &type, &name, &attributes, &size) != EFI_SUCCESS) break;
      // A file protocol that answers with another type than asked for is
      // taken at its word only for the type asked.
      if (type != wanted) continue;
      AddFile(Fv, VolumeHandle, Volume, &name, type);
    }
  }
  if (key != key_on_stack) (void)FreePool(key);
}

// Queues the drivers the volume's a priori file names, in its order. A
// driver named twice, or already on its way, is left where it is.
void QueueAprioriFiles(EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv, EFI_HANDLE VolumeHandle) {
  VOID* list = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  if (Fv->ReadSection(Fv, &kAprioriFileGuid, EFI_SECTION_RAW, 0, &list, &size, &authentication) != EFI_SUCCESS) {
    return;
  }
  const auto* names = static_cast<const UINT8*>(list);
  for (UINTN i = 0; i < size / sizeof(EFI_GUID); ++i) {
    EFI_GUID name;
    CopyMem(&name, names + i * sizeof(EFI_GUID), sizeof(name));
    DriverRecord* driver = FindDriver(VolumeHandle, &name, nullptr);
    if (driver == nullptr) continue;
    AcquirePriorityLock(&DriverListLock);
    const bool waiting = !driver->Scheduled && !driver->Initialized && !driver->Untrusted;
    if (waiting) {
      // Whatever it waited for (its expression, Schedule, a decoder) no longer matters.
      driver->Unrequested = FALSE;
      driver->DepexDeferred = FALSE;
      QueueLocked(driver);
    }
    ReleasePriorityLock(&DriverListLock);
    if (waiting) Note(DispatchNote::QueuedApriori, driver, &driver->FileName, EFI_SUCCESS);
  }
  (void)FreePool(list);
}

// Places `driver` at the queue's tail with its BEFORE drivers ahead of it
// and its AFTER drivers behind it, each of those with its own chains. The
// walk keeps its stack in the records (PlacedFor, PlaceCursor): a record
// leaves Dependent when it is entered, so it is entered once, and drivers
// that name each other end the walk instead of recursing without end.
void EnterPlacing(DriverRecord* driver, DriverRecord* placed_for) {
  AcquirePriorityLock(&DriverListLock);
  driver->Dependent = FALSE;
  ReleasePriorityLock(&DriverListLock);
  driver->PlacedFor = placed_for;
  driver->PlacingAfters = FALSE;
  driver->PlaceCursor = &DriverList;
}

void PlaceWithChains(DriverRecord* driver) {
  EnterPlacing(driver, nullptr);
  DriverRecord* current = driver;
  while (current != nullptr) {
    DriverRecord* next = nullptr;
    // The cursor is the record looked at last; its successor is read only
    // now, so that records appended while a driver it found was placed
    // (notifications run as the lock is released) are looked at too.
    while (OrderedDriversSeen && current->PlaceCursor->ForwardLink != &DriverList) {
      current->PlaceCursor = current->PlaceCursor->ForwardLink;
      DriverRecord* other = DriverOf(current->PlaceCursor);
      const BOOLEAN named = current->PlacingAfters ? other->After : other->Before;
      if (other != current && named && other->Dependent && CompareGuid(&other->OrderTargetGuid, &current->FileName)) {
        next = other;
        break;
      }
    }
    if (next != nullptr) {
      EnterPlacing(next, current);
      current = next;
      continue;
    }
    if (!current->PlacingAfters) {
      AcquirePriorityLock(&DriverListLock);
      QueueLocked(current);
      ReleasePriorityLock(&DriverListLock);
      const DispatchNote why = current == driver ? DispatchNote::QueuedByDepex
                               : current->Before ? DispatchNote::QueuedBefore
                                                 : DispatchNote::QueuedAfter;
      Note(why, current, &current->FileName, EFI_SUCCESS);
      current->PlacingAfters = TRUE;
      current->PlaceCursor = &DriverList;
      continue;
    }
    DriverRecord* done = current;
    current = done->PlacedFor;
    done->PlacedFor = nullptr;
    done->PlaceCursor = nullptr;
  }
}

}  // namespace

EFI_STATUS ReadDriverDepex(DriverRecord* Driver) {
  // A volume that went leaves its records as they are.
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = VolumeFilesOf(Driver);
  if (fv == nullptr) return EFI_NOT_FOUND;
  VOID* depex = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  const EFI_STATUS status =
      fv->ReadSection(fv, &Driver->FileName, EFI_SECTION_DXE_DEPEX, 0, &depex, &size, &authentication);
  if (status == EFI_PROTOCOL_ERROR) {
    // Inside a GUID-defined section whose decoder has not arrived: the next
    // walk reads it again.
    if (depex != nullptr) (void)FreePool(depex);
    AcquirePriorityLock(&DriverListLock);
    Driver->DepexDeferred = TRUE;
    KeepWaitingLocked(Driver);
    ReleasePriorityLock(&DriverListLock);
    return status;
  }
  if (status != EFI_SUCCESS) {
    if (depex != nullptr) (void)FreePool(depex);
    depex = nullptr;
    size = 0;
  }
  AcquirePriorityLock(&DriverListLock);
  Driver->DepexCopy = static_cast<UINT8*>(depex);
  Driver->DepexLength = size;
  // Sets Dependent (no expression, or an ordinary one) or Unrequested (SOR),
  // and Before/After with the GUID they name.
  ClassifyDepex(Driver);
  Driver->DepexDeferred = FALSE;
  if (Driver->Before || Driver->After) OrderedDriversSeen = TRUE;
  if (Driver->Dependent) KeepWaitingLocked(Driver);
  ReleasePriorityLock(&DriverListLock);
  return status;
}

VOID AddDriverRecord(EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv, EFI_HANDLE VolumeHandle, const EFI_GUID* FileName,
                     EFI_FV_FILETYPE FileType) {
  // A record that cannot be made leaves the file out; the others go on.
  auto* driver = static_cast<DriverRecord*>(AllocateClearedPool(EfiBootServicesData, sizeof(DriverRecord)));
  if (driver == nullptr) return;
  driver->Signature = kDriverRecordTag;
  CopyMem(&driver->FileName, FileName, sizeof(EFI_GUID));
  driver->VolumeHandle = VolumeHandle;
  driver->VolumeFiles = Fv;
  driver->IsVolumeImage = FileType == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE ? TRUE : FALSE;
  driver->DevicePath = BuildFileDevicePath(VolumeHandle, FileName);
  MarkUnlinked(&driver->ReadyLink);
  MarkUnlinked(&driver->WaitLink);
  MarkUnlinked(&driver->Link);
  (void)ReadDriverDepex(driver);
  AcquirePriorityLock(&DriverListLock);
  driver->Sequence = ++DriverSequence;
  InsertTailList(&DriverList, &driver->Link);
  if (driver->Dependent || driver->DepexDeferred) KeepWaitingLocked(driver);
  ReleasePriorityLock(&DriverListLock);
  Note(DispatchNote::Found, driver, &driver->FileName, EFI_SUCCESS);
}

VOID InsertScheduled(DriverRecord* Driver) { PlaceWithChains(Driver); }

bool CheckDriverListInvariants(const char** why) {
  const auto fail = [why](const char* reason) {
    *why = reason;
    return false;
  };
  UINT64 previous = 0;
  UINTN waiting = 0;
  for (LIST_ENTRY* link = WaitingDrivers.ForwardLink; link != &WaitingDrivers; link = link->ForwardLink) {
    const DriverRecord* driver = WaitingDriverOf(link);
    if (driver->Signature != kDriverRecordTag || !IsLinked(&driver->Link)) {
      return fail("a waiting record is not a record of the driver list");
    }
    if (driver->Sequence <= previous) return fail("the waiting records are out of driver list order");
    previous = driver->Sequence;
    ++waiting;
  }
  UINTN listed = 0;
  previous = 0;
  for (const DriverRecord* driver : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    if (driver->Sequence <= previous) return fail("the driver list is out of its sequence");
    previous = driver->Sequence;
    if ((driver->Dependent || driver->DepexDeferred) && !IsLinked(&driver->WaitLink)) {
      return fail("a waiting driver is missing from the waiting records");
    }
    listed += IsLinked(&driver->WaitLink) ? 1 : 0;
  }
  if (listed != waiting) return fail("the waiting records hold a record twice or one of no list");
  return true;
}

EFI_DEVICE_PATH_PROTOCOL* BuildFileDevicePath(EFI_HANDLE VolumeHandle, const EFI_GUID* FileName) {
  EFI_DEVICE_PATH_PROTOCOL* volume_path = nullptr;
  if (HandleProtocol(VolumeHandle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID),
                     reinterpret_cast<VOID**>(&volume_path)) != EFI_SUCCESS ||
      volume_path == nullptr) {
    return nullptr;
  }
  const FileNodePath node = MakeFileNodePath(FileName);
  return JoinDevicePaths(volume_path, &node.File.Header);
}

KnownVolumeRecord* RememberVolume(EFI_HANDLE VolumeHandle) {
  EFI_GUID name{};
  const bool named = ReadVolumeName(VolumeHandle, &name);
  if (named) {
    for (KnownVolumeRecord* v : LIST_RANGE(&KnownVolumeList, KnownVolumeRecord, Link)) {
      if (CompareGuid(&v->FvName, &name)) return nullptr;  // a copy of a volume already processed
    }
  }
  auto* volume = static_cast<KnownVolumeRecord*>(AllocateClearedPool(EfiBootServicesData, sizeof(KnownVolumeRecord)));
  if (volume == nullptr) return nullptr;
  volume->Signature = kKnownVolumeRecordTag;
  volume->VolumeHandle = VolumeHandle;
  if (named) CopyMem(&volume->FvName, &name, sizeof(name));
  AcquirePriorityLock(&DriverListLock);
  InsertTailList(&KnownVolumeList, &volume->Link);
  ReleasePriorityLock(&DriverListLock);
  return volume;
}

VOID EFIAPI OnVolumeFileArrival(EFI_EVENT, VOID*) {
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    if (LocateHandle(ByRegisterNotify, nullptr, VolumeFileRegistration, &size, &handle) != EFI_SUCCESS) return;
    if (VolumeKnown(handle)) continue;
    const KnownVolumeRecord* volume = RememberVolume(handle);
    if (volume == nullptr) continue;
    // Someone else's file protocol may lack the members the walk calls.
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
    if (HandleProtocol(handle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                       reinterpret_cast<VOID**>(&fv)) != EFI_SUCCESS ||
        fv == nullptr || fv->GetNextFile == nullptr || fv->ReadSection == nullptr) {
      continue;
    }
    VOID* path = nullptr;
    if (HandleProtocol(handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &path) != EFI_SUCCESS) {
      continue;
    }
    AddFilesOfVolume(fv, handle, volume);
    QueueAprioriFiles(fv, handle);
  }
}

EFI_STATUS PublishVolumeImage(EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv, EFI_HANDLE VolumeHandle, const EFI_GUID* FileName) {
  VOID* image = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EFI_STATUS status =
      Fv->ReadSection(Fv, FileName, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, &image, &size, &authentication);
  if (status != EFI_SUCCESS) {
    if (image != nullptr) (void)FreePool(image);
    return EFI_ERROR(status) ? status : EFI_VOLUME_CORRUPTED;
  }
  if (SecurityArch != nullptr) {
    // Without the file's path there is nothing the protocol could judge:
    // the volume is not published.
    EFI_DEVICE_PATH_PROTOCOL* path = BuildFileDevicePath(VolumeHandle, FileName);
    status = path == nullptr ? EFI_OUT_OF_RESOURCES
                             : SecurityArch->FileAuthenticationState(SecurityArch, authentication, path);
    if (path != nullptr) (void)FreePool(path);
    if (status != EFI_SUCCESS) {
      (void)FreePool(image);
      return status;
    }
  }
  // The header's attributes say where the volume may lie; one too short to
  // hold them is no volume.
  if (size < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    (void)FreePool(image);
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 attributes = 0;
  CopyMem(&attributes, static_cast<UINT8*>(image) + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes),
          sizeof(attributes));
  EFI_PHYSICAL_ADDRESS pages = 0;
  const UINTN page_count = UINTN(AlignUp(UINT64(size), kPageSize) / kPageSize);
  VOID* volume = image;
  if ((attributes & EFI_FVB2_WEIRD_ALIGNMENT) == 0) {
    const UINT32 shift = (attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT;
    const UINTN alignment = Max<UINTN>(UINTN(1) << shift, 8);
    pages = AllocateAlignedBootPages(page_count, alignment);
    if (pages == 0) {
      (void)FreePool(image);
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(AddressToPointer<VOID>(pages), image, size);
    (void)FreePool(image);
    volume = AddressToPointer<VOID>(pages);
  }
  status = ProduceVolumeBlockDevice(PointerToAddress(volume), size, VolumeHandle, authentication, nullptr);
  if (status != EFI_SUCCESS) {
    // The volume lives where it was placed for good once it is published.
    if (pages != 0) {
      (void)FreePages(pages, page_count);
    } else {
      (void)FreePool(volume);
    }
  }
  return status;
}

EFI_STATUS EFIAPI Dispatch() {
  if (DispatcherRunning) return EFI_ALREADY_STARTED;
  DispatcherRunning = TRUE;
  EFI_EVENT group = nullptr;
  EFI_STATUS status = CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, DispatchGroupMember, nullptr,
                                    &EFI_EVENT_GROUP_DXE_DISPATCH, &group);
  if (status != EFI_SUCCESS) {
    DispatcherRunning = FALSE;
    return status;
  }

  EFI_STATUS result = EFI_NOT_FOUND;
  for (;;) {
    for (DriverRecord* driver; (driver = FirstReady()) != nullptr;) {
      // A handle kept from a refused load whose image went is loaded anew.
      if (driver->ImageHandle != nullptr && !KeptImageIsTheDrivers(driver)) driver->ImageHandle = nullptr;
      if (driver->ImageHandle == nullptr && !driver->IsVolumeImage) {
        status = LoadImage(FALSE, OwnImageHandle, driver->DevicePath, nullptr, 0, &driver->ImageHandle);
        if (status != EFI_SUCCESS) {
          AcquirePriorityLock(&DriverListLock);
          if (status == EFI_SECURITY_VIOLATION) {
            driver->Untrusted = TRUE;
          } else {
            driver->Initialized = TRUE;
          }
          UnqueueLocked(driver);
          ReleasePriorityLock(&DriverListLock);
          Note(DispatchNote::LoadFailed, driver, &driver->FileName, status);
          continue;
        }
      }
      AcquirePriorityLock(&DriverListLock);
      driver->Initialized = TRUE;
      UnqueueLocked(driver);
      ReleasePriorityLock(&DriverListLock);

      if (driver->IsVolumeImage) {
        EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = VolumeFilesOf(driver);
        Note(DispatchNote::VolumeProcessed, driver, &driver->FileName,
             fv == nullptr ? EFI_NOT_FOUND : PublishVolumeImage(fv, driver->VolumeHandle, &driver->FileName));
      } else {
        EFI_HANDLE image = driver->ImageHandle;
        Note(DispatchNote::Starting, driver, &driver->FileName, EFI_SUCCESS);
        (void)ReportProgressWithHandle(EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN, image);
        status = StartImage(image, nullptr, nullptr);
        (void)ReportProgressWithHandle(EFI_SOFTWARE_DXE_CORE_PC_INIT_END, image);
        Note(DispatchNote::Started, driver, &driver->FileName, status);
      }
      result = EFI_SUCCESS;
    }

    if (result == EFI_SUCCESS) (void)SignalEvent(group);

    // The records of DriverList with neither flag would be passed over: the
    // walk visits only WaitingDrivers, and drops those it finds without
    // either once it is done with them (nothing else unlinks there, so the
    // next link is read after the body).
    bool became_ready = false;
    for (LIST_ENTRY* link = WaitingDrivers.ForwardLink; link != &WaitingDrivers;) {
      DriverRecord* driver = WaitingDriverOf(link);
      if (driver->DepexDeferred) (void)ReadDriverDepex(driver);
      // A volume image that turned out to have no expression once its
      // decoder came is published at once, as it would have been at arrival.
      const bool unconditional = driver->IsVolumeImage && driver->DepexCopy == nullptr;
      if (driver->Dependent && (unconditional || EvaluateDepex(driver))) {
        InsertScheduled(driver);
        became_ready = true;
      }
      link = link->ForwardLink;
      if (!driver->Dependent && !driver->DepexDeferred) {
        AcquirePriorityLock(&DriverListLock);
        if (!driver->Dependent && !driver->DepexDeferred) {
          RemoveEntryList(&driver->WaitLink);
          MarkUnlinked(&driver->WaitLink);
        }
        ReleasePriorityLock(&DriverListLock);
      }
    }
    Note(DispatchNote::WalkEnded, nullptr, nullptr, became_ready ? EFI_SUCCESS : EFI_NOT_FOUND);
    if (!became_ready) break;
  }

  (void)CloseEvent(group);
  DispatcherRunning = FALSE;
  Note(DispatchNote::DispatchEnded, nullptr, nullptr, result);
  return result;
}

EFI_STATUS EFIAPI Schedule(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName) {
  if (FileName == nullptr) return EFI_NOT_FOUND;
  DriverRecord* driver = FindDriver(FirmwareVolumeHandle, FileName, &DriverRecord::Unrequested);
  if (driver == nullptr) return EFI_NOT_FOUND;
  AcquirePriorityLock(&DriverListLock);
  driver->Unrequested = FALSE;
  driver->Dependent = TRUE;
  KeepWaitingLocked(driver);
  ReleasePriorityLock(&DriverListLock);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Trust(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName) {
  if (FileName == nullptr) return EFI_NOT_FOUND;
  DriverRecord* driver = FindDriver(FirmwareVolumeHandle, FileName, &DriverRecord::Untrusted);
  if (driver == nullptr) return EFI_NOT_FOUND;
  // The image the refused load left is started as it is, without a new
  // verdict; one that is gone is loaded, and judged, again.
  if (KeptImageIsTheDrivers(driver)) {
    (void)TrustLoadedImage(driver->ImageHandle);
  } else {
    driver->ImageHandle = nullptr;
  }
  AcquirePriorityLock(&DriverListLock);
  driver->Untrusted = FALSE;
  QueueLocked(driver);
  ReleasePriorityLock(&DriverListLock);
  Note(DispatchNote::QueuedByTrust, driver, &driver->FileName, EFI_SUCCESS);
  return EFI_SUCCESS;
}
