// LoadImage, StartImage, Exit and UnloadImage, the load-PE-image protocol,
// and the records behind them.
#include "image/image.h"

#include "base/list.h"
#include "base/memory_routines.h"
#include "base/util.h"
#include "common/arch_slots.h"
#include "common/table_pointers.h"
#include "diag/perf.h"
#include "diag/status_code.h"
#include "efi/protocol/firmware_volume2.h"
#include "efi/protocol/load_file.h"
#include "efi/protocol/simple_file_system.h"
#include "event/tpl.h"
#include "handle/handle.h"
#include "image/debug_image_info.h"
#include "image/device_path.h"
#include "image/image_source.h"
#include "memory/attributes_table.h"
#include "memory/memory.h"

namespace {

EFI_STATUS EFIAPI LoadPeImage(EFI_LOAD_PE_IMAGE_PROTOCOL* This, EFI_HANDLE ParentImageHandle,
                              EFI_DEVICE_PATH_PROTOCOL* FilePath, VOID* SrcBuffer, UINTN SrcSize,
                              EFI_PHYSICAL_ADDRESS DstBuffer, UINTN* NumberOfPages, EFI_HANDLE* ImageHandle,
                              EFI_PHYSICAL_ADDRESS* EntryPoint, UINT32 Attribute);
EFI_STATUS EFIAPI UnloadPeImage(EFI_LOAD_PE_IMAGE_PROTOCOL* This, EFI_HANDLE ImageHandle);

constexpr LoadedImageRecord InitialCoreImageRecord() {
  LoadedImageRecord record{};
  record.Tag = kLoadedImageRecordTag;
  record.ImageKind = IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  record.Started = 1;
  record.Info.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  record.Info.ImageCodeType = EfiBootServicesCode;
  record.Info.ImageDataType = EfiBootServicesData;
  record.MachineType = IMAGE_FILE_MACHINE_AMD64;
  return record;
}

// Every live record, the core's among them: a pointer reached through a
// loaded-image interface is trusted only when it is found here.
constinit LIST_ENTRY ImageRecordList = {&ImageRecordList, &ImageRecordList};

constinit EFI_GUID CoreModuleName = {};

// LoadImage asks for runtime registration and a debug table entry.
constexpr UINT32 kLoadImageAttributes = EFI_LOAD_PE_IMAGE_ATTRIBUTE_RUNTIME_REGISTRATION |
                                        EFI_LOAD_PE_IMAGE_ATTRIBUTE_DEBUG_IMAGE_INFO_TABLE_REGISTRATION;

// Node types a LoadImage file path may hold, and the bound on its size.
constexpr UINT8 kFilePathNodeTypes[6] = {HARDWARE_DEVICE_PATH, 2, 3, MEDIA_DEVICE_PATH, 5, END_DEVICE_PATH_TYPE};
constexpr UINT64 kMaxFilePathSize = 0x10000;

// Preferred bases below this are never asked for: the first megabyte is
// left to legacy users.
constexpr UINT64 kLowestPreferredBase = 0x100000;

// Load options a boot manager passes for a boot option without options of its own.
constexpr UINT32 kEmptyBootOptionMarker = 0x4F420000;

constexpr EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID LoadedImageDevicePathGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID HiiPackageListGuid = EFI_HII_PACKAGE_LIST_PROTOCOL_GUID;
constexpr EFI_GUID DevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

EFI_GUID* Guid(const EFI_GUID& guid) { return const_cast<EFI_GUID*>(&guid); }

bool IsLiveRecord(const LoadedImageRecord* record) {
  for (LoadedImageRecord* r : LIST_RANGE(&ImageRecordList, LoadedImageRecord, RecordLink)) {
    if (r == record) return true;
  }
  return false;
}

bool IsAcceptedNodeType(UINT8 type) {
  for (UINT8 t : kFilePathNodeTypes) {
    if (t == type) return true;
  }
  return false;
}

// The file path of LoadImage: nodes of the accepted types, each at least a
// header long, adding up to at most kMaxFilePathSize before the end node.
// The walk never reads past that bound.
bool IsAcceptedFilePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  UINT64 walked = 0;
  for (;;) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(path) + walked);
    const UINT16 length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || !IsAcceptedNodeType(node->Type)) return false;
    if (IsDevicePathEnd(node)) return true;
    walked += length;
    if (walked > kMaxFilePathSize) return false;
  }
}

// A pool copy of a path for a record; false only when a sound path could
// not be copied for want of memory (an unsound one gives no copy).
bool CopyPathFor(const EFI_DEVICE_PATH_PROTOCOL* path, EFI_DEVICE_PATH_PROTOCOL** copy) {
  *copy = nullptr;
  if (path == nullptr || MeasureDevicePath(path) == 0) return true;
  *copy = CopyDevicePath(path);
  return *copy != nullptr;
}

