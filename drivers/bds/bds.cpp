// The sample boot-device selection: what the core hands the machine to once
// every driver ran. In order:
//
//   1. names the firmware in the system table, then loads and starts the
//      boot files that are drivers (dxehost --driver);
//   2. connects every controller, then makes the first console with both
//      text output and input the system table's ConOut, StdErr and ConIn;
//   3. prints the memory map;
//   4. signals the ready-to-boot group (the core publishes the memory
//      attributes table then), and loads and starts the boot files that are
//      applications (dxehost --app) with their load options or, when there
//      are none, the active Boot#### options in BootOrder's order
//      (boot_options.h; the platform's own when the variables hold none) or,
//      when there are none either, every application file of every firmware
//      volume, each under a five-minute watchdog, and reports how each
//      ended; an initial RAM disk among the boot files (--initrd) is offered
//      to them the way Linux looks for it (linux_initrd.h);
//   5. leaves a variable for after the exit, takes a fresh memory map and
//      calls ExitBootServices with its key (once more with a new key if the
//      map changed in between);
//   6. from then on uses only runtime services (GetTime, GetVariable and
//      ResetSystem, which ends the run) and writes through its own back-end,
//      since the consoles belong to boot services.
#include "drivers/bds/bds_backend.h"
#include "drivers/bds/boot_options.h"
#include "drivers/bds/linux_initrd.h"
#include "drivers/lib/driver.h"
#include "drivers/lib/print.h"
#include "efi/event_groups.h"
#include "efi/protocol/arch.h"
#include "drivers/lib/text.h"
#include "efi/protocol/firmware_volume2.h"
#include "efi/protocol/loaded_image.h"
#include "efi/protocol/status_code.h"
#include "efi/protocol/simple_text.h"
#include "efi/variable.h"

VOID FreeBootFile(BootFile* file) {
  if (file->Bytes != nullptr) BootServices->FreePool(file->Bytes);
  if (file->Name != nullptr) BootServices->FreePool(file->Name);
  if (file->Options != nullptr) BootServices->FreePool(file->Options);
  *file = BootFile{};
}

namespace {

inline constexpr EFI_GUID kSampleVendor = MakeGuid("1A9B3B95-C862-41B4-BC0B-9399F44A2BDA");
constinit CHAR16 g_variable_name[] = u"SampleBoot";
constinit CHAR8 g_variable_value[] = "left before ExitBootServices";
constinit CHAR16 g_reset_reason[] = u"sample boot complete";
constinit CHAR16 g_firmware_vendor[] = u"DXE core sample platform";
inline constexpr UINT32 kFirmwareRevision = 0x00010000;
inline constexpr UINTN kApplicationWatchdogSeconds = 5 * 60;

// --- Before ExitBootServices --------------------------------------------------

VOID ConnectAllControllers() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) return;
  for (UINTN i = 0; i < count; i++) BootServices->ConnectController(handles[i], nullptr, nullptr, TRUE);
  BootServices->FreePool(handles);
}

VOID ConnectConsoles() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(
          ByProtocol, const_cast<EFI_GUID*>(&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID), nullptr, &count, &handles))) {
    return;
  }
  for (UINTN i = 0; i < count; i++) {
    VOID* out = nullptr;
    VOID* in = nullptr;
    BootServices->HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID), &out);
    BootServices->HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID), &in);
    if (out == nullptr || in == nullptr) continue;
    SystemTable->ConsoleOutHandle = handles[i];
    SystemTable->ConOut = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(out);
    SystemTable->StandardErrorHandle = handles[i];
    SystemTable->StdErr = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(out);
    SystemTable->ConsoleInHandle = handles[i];
    SystemTable->ConIn = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL*>(in);
    UpdateTableCrc(&SystemTable->Hdr);
    break;
  }
  BootServices->FreePool(handles);
}

const CHAR8* MemoryTypeName(UINT32 type) {
  static const CHAR8* const kNames[] = {
      "Reserved",    "LoaderCode",  "LoaderData",    "BootCode", "BootData",
      "RuntimeCode", "RuntimeData", "Conventional",  "Unusable", "ACPIReclaim",
      "ACPINVS",     "MMIO",        "MMIOPortSpace", "PalCode",  "Persistent",
  };
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "Other";
}

// A copy of the current memory map in pool of `*capacity` bytes, with room
// to spare; its size in *size and its key in *key.
EFI_STATUS ReadMemoryMap(UINT8** map, UINTN* capacity, UINTN* size, UINTN* descriptor_size, UINTN* key) {
  UINT32 version = 0;
  *size = 0;
  EFI_STATUS status = BootServices->GetMemoryMap(size, nullptr, key, descriptor_size, &version);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  // The pool block for the map may itself add descriptors.
  *capacity = *size + 8 * *descriptor_size;
  *size = *capacity;
  status = BootServices->AllocatePool(EfiBootServicesData, *capacity, reinterpret_cast<VOID**>(map));
  if (EFI_ERROR(status)) return status;
  status =
      BootServices->GetMemoryMap(size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(*map), key, descriptor_size, &version);
  if (EFI_ERROR(status)) BootServices->FreePool(*map);
  return status;
}

VOID PrintMemoryMap() {
  UINT8* map = nullptr;
  UINTN capacity = 0, size = 0, descriptor_size = 0, key = 0;
  if (EFI_ERROR(ReadMemoryMap(&map, &capacity, &size, &descriptor_size, &key)) || descriptor_size == 0) {
    Print("bds: the memory map could not be read\n");
    return;
  }
  Print("bds: memory map, %d descriptors:\n", INT32(size / descriptor_size));
  UINT64 free_pages = 0;
  for (UINTN offset = 0; offset + descriptor_size <= size; offset += descriptor_size) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map + offset);
    Print("  %-12a %016lx-%016lx %8ld pages  attributes %016lx\n", MemoryTypeName(d->Type), d->PhysicalStart,
          d->PhysicalStart + d->NumberOfPages * 4096 - 1, d->NumberOfPages, d->Attribute);
    if (d->Type == EfiConventionalMemory) free_pages += d->NumberOfPages;
  }
  Print("bds: %ld KiB free\n", free_pages * 4);
  BootServices->FreePool(map);
}

// A copy of the volume's device path with the file's node appended.
EFI_DEVICE_PATH_PROTOCOL* FilePath(EFI_HANDLE volume, const EFI_GUID& file) {
  VOID* volume_path = nullptr;
  if (EFI_ERROR(
          BootServices->HandleProtocol(volume, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &volume_path))) {
    return nullptr;
  }
  // The volume's path up to its end node, bounded so a broken path cannot run on.
  const auto* start = static_cast<const UINT8*>(volume_path);
  UINTN length = 0;
  for (;;) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(start + length);
    if (IsDevicePathEnd(node)) break;
    const UINT16 node_length = DevicePathNodeLength(node);
    if (node_length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length + node_length > 0x10000) return nullptr;
    length += node_length;
  }
  constexpr UINTN kFileNode = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID);
  auto* path = static_cast<UINT8*>(AllocateZeroPool(EfiBootServicesData, length + kFileNode + 4));
  if (path == nullptr) return nullptr;
  BootServices->CopyMem(path, const_cast<UINT8*>(start), length);
  auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path + length);
  node->Type = MEDIA_DEVICE_PATH;
  node->SubType = MEDIA_PIWG_FW_FILE_DP;
  SetDevicePathNodeLength(node, kFileNode);
  BootServices->CopyMem(node + 1, const_cast<EFI_GUID*>(&file), sizeof(EFI_GUID));
  auto* end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path + length + kFileNode);
  end->Type = END_DEVICE_PATH_TYPE;
  end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(end, 4);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
}

// --- Loads, reported ----------------------------------------------------------------