const EFI_DEVICE_PATH_PROTOCOL* PathAt(const EFI_DEVICE_PATH_PROTOCOL* path, UINT64 offset) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(path) + offset);
}

// The part of FilePath that follows the device's own nodes. The device's
// path is measured now, so it is compared with FilePath again rather than
// trusted to still be its prefix.
const EFI_DEVICE_PATH_PROTOCOL* PathAfterDevice(EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL* FilePath) {
  if (device == nullptr || FilePath == nullptr) return FilePath;
  VOID* interface = nullptr;
  if (HandleProtocol(device, Guid(DevicePathGuid), &interface) != EFI_SUCCESS) return FilePath;
  const UINT64 own = MeasureDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface));
  const UINT64 whole = MeasureDevicePath(FilePath);
  if (own == 0 || whole < own || CompareBytes(interface, FilePath, own - 4) != 0) return FilePath;
  return PathAt(FilePath, own - 4);
}

// Code and data memory types by subsystem; false for a subsystem that fits none.
bool MemoryTypesFor(UINT16 subsystem, UINT32* code, UINT32* data) {
  switch (subsystem) {
    case IMAGE_SUBSYSTEM_EFI_APPLICATION:
      *code = EfiLoaderCode;
      *data = EfiLoaderData;
      return true;
    case IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
      *code = EfiBootServicesCode;
      *data = EfiBootServicesData;
      return true;
    case IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
    case IMAGE_SUBSYSTEM_EFI_ROM:
      *code = EfiRuntimeServicesCode;
      *data = EfiRuntimeServicesData;
      return true;
    default:
      return false;
  }
}

// The EBC interpreter is told to flush the instruction cache after it writes
// code; the processor keeps instruction fetches coherent with data writes,
// so there is nothing to do. The start is returned, which is no error status
// for any address below 2^63.
EFI_STATUS EFIAPI IcacheFlushStub(EFI_PHYSICAL_ADDRESS Start, UINT64) { return Start; }

// Hands an EBC image to the interpreter, whose thunk becomes the entry.
EFI_STATUS PrepareEbcEntry(LoadedImageRecord* record) {
  VOID* interface = nullptr;
  EFI_STATUS status = LocateProtocol(Guid(EFI_EBC_PROTOCOL_GUID), nullptr, &interface);
  if (status != EFI_SUCCESS) return status;
  if (interface == nullptr) return EFI_NOT_FOUND;
  auto* ebc = static_cast<EFI_EBC_PROTOCOL*>(interface);
  record->EbcInterface = ebc;
  status = ebc->RegisterICacheFlush(ebc, IcacheFlushStub);
  if (EFI_ERROR(status)) return status;
  VOID* thunk = AddressToPointer<VOID>(record->Context.EntryAddress);
  status = ebc->CreateThunk(ebc, record->Handle, AddressToPointer<VOID>(record->Context.EntryAddress), &thunk);
  if (EFI_ERROR(status)) return status;
  record->Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(thunk);
  return EFI_SUCCESS;
}

// Links a runtime driver into the runtime protocol's image list (or the
// core's own until that protocol arrives) and into the layout records.
EFI_STATUS RegisterRuntimeImage(LoadedImageRecord* record) {
  VOID* memory = nullptr;
  if (AllocatePool(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_IMAGE_ENTRY), &memory) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* entry = static_cast<EFI_RUNTIME_IMAGE_ENTRY*>(memory);
  entry->ImageBase = record->Info.ImageBase;
  entry->ImageSize = record->Info.ImageSize;
  entry->RelocationData = record->Context.FixupLog;
  entry->Handle = record->Handle;
  InsertTailList(&RuntimeArch->ImageHead, &entry->Link);
  record->RuntimeEntry = entry;
  if (AddImageLayoutRecordHook != nullptr) AddImageLayoutRecordHook(entry);
  return EFI_SUCCESS;
}

// Pages for an image the core places itself: at the preferred base when the
// image asks for one it can be given, anywhere else when it can be rebased.
EFI_STATUS AllocateImagePages(LoaderContext* context, UINT64 pages, EFI_PHYSICAL_ADDRESS* base) {
  const EFI_MEMORY_TYPE type = context->CodeType;
  if (context->LoadAddress >= kLowestPreferredBase || context->NoRelocations) {
    *base = context->LoadAddress;
    const EFI_STATUS status = AllocatePages(AllocateAddress, type, pages, base);
    if (status == EFI_SUCCESS || context->NoRelocations) return status;
  }
  return AllocatePages(AllocateAnyPages, type, pages, base);
}