inline constexpr EFI_STATUS_CODE_VALUE kBdsDriverClass = 0x03050000;  // EFI_SOFTWARE_DXE_BS_DRIVER
inline constexpr EFI_STATUS_CODE_VALUE kLoad = 0x0001;               // EFI_SW_PC_LOAD
inline constexpr EFI_STATUS_CODE_VALUE kLoadError = 0x0001;          // EFI_SW_EC_LOAD_ERROR
inline constexpr EFI_GUID kBdsFileGuid = MakeGuid("86191370-EE79-49A7-92BB-99284C92141D");

// The extended data: the header, then the handle right behind it.
struct ImageHandleData {
  EFI_STATUS_CODE_DATA Header;
  UINT8 Handle[sizeof(EFI_HANDLE)];
};
static_assert(offsetof(ImageHandleData, Handle) == sizeof(EFI_STATUS_CODE_DATA));

// Reports a load the BDS made (the image handle as data) or one that
// failed, as the core reports the starts, so that a status-code listener
// sees every image from its load to its end.
VOID ReportLoad(EFI_STATUS status, EFI_HANDLE image) {
  EFI_STATUS_CODE_PROTOCOL* codes = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID), nullptr,
                                             reinterpret_cast<VOID**>(&codes)))) {
    return;
  }
  if (EFI_ERROR(status)) {
    codes->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kBdsDriverClass | kLoadError, 0, &kBdsFileGuid, nullptr);
    return;
  }
  ImageHandleData data = {{sizeof(EFI_STATUS_CODE_DATA), sizeof(EFI_HANDLE), EFI_STATUS_CODE_SPECIFIC_DATA_GUID}, {}};
  BootServices->CopyMem(data.Handle, &image, sizeof(image));
  codes->ReportStatusCode(EFI_PROGRESS_CODE, kBdsDriverClass | kLoad, 0, &kBdsFileGuid, &data.Header);
}

// Formats and writes through the back-end: what there is before the
// consoles are connected and after ExitBootServices.
EFI_STATUS SayList(const CHAR8* format, va_list arguments) {
  CHAR8 text[256];
  const UINTN length = FormatAsciiList(text, sizeof(text), format, arguments);
  return BdsBackEndWrite(text, length);
}
VOID Say(const CHAR8* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  SayList(format, arguments);
  va_end(arguments);
}
EFI_STATUS SayStatus(const CHAR8* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const EFI_STATUS status = SayList(format, arguments);
  va_end(arguments);
  return status;
}

// Starts a loaded application under the watchdog and reports how it ended:
// its exit status and, when it left any, its exit data.
VOID StartApplication(EFI_HANDLE image) {
  UINTN exit_size = 0;
  CHAR16* exit_data = nullptr;
  // A boot manager gives what it starts five minutes, and takes the watchdog back after.
  BootServices->SetWatchdogTimer(kApplicationWatchdogSeconds, 0, 0, nullptr);
  const EFI_STATUS status = BootServices->StartImage(image, &exit_size, &exit_data);
  BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  Print("bds:   StartImage: %r\n", status);
  if (exit_data != nullptr) {
    if (exit_size >= 2 && exit_data[exit_size / 2 - 1] == 0) {
      Print("bds:   exit data: %s\n", exit_data);
    } else {
      Print("bds:   exit data: %ld bytes that are not a text\n", UINT64(exit_size));
    }
    BootServices->FreePool(exit_data);
  }
}

VOID RunApplication(EFI_HANDLE volume, EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& file) {
  // The file's name, from its user-interface section, for the messages.
  CHAR16* name = nullptr;
  UINTN name_size = 0;
  UINT32 authentication = 0;
  fv->ReadSection(fv, &file, EFI_SECTION_USER_INTERFACE, 0, reinterpret_cast<VOID**>(&name), &name_size,
                  &authentication);
  if (name != nullptr && (name_size < 2 || name[name_size / 2 - 1] != 0)) {
    BootServices->FreePool(name);
    name = nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL* path = FilePath(volume, file);
  EFI_HANDLE image = nullptr;
  EFI_STATUS status =
      path == nullptr ? EFI_OUT_OF_RESOURCES : LoadImageToStart(FALSE, path, nullptr, 0, &image);
  ReportLoad(status, image);
  if (name != nullptr) {
    Print("bds: application %s (%g)\n", name, &file);
  } else {
    Print("bds: application %g\n", &file);
  }
  if (EFI_ERROR(status)) {
    Print("bds:   LoadImage: %r\n", status);
  } else {
    StartApplication(image);
  }
  if (path != nullptr) BootServices->FreePool(path);
  if (name != nullptr) BootServices->FreePool(name);
}

// Loads boot file `index` from its bytes. The image's file path is a media
// file-path node with the file's name, so that it knows what it was loaded
// as; no device serves it.
EFI_STATUS LoadBootFile(const BootFile& file, EFI_HANDLE* image) {
  const UINTN name_size = (Ucs2Length(file.Name, 0x7FFF) + 1) * sizeof(CHAR16);
  const UINTN node_size = sizeof(EFI_DEVICE_PATH_PROTOCOL) + name_size;
  auto* path = static_cast<UINT8*>(AllocateZeroPool(EfiBootServicesData, node_size + 4));
  if (path == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  node->Type = MEDIA_DEVICE_PATH;
  node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(node, node_size);
  BootServices->CopyMem(node + 1, file.Name, name_size);
  auto* end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path + node_size);
  end->Type = END_DEVICE_PATH_TYPE;
  end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(end, 4);
  const EFI_STATUS status =
      LoadImageToStart(FALSE, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path), file.Bytes, file.Size, image);
  BootServices->FreePool(path);
  ReportLoad(status, *image);
  return status;
}

// Loads and starts every boot file of `kind`. An application gets the file's
// load options, which stay in place until it has ended (or for good, when
// the file was a driver that stays loaded). Drivers run before
// the consoles are connected, so their lines go through the back-end.
// Returns how many files there were.
UINTN RunBootFiles(BootFileKind kind) {
  EFI_STATUS (*say)(const CHAR8*, ...) = kind == BootFileKind::Driver ? SayStatus : Print;
  UINTN count = 0;
  for (UINT32 index = 0;; index++) {
    BootFileKind found = BootFileKind::Driver;
    if (BdsBackEndBootFileKind(index, &found) == EFI_NOT_FOUND) break;
    if (found != kind) continue;
    count++;
    BootFile file{};
    EFI_STATUS status = BdsBackEndReadBootFile(index, &file);
    const CHAR8* what = kind == BootFileKind::Driver ? "driver" : "application";
    if (EFI_ERROR(status)) {
      say("bds: %a %d could not be read: %r\n", what, INT32(index), status);
      continue;
    }
    say("bds: %a %s\n", what, file.Name);
    EFI_HANDLE image = nullptr;
    status = LoadBootFile(file, &image);
    if (EFI_ERROR(status)) {
      say("bds:   LoadImage: %r\n", status);
    } else if (kind == BootFileKind::Driver) {
      say("bds:   StartImage: %r\n", BootServices->StartImage(image, nullptr, nullptr));
    } else {
      EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
      if (file.Options != nullptr &&
          !EFI_ERROR(BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                                  reinterpret_cast<VOID**>(&loaded)))) {
        loaded->LoadOptions = file.Options;
        loaded->LoadOptionsSize = file.OptionsSize;
      }
      StartApplication(image);
      if (loaded != nullptr && ImageStaysLoaded(image)) file.Options = nullptr;  // the image's now
    }
    FreeBootFile(&file);
  }
  return count;
}

// --- The initial RAM disk -------------------------------------------------------------
//
// An initial RAM disk among the boot files is offered to the applications
// through linux_initrd.h; its bytes come from the back-end as they are asked for.

EFI_STATUS ReadInitialRamDisk(VOID* context, UINT64 offset, UINTN length, VOID* buffer) {
  return BdsBackEndReadBootFileAt(UINT32(reinterpret_cast<UINTN>(context)), offset, length, buffer);
}