// Places, rebases and registers the image of `file` in the record.
EFI_STATUS PlaceImage(ImageFileRecord* file, LoadedImageRecord* record, EFI_PHYSICAL_ADDRESS DstBuffer,
                      EFI_PHYSICAL_ADDRESS* EntryPoint, UINT32 Attributes) {
  LoaderContext& c = record->Context;
  FillZero(&c, sizeof(c));
  c.ReadImage = ReadFromImageBuffer;
  c.ReadHandle = file;
  EFI_STATUS status = QueryImageInfo(&c);
  if (EFI_ERROR(status)) return status;

  if (c.MachineType != IMAGE_FILE_MACHINE_AMD64 && c.MachineType != IMAGE_FILE_MACHINE_EBC &&
      c.MachineType != IMAGE_FILE_MACHINE_I386) {
    return EFI_UNSUPPORTED;
  }
  if (!MemoryTypesFor(c.SubsystemType, &c.CodeType, &c.DataType)) {
    c.Diagnostic = kImageDiagWrongKind;
    return EFI_UNSUPPORTED;
  }
  const bool core_pages = DstBuffer == 0;
  if (core_pages) {
    const UINT64 size = c.ImageSize + (c.SectionAlign > kPageSize ? c.SectionAlign : 0);
    record->PageCount = BytesToPages(size);
    EFI_PHYSICAL_ADDRESS base = 0;
    status = AllocateImagePages(&c, record->PageCount, &base);
    if (EFI_ERROR(status)) return status;
    c.LoadAddress = base;
  } else {
    if (c.NoRelocations && c.LoadAddress != DstBuffer) return EFI_INVALID_PARAMETER;
    const UINT64 needed = BytesToPages(c.ImageSize + c.SectionAlign);
    // A count of 0 from the caller means that the size is not compared.
    if (record->PageCount != 0 && record->PageCount < needed) {
      record->PageCount = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    c.LoadAddress = DstBuffer;
    record->PageCount = needed;
  }
  record->PagesBase = c.LoadAddress;
  // The loader vetted the alignment: a power of two of at most 64 KiB.
  if (c.FromTeHeader == 0) {
    const UINT64 aligned = AlignUp(c.LoadAddress, c.SectionAlign);
    c.LoadAddress = aligned < c.LoadAddress ? 0 : aligned;  // a wrapped base is refused by the loader
  }

  status = LoadImageSections(&c);
  const bool runtime = (Attributes & EFI_LOAD_PE_IMAGE_ATTRIBUTE_RUNTIME_REGISTRATION) != 0 &&
                       c.SubsystemType == IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
  if (!EFI_ERROR(status) && runtime) {
    if (AllocatePool(EfiRuntimeServicesData, c.FixupLogSize, &c.FixupLog) != EFI_SUCCESS) {
      c.FixupLog = nullptr;
      status = EFI_OUT_OF_RESOURCES;
    }
  }
  if (!EFI_ERROR(status)) status = ApplyRelocations(&c);
  if (!EFI_ERROR(status)) {
    record->Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(static_cast<UINTN>(c.EntryAddress));
    record->MachineType = c.MachineType;
    if (c.MachineType == IMAGE_FILE_MACHINE_EBC) status = PrepareEbcEntry(record);
  }
  if (!EFI_ERROR(status)) {
    record->Info.ImageBase = AddressToPointer<VOID>(c.LoadAddress);
    record->Info.ImageSize = c.ImageSize;
    record->ImageKind = c.SubsystemType;
    record->Info.ImageCodeType = c.CodeType;
    record->Info.ImageDataType = c.DataType;
    if (runtime) status = RegisterRuntimeImage(record);
  }
  if (!EFI_ERROR(status)) {
    if (EntryPoint != nullptr) *EntryPoint = c.EntryAddress;
    return EFI_SUCCESS;
  }

  // The pages are freed here and forgotten, so that nothing frees them a
  // second time once someone else may own them.
  if (core_pages) (void)FreePages(record->PagesBase, record->PageCount);
  record->PagesBase = 0;
  if (c.FixupLog != nullptr) (void)FreePool(c.FixupLog);
  c.FixupLog = nullptr;
  return status;
}

// Where an image file comes from when LoadImage is given no buffer.
struct FileSource {
  ImageFileRecord File = {kImageFileRecordTag, 0, nullptr, 0};
  UINT32 AuthenticationStatus = 0;
  EFI_HANDLE Device = nullptr;
  bool FromVolume = false;
  // For a load-file device: the path of the device joined with the rest.
  EFI_DEVICE_PATH_PROTOCOL* ReplacedPath = nullptr;

  void Release() {
    if (File.OwnsSource) (void)FreePool(const_cast<VOID*>(File.SourceBytes));
    File.OwnsSource = 0;
    if (ReplacedPath != nullptr) (void)FreePool(ReplacedPath);
    ReplacedPath = nullptr;
  }
};

// The device that serves the path, in the order the image sources are
// asked; for a load-file device also the rest of the path.
void FindSourceDevice(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL* FilePath, FileSource* source,
                      EFI_DEVICE_PATH_PROTOCOL** load_file_rest) {
  const EFI_GUID* order[] = {&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                             &EFI_LOAD_FILE2_PROTOCOL_GUID, &EFI_LOAD_FILE_PROTOCOL_GUID};
  for (const EFI_GUID* protocol : order) {
    if (protocol == &EFI_LOAD_FILE2_PROTOCOL_GUID && BootPolicy) continue;
    EFI_DEVICE_PATH_PROTOCOL* rest = FilePath;
    EFI_HANDLE device = nullptr;
    if (LocateDevicePath(Guid(*protocol), &rest, &device) != EFI_SUCCESS) continue;
    source->Device = device;
    source->FromVolume = protocol == &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
    if (protocol == &EFI_LOAD_FILE_PROTOCOL_GUID) *load_file_rest = rest;
    return;
  }
}

// The file bytes, from the caller's buffer or through the path. FilePath
// may be replaced (for a load-file device); the source owns the replacement.
EFI_STATUS ObtainImageFile(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL** FilePath, VOID* SourceBuffer,
                           UINT64 SourceSize, FileSource* source) {
  if (SourceBuffer != nullptr) {
    if (SourceSize == 0) return EFI_LOAD_ERROR;
    source->File.SourceBytes = SourceBuffer;
    source->File.SourceLength = SourceSize;
    if (*FilePath != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL* rest = *FilePath;
      if (LocateDevicePath(Guid(DevicePathGuid), &rest, &source->Device) != EFI_SUCCESS) source->Device = nullptr;
    }
    return EFI_SUCCESS;
  }
  if (*FilePath == nullptr) return EFI_INVALID_PARAMETER;

  EFI_DEVICE_PATH_PROTOCOL* load_file_rest = nullptr;
  FindSourceDevice(BootPolicy, *FilePath, source, &load_file_rest);
  // The rest points into FilePath, which the read below does not change.
  UINT64 size = 0;
  VOID* bytes = ReadImageFromPath(BootPolicy, *FilePath, &size, &source->AuthenticationStatus);
  if (bytes == nullptr) return EFI_NOT_FOUND;
  source->File.SourceBytes = bytes;
  source->File.SourceLength = size;
  source->File.OwnsSource = 1;
  if (load_file_rest != nullptr) {
    VOID* device_path = nullptr;
    if (HandleProtocol(source->Device, Guid(DevicePathGuid), &device_path) != EFI_SUCCESS) device_path = nullptr;
    source->ReplacedPath =
        JoinDevicePaths(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(device_path), load_file_rest);
    if (source->ReplacedPath == nullptr) return EFI_OUT_OF_RESOURCES;
    *FilePath = source->ReplacedPath;
  }
  return EFI_SUCCESS;
}

// The verdict of the security protocols on the file.
EFI_STATUS JudgeImageFile(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL* FilePath, const FileSource& source) {
  VOID* bytes = const_cast<VOID*>(source.File.SourceBytes);
  if (Security2Arch != nullptr) {
    EFI_STATUS status = Security2Arch->FileAuthentication(Security2Arch, FilePath, bytes, source.File.SourceLength,
                                                          BootPolicy);
    if (status == EFI_SUCCESS && source.FromVolume && SecurityArch != nullptr) {
      status = SecurityArch->FileAuthenticationState(SecurityArch, source.AuthenticationStatus, FilePath);
    }
    return status;
  }
  if (SecurityArch != nullptr && FilePath != nullptr) {
    return SecurityArch->FileAuthenticationState(SecurityArch, source.AuthenticationStatus, FilePath);
  }
  return EFI_SUCCESS;
}

// Installs a protocol on the image's handle, with notification.
EFI_STATUS InstallOnImage(LoadedImageRecord* record, const EFI_GUID& protocol, VOID* interface) {
  return InstallProtocolInterface(&record->Handle, Guid(protocol), EFI_NATIVE_INTERFACE, interface);
}

// Builds the record on a new handle and places the image: everything of a
// load after the file and the verdict. The record is returned even on
// failure, for FreeImageRecord.
EFI_STATUS BuildImage(EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* FilePath, const FileSource& source,
                      EFI_PHYSICAL_ADDRESS DstBuffer, UINTN* NumberOfPages, EFI_PHYSICAL_ADDRESS* EntryPoint,
                      UINT32 Attributes, ImageFileRecord* file, LoadedImageRecord** out) {
  auto* record = static_cast<LoadedImageRecord*>(AllocateClearedPool(EfiBootServicesData, sizeof(LoadedImageRecord)));
  *out = record;
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  record->Tag = kLoadedImageRecordTag;
  // Nobody may start, exit or unload the image before its load is over.
  record->Busy = 1;
  InsertTailList(&ImageRecordList, &record->RecordLink);
  record->Info.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  record->Info.SystemTable = SystemTable;
  record->Info.DeviceHandle = source.Device;
  record->Info.ParentHandle = ParentImageHandle;
  if (!CopyPathFor(PathAfterDevice(source.Device, FilePath), &record->Info.FilePath)) return EFI_OUT_OF_RESOURCES;
  record->PageCount = NumberOfPages != nullptr ? *NumberOfPages : 0;

  // Registrants hear of the image only once it is placed.
  EFI_STATUS status = InstallInterface(&record->Handle, &LoadedImageGuid, EFI_NATIVE_INTERFACE, &record->Info, FALSE);
  if (EFI_ERROR(status)) return status;

  status = PlaceImage(file, record, DstBuffer, EntryPoint, Attributes);
  if (NumberOfPages != nullptr &&
      (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL || status == EFI_OUT_OF_RESOURCES)) {
    *NumberOfPages = record->PageCount;
  }
  if (EFI_ERROR(status)) return status;

  if ((Attributes & EFI_LOAD_PE_IMAGE_ATTRIBUTE_DEBUG_IMAGE_INFO_TABLE_REGISTRATION) != 0) {
    AddDebugImageInfo(EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL, &record->Info, record->Handle);
  }
  status = ReinstallProtocolInterface(record->Handle, Guid(LoadedImageGuid), &record->Info, &record->Info);
  if (EFI_ERROR(status)) return status;

  if (!CopyPathFor(FilePath, &record->ImageDevicePath)) return EFI_OUT_OF_RESOURCES;
  status = InstallOnImage(record, LoadedImageDevicePathGuid, record->ImageDevicePath);
  if (EFI_ERROR(status)) return status;
  if (record->Context.HiiPackages != nullptr) {
    status = InstallOnImage(record, HiiPackageListGuid, record->Context.HiiPackages);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// Closes every open that the image made as an agent, on every handle.
void CloseOpensOf(EFI_HANDLE image) {
  UINTN handle_count = 0;
  EFI_HANDLE* handles = nullptr;
  if (LocateHandleBuffer(AllHandles, nullptr, nullptr, &handle_count, &handles) != EFI_SUCCESS) return;
  for (UINTN h = 0; h < handle_count; ++h) {
    EFI_GUID** protocols = nullptr;
    UINTN protocol_count = 0;
    if (ProtocolsPerHandle(handles[h], &protocols, &protocol_count) != EFI_SUCCESS) continue;
    for (UINTN p = 0; p < protocol_count; ++p) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* opens = nullptr;
      UINTN open_count = 0;
      if (OpenProtocolInformation(handles[h], protocols[p], &opens, &open_count) != EFI_SUCCESS) continue;
      for (UINTN o = 0; o < open_count; ++o) {
        if (opens[o].AgentHandle == image) {
          (void)CloseProtocol(handles[h], protocols[p], image, opens[o].ControllerHandle);
        }
      }
      (void)FreePool(opens);
    }
    (void)FreePool(protocols);
  }
  (void)FreePool(handles);
}

}  // namespace

constinit LoadedImageRecord CoreImageRecord = InitialCoreImageRecord();
constinit LoadedImageRecord* RunningImage = &CoreImageRecord;
constinit BOOLEAN BootPolicyLoadSeen = FALSE;
constinit CoreFile CoreFileRecord = {&CoreImageRecord.Info, &CoreModuleName};
constinit PeLoaderPrivate PeLoaderInstance = {kPeLoaderTag, nullptr, {LoadPeImage, UnloadPeImage}};
constinit ImageLayoutHook AddImageLayoutRecordHook = AddImageLayoutRecord;
constinit ImageLayoutHook RemoveImageLayoutRecordHook = RemoveImageLayoutRecord;

LoadedImageRecord* RecordFromHandle(EFI_HANDLE ImageHandle) {
  VOID* interface = nullptr;
  if (HandleProtocol(ImageHandle, Guid(LoadedImageGuid), &interface) != EFI_SUCCESS) return nullptr;
  for (LoadedImageRecord* r : LIST_RANGE(&ImageRecordList, LoadedImageRecord, RecordLink)) {
    if (&r->Info != interface) continue;
    return r->Tag == kLoadedImageRecordTag && r->Busy == 0 ? r : nullptr;
  }
  return nullptr;
}

EFI_STATUS InstallCoreImageRecord(const EFI_HOB_MEMORY_ALLOCATION_MODULE* Module) {
  LoadedImageRecord& r = CoreImageRecord;
  CopyMem(&CoreModuleName, &Module->ModuleName, sizeof(EFI_GUID));
  r.PagesBase = Module->MemoryAllocationHeader.MemoryBaseAddress;
  r.PageCount = BytesToPages(Module->MemoryAllocationHeader.MemoryLength);
  r.Info.ImageBase = AddressToPointer<VOID>(Module->MemoryAllocationHeader.MemoryBaseAddress);
  r.Info.ImageSize = Module->MemoryAllocationHeader.MemoryLength;
  r.Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(static_cast<UINTN>(Module->EntryPoint));
  r.Info.SystemTable = SystemTable;
  r.SavedTpl = CurrentTpl();
  if (!IsLiveRecord(&r)) InsertTailList(&ImageRecordList, &r.RecordLink);
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status =
      InstallProtocolInterface(&handle, Guid(LoadedImageGuid), EFI_NATIVE_INTERFACE, &r.Info);
  if (EFI_ERROR(status)) return status;
  r.Handle = handle;
  OwnImageHandle = handle;
  RunningImage = &r;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                            VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle) {
  if (DevicePath != nullptr && !IsAcceptedFilePath(DevicePath)) return EFI_INVALID_PARAMETER;
  if (BootPolicy) {
    RecordBootEvent(kBootEventOsLoaderLoadImageStart);
    BootPolicyLoadSeen = TRUE;
  }
  return LoadImageShared(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, 0, nullptr,
                         ImageHandle, nullptr, kLoadImageAttributes);
}

EFI_STATUS LoadImageShared(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                           VOID* SourceBuffer, UINT64 SourceSize, EFI_PHYSICAL_ADDRESS DstBuffer,
                           UINTN* NumberOfPages, EFI_HANDLE* ImageHandle, EFI_PHYSICAL_ADDRESS* EntryPoint,
                           UINT32 Attributes) {
  if (ImageHandle == nullptr || ParentImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  VOID* parent = nullptr;
  if (HandleProtocol(ParentImageHandle, Guid(LoadedImageGuid), &parent) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;

  FileSource source;
  EFI_STATUS status = ObtainImageFile(BootPolicy, &FilePath, SourceBuffer, SourceSize, &source);
  if (EFI_ERROR(status)) {
    source.Release();
    return status;
  }

  // An image rated a security violation is loaded but cannot be started.
  EFI_STATUS verdict = JudgeImageFile(BootPolicy, FilePath, source);
  if (verdict == EFI_ACCESS_DENIED) *ImageHandle = nullptr;
  if (EFI_ERROR(verdict) && verdict != EFI_SECURITY_VIOLATION) {
    source.Release();
    return verdict;
  }

  LoadedImageRecord* record = nullptr;
  status = BuildImage(ParentImageHandle, FilePath, source, DstBuffer, NumberOfPages, EntryPoint, Attributes,
                      &source.File, &record);
  source.Release();
  if (EFI_ERROR(status)) {
    if (record != nullptr) FreeImageRecord(record, DstBuffer == 0 ? TRUE : FALSE);
    return status;
  }
  if (verdict == EFI_SECURITY_VIOLATION) status = verdict;
  record->LoadStatus = status;
  record->Busy = 0;
  *ImageHandle = record->Handle;
  return status;
}

EFI_STATUS TrustLoadedImage(EFI_HANDLE ImageHandle) {
  LoadedImageRecord* const record = RecordFromHandle(ImageHandle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  if (record->LoadStatus == EFI_SECURITY_VIOLATION) record->LoadStatus = EFI_SUCCESS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData) {
  LoadedImageRecord* const record = RecordFromHandle(ImageHandle);
  if (record == nullptr || record->Started != 0) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(record->LoadStatus)) return record->LoadStatus;
  // An IA32 image can be loaded but not started.
  if (record->MachineType != IMAGE_FILE_MACHINE_AMD64 && record->MachineType != IMAGE_FILE_MACHINE_EBC) {
    return EFI_UNSUPPORTED;
  }
  // The loader leaves no entry point when the image's lies outside it.
  if (record->Entry == nullptr) return EFI_LOAD_ERROR;

  // The start is under way from here to the end: holding its jump buffer
  // marks the record as running, which UnloadImage refuses, so that nothing
  // StartImage lets run (the notifications of an allocation or of a level
  // restored, the variable service the boot stamps read, the drivers the
  // connects call) can free it. The allocation itself may run
  // notifications: the record is proven again once it is back.
  VOID* jump_buffer = nullptr;
  if (AllocatePool(EfiBootServicesData, kJumpBufferSize, &jump_buffer) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  if (RecordFromHandle(ImageHandle) != record || record->Started != 0 || record->JumpBufferRaw != nullptr) {
    (void)FreePool(jump_buffer);
    return EFI_INVALID_PARAMETER;
  }
  record->JumpBufferRaw = jump_buffer;
  record->ResumeContext = AddressToPointer<JumpContext>(AlignUp(PointerToAddress(jump_buffer), 8));

  if (BootPolicyLoadSeen) {
    RecordBootEvent(kBootEventOsLoaderStartImageStart);
    BootPolicyLoadSeen = FALSE;
    EFI_LOADED_IMAGE_PROTOCOL& info = record->Info;
    UINT32 options = 0;
    if (info.LoadOptionsSize == sizeof(options) && info.LoadOptions != nullptr) {
      CopyMem(&options, info.LoadOptions, sizeof(options));  // the options need not be aligned
      if (options == kEmptyBootOptionMarker) {
        info.LoadOptionsSize = 0;
        info.LoadOptions = nullptr;
      }
    }
  }

  record->SavedTpl = CurrentTpl();
  LoadedImageRecord* const previous = RunningImage;
  const UINT64 key = HandleKeyCounter;
  RunningImage = record;

  if (SaveJumpContext(record->ResumeContext) == 0) {
    record->Started = 1;
    EFI_HANDLE handle = ImageHandle;
    (void)ReportProgressWithHandle(EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN, &DXE_SERVICES_TABLE_GUID,
                                   &EFI_STATUS_CODE_SPECIFIC_DATA_GUID, &handle);
    record->ExitStatus = record->Entry(ImageHandle, record->Info.SystemTable);
    // An entry point that returns is taken as Exit with its status.
    (void)Exit(ImageHandle, record->ExitStatus, 0, nullptr);
  }

  // Back from the image, by Exit; the record is still held as running.
  RestoreTPL(record->SavedTpl);
  RunningImage = previous;
  ConnectHandlesNewerThan(key);

  if (ExitDataSize != nullptr && ExitData != nullptr) {
    *ExitDataSize = record->ExitDataSize;
    *ExitData = static_cast<CHAR16*>(record->ExitData);
  } else if (record->ExitData != nullptr) {
    (void)FreePool(record->ExitData);
  }
  record->ExitData = nullptr;
  record->ExitDataSize = 0;

  // The last touches of the record, with nothing run in between; its jump
  // buffer is freed once the record may go.
  const EFI_STATUS status = record->ExitStatus;
  VOID* const held = record->JumpBufferRaw;
  record->JumpBufferRaw = nullptr;
  record->ResumeContext = nullptr;
  if (EFI_ERROR(status) || record->ImageKind == IMAGE_SUBSYSTEM_EFI_APPLICATION) FreeImageRecord(record, TRUE);
  (void)FreePool(held);
  return status;
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData) {
  // Raised, never lowered: Exit may be called from a notification above TPL_NOTIFY.
  const EFI_TPL old = RaiseTPL(Max<EFI_TPL>(CurrentTpl(), TPL_NOTIFY));
  LoadedImageRecord* const record = RecordFromHandle(ImageHandle);
  if (record == nullptr) {
    RestoreTPL(old);
    return EFI_INVALID_PARAMETER;
  }
  if (record->Started == 0) {
    FreeImageRecord(record, TRUE);
    RestoreTPL(old);
    return EFI_SUCCESS;
  }
  // Only the innermost running image may exit; the core has no start
  // context to return to.
  if (record != RunningImage || record->ResumeContext == nullptr) {
    RestoreTPL(old);
    return EFI_INVALID_PARAMETER;
  }
  record->ExitStatus = ExitStatus;
  if (ExitData != nullptr) {
    VOID* copy = nullptr;
    if (AllocatePool(EfiBootServicesData, ExitDataSize, &copy) != EFI_SUCCESS) {
      RestoreTPL(old);
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(copy, ExitData, ExitDataSize);
    if (record->ExitData != nullptr) (void)FreePool(record->ExitData);
    record->ExitData = copy;
    record->ExitDataSize = ExitDataSize;
  }
  RestoreTPL(old);
  ResumeJumpContext(record->ResumeContext, ~UINTN{0});
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  LoadedImageRecord* const record = RecordFromHandle(ImageHandle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  // A running image is still executing the code these pages hold.
  if (record->JumpBufferRaw != nullptr) return EFI_ACCESS_DENIED;
  EFI_STATUS status = EFI_SUCCESS;
  if (record->Started != 0) {
    if (record->Info.Unload == nullptr || record == &CoreImageRecord) return EFI_UNSUPPORTED;
    // The image's own Unload may call back into image services: meanwhile
    // the record is refused to them.
    record->Busy = 1;
    status = record->Info.Unload(ImageHandle);
    record->Busy = 0;
  }
  if (!EFI_ERROR(status)) FreeImageRecord(record, TRUE);
  return status;
}

VOID FreeImageRecord(LoadedImageRecord* Record, BOOLEAN FreePages) {
  // The core's own record is static data and lives as long as the core.
  if (Record == &CoreImageRecord) return;
  // Refused by every service from now on.
  Record->Tag = 0;
  RemoveEntryList(&Record->RecordLink);
  MarkUnlinked(&Record->RecordLink);

  if (Record->EbcInterface != nullptr) (void)Record->EbcInterface->UnloadImage(Record->EbcInterface, Record->Handle);

  // What is still installed must not be freed: a protocol that could not be
  // removed keeps its interface, and the record keeps the loaded image's.
  bool path_removed = true;
  bool info_removed = true;
  if (Record->Handle != nullptr) {
    CloseOpensOf(Record->Handle);
    RemoveDebugImageInfo(Record->Handle);
    // The loaded image goes last: the handle vanishes with its last protocol.
    const EFI_STATUS path_status =
        UninstallProtocolInterface(Record->Handle, Guid(LoadedImageDevicePathGuid), Record->ImageDevicePath);
    path_removed = path_status == EFI_SUCCESS || path_status == EFI_NOT_FOUND;
    if (Record->Context.HiiPackages != nullptr) {
      (void)UninstallProtocolInterface(Record->Handle, Guid(HiiPackageListGuid), Record->Context.HiiPackages);
    }
    const EFI_STATUS info_status = UninstallProtocolInterface(Record->Handle, Guid(LoadedImageGuid), &Record->Info);
    info_removed = info_status == EFI_SUCCESS || info_status == EFI_NOT_FOUND;
  }

  if (EFI_RUNTIME_IMAGE_ENTRY* entry = Record->RuntimeEntry; entry != nullptr) {
    if (IsLinked(&entry->Link)) {
      RemoveEntryList(&entry->Link);
      MarkUnlinked(&entry->Link);
      if (RemoveImageLayoutRecordHook != nullptr) RemoveImageLayoutRecordHook(entry);
    }
    (void)FreePool(entry);
    Record->RuntimeEntry = nullptr;
  }
  if (Record->PagesBase != 0 && FreePages) (void)::FreePages(Record->PagesBase, Record->PageCount);
  Record->PagesBase = 0;
  // The fix-up log goes with the runtime entry that pointed at it.
  if (Record->Context.FixupLog != nullptr) (void)FreePool(Record->Context.FixupLog);
  Record->Context.FixupLog = nullptr;
  if (Record->Info.FilePath != nullptr && info_removed) (void)FreePool(Record->Info.FilePath);
  if (Record->ImageDevicePath != nullptr && path_removed) (void)FreePool(Record->ImageDevicePath);
  if (info_removed) (void)FreePool(Record);
}

namespace {

EFI_STATUS EFIAPI LoadPeImage(EFI_LOAD_PE_IMAGE_PROTOCOL*, EFI_HANDLE ParentImageHandle,
                              EFI_DEVICE_PATH_PROTOCOL* FilePath, VOID* SrcBuffer, UINTN SrcSize,
                              EFI_PHYSICAL_ADDRESS DstBuffer, UINTN* NumberOfPages, EFI_HANDLE* ImageHandle,
                              EFI_PHYSICAL_ADDRESS* EntryPoint, UINT32 Attribute) {
  return LoadImageShared(TRUE, ParentImageHandle, FilePath, SrcBuffer, SrcSize, DstBuffer, NumberOfPages,
                         ImageHandle, EntryPoint, Attribute);
}

EFI_STATUS EFIAPI UnloadPeImage(EFI_LOAD_PE_IMAGE_PROTOCOL*, EFI_HANDLE ImageHandle) {
  return UnloadImage(ImageHandle);
}

}  // namespace