// Offers the first boot file that is an initial RAM disk, when there is one.
VOID OfferInitialRamDisk() {
  for (UINT32 index = 0;; index++) {
    BootFileKind kind = BootFileKind::Driver;
    if (BdsBackEndBootFileKind(index, &kind) == EFI_NOT_FOUND) return;
    if (kind != BootFileKind::InitialRamDisk) continue;
    UINT64 size = 0;
    EFI_STATUS status = BdsBackEndBootFileSize(index, &size);
    // An empty RAM disk is none: a caller asking for its size would get 0.
    if (!EFI_ERROR(status) && (size == 0 || size != UINTN(size))) status = EFI_BAD_BUFFER_SIZE;
    if (!EFI_ERROR(status)) {
      status = PublishLinuxInitrd(size, ReadInitialRamDisk, reinterpret_cast<VOID*>(UINTN(index)));
    }
    if (EFI_ERROR(status)) {
      Print("bds: the initial RAM disk could not be offered: %r\n", status);
    } else {
      Print("bds: initial RAM disk of %ld bytes offered\n", size);
    }
    return;
  }
}

VOID RunApplications() {
  UINTN count = 0;
  EFI_HANDLE* volumes = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                                 nullptr, &count, &volumes))) {
    Print("bds: no firmware volume to take applications from\n");
    return;
  }
  for (UINTN v = 0; v < count; v++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
    if (EFI_ERROR(BootServices->HandleProtocol(volumes[v], const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                               reinterpret_cast<VOID**>(&fv)))) {
      continue;
    }
    VOID* key = AllocateZeroPool(EfiBootServicesData, fv->KeySize != 0 ? fv->KeySize : 1);
    if (key == nullptr) break;
    for (;;) {
      EFI_FV_FILETYPE type = EFI_FV_FILETYPE_APPLICATION;
      EFI_GUID file{};
      EFI_FV_FILE_ATTRIBUTES attributes = 0;
      UINTN size = 0;
      if (EFI_ERROR(fv->GetNextFile(fv, key, &type, &file, &attributes, &size))) break;
      RunApplication(volumes[v], fv, file);
    }
    BootServices->FreePool(key);
  }
  BootServices->FreePool(volumes);
}

// --- The exit and after it ---------------------------------------------------------

// ExitBootServices with the key of a map taken just before; a map that
// changed in between (an exit notification may allocate) gets one retry.
EFI_STATUS ExitBootServicesWithFreshKey(UINT32* attempts) {
  UINT8* map = nullptr;
  UINTN capacity = 0, size = 0, descriptor_size = 0, key = 0;
  EFI_STATUS status = ReadMemoryMap(&map, &capacity, &size, &descriptor_size, &key);
  if (EFI_ERROR(status)) return status;
  *attempts = 1;
  status = BootServices->ExitBootServices(ImageHandle, key);
  if (status == EFI_INVALID_PARAMETER) {
    // Only GetMemoryMap may be called now: into the same buffer, no allocation.
    UINT32 version = 0;
    size = capacity;
    if (!EFI_ERROR(BootServices->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map), &key,
                                              &descriptor_size, &version))) {
      *attempts = 2;
      status = BootServices->ExitBootServices(ImageHandle, key);
    }
  }
  // The map's pool went with boot services on success.
  if (EFI_ERROR(status)) BootServices->FreePool(map);
  return status;
}

[[noreturn]] VOID AfterExit(EFI_RUNTIME_SERVICES* rt) {
  EFI_TIME now{};
  const EFI_STATUS time_status = rt->GetTime(&now, nullptr);
  if (EFI_ERROR(time_status)) {
    Say("bds: GetTime after ExitBootServices: %r\n", time_status);
  } else {
    Say("bds: GetTime after ExitBootServices: %04d-%02d-%02d %02d:%02d:%02d\n", now.Year, now.Month, now.Day, now.Hour,
        now.Minute, now.Second);
  }
  CHAR8 value[64] = {};
  UINTN size = sizeof(value) - 1;
  UINT32 attributes = 0;
  const EFI_STATUS variable_status =
      rt->GetVariable(g_variable_name, const_cast<EFI_GUID*>(&kSampleVendor), &attributes, &size, value);
  if (EFI_ERROR(variable_status)) {
    Say("bds: GetVariable after ExitBootServices: %r\n", variable_status);
  } else {
    Say("bds: GetVariable after ExitBootServices: \"%a\"\n", value);
  }
  Say("bds: ResetSystem(EfiResetShutdown)\n");
  const EFI_STATUS reset_status =
      rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, sizeof(g_reset_reason), g_reset_reason);
  Say("bds: ResetSystem returned %r; turning the machine off\n", reset_status);
  BdsBackEndPowerOff(reset_status);
}

// Names the firmware in the system table, as the platform does before the
// boot loaders look (some choose their quirks by the vendor). The name lives
// in runtime memory, where the operating system still finds it.
VOID NameFirmware() {
  auto* vendor = static_cast<CHAR16*>(AllocateZeroPool(EfiRuntimeServicesData, sizeof(g_firmware_vendor)));
  if (vendor == nullptr) return;
  BootServices->CopyMem(vendor, g_firmware_vendor, sizeof(g_firmware_vendor));
  SystemTable->FirmwareVendor = vendor;
  SystemTable->FirmwareRevision = kFirmwareRevision;
  UpdateTableCrc(&SystemTable->Hdr);
}

VOID EFIAPI NothingToDo(EFI_EVENT, VOID*) {}

// What a boot manager does before it boots: tells the platform through the
// ready-to-boot group.
void SignalReadyToBoot() {
  EFI_EVENT event = nullptr;
  const EFI_STATUS status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NothingToDo, nullptr,
                                                         &EFI_EVENT_GROUP_READY_TO_BOOT, &event);
  if (EFI_ERROR(status)) {
    Print("bds: the ready-to-boot group could not be signalled: %r\n", status);
    return;
  }
  Print("bds: ready to boot\n");
  (void)BootServices->SignalEvent(event);
  (void)BootServices->CloseEvent(event);
}

VOID EFIAPI Entry(EFI_BDS_ARCH_PROTOCOL*) {
  NameFirmware();
  RunBootFiles(BootFileKind::Driver);
  ConnectAllControllers();
  ConnectConsoles();
  Print("bds: the sample boot-device selection\n");
  PrintMemoryMap();
  RegisterPlatformLoadOptions();
  OfferInitialRamDisk();
  SignalReadyToBoot();
  if (RunBootFiles(BootFileKind::Application) == 0 && BootLoadOptions(StartApplication) == 0) RunApplications();
  WithdrawLinuxInitrd();
  const EFI_STATUS set = RuntimeServices->SetVariable(
      g_variable_name, const_cast<EFI_GUID*>(&kSampleVendor),
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      sizeof(g_variable_value), g_variable_value);
  if (EFI_ERROR(set)) Print("bds: SetVariable: %r\n", set);
  Print("bds: ExitBootServices\n");
  EFI_RUNTIME_SERVICES* rt = RuntimeServices;
  UINT32 attempts = 0;
  const EFI_STATUS status = ExitBootServicesWithFreshKey(&attempts);
  if (EFI_ERROR(status)) {
    Print("bds: ExitBootServices: %r\n", status);
    BdsBackEndPowerOff(status);
  }
  Say("bds: ExitBootServices: %r (%a)\n", status, attempts == 1 ? "the first key was accepted" : "after a retry");
  AfterExit(rt);
}

constinit EFI_BDS_ARCH_PROTOCOL g_bds = {Entry};

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  const EFI_STATUS status = BdsBackEndInitialize();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  return InstallProtocol(&handle, EFI_BDS_ARCH_PROTOCOL_GUID, &g_bds);
}
