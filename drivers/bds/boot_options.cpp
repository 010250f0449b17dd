/*
 * Boots the machine's Boot#### options, with the global variables as the only state shared between
 * calls: RegisterPlatformLoadOptions has to run before BootLoadOptions for the platform's options
 * to be tried in the same boot. BootLoadOptions reads BootOrder, parses each record it can read
 * and hands the active ones to BootOption, which loads the image, attaches load options and
 * initrd, calls the caller's start and cleans up. A parsed option points into the variable's
 * bytes, so these stay allocated until BootOption returns. VolumeFilePath builds the form of path
 * that ReadVolumeFile takes apart: a volume's path and one file node.
 */
#include "drivers/bds/boot_options.h"

#include "drivers/bds/bds_backend.h"
#include "drivers/bds/linux_initrd.h"
#include "drivers/bds/load_option.h"
#include "drivers/lib/driver.h"
#include "drivers/lib/print.h"
#include "efi/protocol/firmware_volume2.h"
#include "efi/protocol/loaded_image.h"
#include "efi/variable.h"

namespace {

// Non-volatile, so that a later boot finds BootOrder and leaves the options as they are. UEFI
// accepts runtime access only together with boot-service access, hence both.
constexpr UINT32 kBootVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Most options a BootOrder may list: 0x10000 bytes of option numbers.
constexpr UINTN kMaximumBootOrderBytes = 0x10000;
constexpr UINTN kMaximumOptionBytes = 0x20000;

// Writes "Boot" and four uppercase hexadecimal digits, highest first: 0x001A is taken apart with
// shifts 12, 8, 4 and 0 into 0, 0, 1, A and gives Boot001A. Variable names are case-sensitive, so
// lowercase digits would name another variable. The nine elements hold eight characters and the
// NUL.
VOID BootVariableName(UINT16 number, CHAR16 (&name)[9]) {
  constexpr CHAR16 kHex[] = u"0123456789ABCDEF";
  name[0] = u'B';
  name[1] = u'o';
  name[2] = u'o';
  name[3] = u't';
  for (UINTN i = 0; i < 4; i++) name[4 + i] = kHex[(number >> (12 - 4 * i)) & 0xF];
  name[8] = 0;
}

// A global variable read into pool; null when absent, empty or larger than `limit`.
VOID* ReadGlobalVariable(CHAR16* name, UINTN limit, UINTN* size) {
  *size = 0;
  UINTN needed = 0;
  // Asking with size 0 makes an existing variable answer EFI_BUFFER_TOO_SMALL and put its size in
  // `needed`; with any other status there is nothing to read.
  EFI_STATUS status =
      RuntimeServices->GetVariable(name, const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), nullptr, &needed, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || needed == 0 || needed > limit) return nullptr;
  VOID* data = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, needed, &data))) return nullptr;
  status = RuntimeServices->GetVariable(name, const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), nullptr, &needed, data);
  if (EFI_ERROR(status)) {
    BootServices->FreePool(data);
    return nullptr;
  }
  *size = needed;
  return data;
}

EFI_STATUS WriteGlobalVariable(CHAR16* name, UINTN size, VOID* data) {
  return RuntimeServices->SetVariable(name, const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), kBootVariableAttributes, size,
                                      data);
}

// The bytes of the firmware-volume file that `path` names: its raw section,
// or for a file without sections (a raw file) the whole file, in pool.
EFI_STATUS ReadVolumeFile(const EFI_DEVICE_PATH_PROTOCOL* path, VOID** bytes, UINTN* size) {
  EFI_DEVICE_PATH_PROTOCOL* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  EFI_HANDLE volume = nullptr;
  // LocateDevicePath moves `rest` past the part of the path that the volume's handle matches. What
  // remains must be exactly one firmware-file node and then the end node, or the path names
  // something other than a file of a volume.
  EFI_STATUS status =
      BootServices->LocateDevicePath(const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), &rest, &volume);
  if (EFI_ERROR(status)) return status;
  if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_PIWG_FW_FILE_DP ||
      DevicePathNodeLength(rest) != sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) ||
      !IsDevicePathEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(rest) +
                                                                          DevicePathNodeLength(rest)))) {
    return EFI_NOT_FOUND;
  }
  EFI_GUID file;
  // The GUID follows the node's 4-byte header. It is copied out because a node may start at an
  // address that is not aligned for EFI_GUID.
  BootServices->CopyMem(&file, reinterpret_cast<UINT8*>(rest) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(file));
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
  status = BootServices->HandleProtocol(volume, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                        reinterpret_cast<VOID**>(&fv));
  if (EFI_ERROR(status)) return status;
  UINT32 authentication = 0;
  *bytes = nullptr;
  *size = 0;
  // With *bytes null the volume allocates the buffer from pool, and the caller frees it. Only
  // EFI_NOT_FOUND leads on to reading the whole file; success and other errors are returned as
  // they are.
  status = fv->ReadSection(fv, &file, EFI_SECTION_RAW, 0, bytes, size, &authentication);
  if (status != EFI_NOT_FOUND) return status;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  *bytes = nullptr;
  *size = 0;
  status = fv->ReadFile(fv, &file, bytes, size, &type, &attributes, &authentication);
  // A whole file counts only when its type is raw. The bytes of another type are freed here, so
  // the caller has nothing to release on EFI_NOT_FOUND.
  if (!EFI_ERROR(status) && type != EFI_FV_FILETYPE_RAW) {
    BootServices->FreePool(*bytes);
    *bytes = nullptr;
    return EFI_NOT_FOUND;
  }
  return status;
}

// The reader handed to PublishLinuxInitrd, with the pool buffer from ReadVolumeFile as context. It
// does no range check, so offset and length must lie inside that buffer.
EFI_STATUS ReadPoolBytes(VOID* context, UINT64 offset, UINTN length, VOID* buffer) {
  BootServices->CopyMem(buffer, static_cast<UINT8*>(context) + offset, length);
  return EFI_SUCCESS;
}

// One option: load, give it its load options and initrd, start, clean up.
VOID BootOption(UINT16 number, const LoadOptionView& option, VOID (*start)(EFI_HANDLE image)) {
  Print("bds: Boot%04x \"%s\"\n", UINT32(number), option.Description);
  // The option's bytes come from a variable: the image path is copied to
  // aligned pool before the core walks it.
  VOID* path = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, option.FilePathSize, &path))) return;
  BootServices->CopyMem(path, const_cast<EFI_DEVICE_PATH_PROTOCOL*>(option.FilePath), option.FilePathSize);
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = LoadImageToStart(TRUE, static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path), nullptr, 0, &image);
  BootServices->FreePool(path);
  if (EFI_ERROR(status)) {
    Print("bds:   LoadImage: %r\n", status);
    return;
  }
  // The load options in pool of their own: the variable's bytes go when
  // this option is done, but an image that stays loaded keeps its options.
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  VOID* options = nullptr;
  // LoadOptionsSize is a UINT32, hence the upper bound. If one of these conditions fails,
  // `options` stays null and the image is started without load options.
  if (option.OptionalDataSize != 0 && option.OptionalDataSize <= 0xFFFFFFFF &&
      !EFI_ERROR(BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                              reinterpret_cast<VOID**>(&loaded))) &&
      !EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, option.OptionalDataSize, &options))) {
    BootServices->CopyMem(options, const_cast<UINT8*>(option.OptionalData), option.OptionalDataSize);
    loaded->LoadOptions = options;
    loaded->LoadOptionsSize = UINT32(option.OptionalDataSize);
  }
  // The initrd a further path names, read whole before the kernel starts.
  const EFI_DEVICE_PATH_PROTOCOL* initrd_path = nullptr;
  UINTN initrd_path_size = 0;
  VOID* initrd = nullptr;
  if (FindVendorMediaPath(option, LINUX_EFI_INITRD_MEDIA_GUID, &initrd_path, &initrd_path_size)) {
    VOID* copy = nullptr;
    UINTN size = 0;
    status = BootServices->AllocatePool(EfiBootServicesData, initrd_path_size, &copy);
    if (!EFI_ERROR(status)) {
      BootServices->CopyMem(copy, const_cast<EFI_DEVICE_PATH_PROTOCOL*>(initrd_path), initrd_path_size);
      status = ReadVolumeFile(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy), &initrd, &size);
      BootServices->FreePool(copy);
    }
    // Failures to allocate, read or publish all end in the one branch below, which only reports
    // them: the image is still started, without an initrd.
    if (!EFI_ERROR(status)) status = PublishLinuxInitrd(size, ReadPoolBytes, initrd);
    if (EFI_ERROR(status)) {
      Print("bds:   initrd: %r\n", status);
      if (initrd != nullptr) BootServices->FreePool(initrd);
      // Null here keeps the clean-up after start from withdrawing an initrd that was not published
      // and from freeing the same bytes twice.
      initrd = nullptr;
    } else {
      Print("bds:   initrd of %ld bytes\n", UINT64(size));
    }
  }
  // BootCurrent lasts for this boot only: a volatile variable.
  UINT16 current = number;
  RuntimeServices->SetVariable(const_cast<CHAR16*>(u"BootCurrent"), const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE),
                               EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(current),
                               &current);
  start(image);
  if (options != nullptr && !ImageStaysLoaded(image)) BootServices->FreePool(options);
  // Bytes that a protocol still held open may read stay allocated.
  if (initrd != nullptr && WithdrawLinuxInitrd()) BootServices->FreePool(initrd);
}

}  // namespace

EFI_STATUS LoadImageToStart(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL* path, VOID* source, UINTN size,
                            EFI_HANDLE* image) {
  *image = nullptr;
  const EFI_STATUS status = BootServices->LoadImage(BootPolicy, ImageHandle, path, source, size, image);
  if (EFI_ERROR(status)) {
    // Loaded, but it may never start: nothing of it should stay.
    if (status == EFI_SECURITY_VIOLATION && *image != nullptr) BootServices->UnloadImage(*image);
    *image = nullptr;
  }
  return status;
}

// An image that has exited and been unloaded no longer has a loaded-image protocol on its handle,
// so the lookup fails. The interface it returns is not used.
bool ImageStaysLoaded(EFI_HANDLE image) {
  VOID* loaded = nullptr;
  return !EFI_ERROR(
      BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &loaded));
}

VOID RegisterPlatformLoadOptions() {
  UINTN size = 0;
  VOID* order = ReadGlobalVariable(const_cast<CHAR16*>(u"BootOrder"), kMaximumBootOrderBytes, &size);
  if (order != nullptr) {
    BootServices->FreePool(order);
    return;
  }
  UINT16 numbers[16];
  UINTN count = 0;
  // `index` walks the back-end's records and `count` numbers those written, so a failed record
  // leaves no gap: if record 1 fails, record 2 becomes Boot0001. The loop ends at EFI_NOT_FOUND or
  // when the 16 numbers are used up.
  for (UINT32 index = 0; count < sizeof(numbers) / sizeof(numbers[0]); index++) {
    VOID* option = nullptr;
    UINTN option_size = 0;
    const EFI_STATUS status = BdsBackEndPlatformLoadOption(index, &option, &option_size);
    if (status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(status)) {
      Print("bds: the platform's boot option %d: %r\n", INT32(index), status);
      continue;
    }
    CHAR16 name[9];
    BootVariableName(UINT16(count), name);
    if (!EFI_ERROR(WriteGlobalVariable(name, option_size, option))) {
      numbers[count] = UINT16(count);
      count++;
    }
    BootServices->FreePool(option);
  }
  // BootOrder goes last, when the options it lists are already stored. With none stored it is not
  // written, so a later boot tries again.
  if (count != 0) WriteGlobalVariable(const_cast<CHAR16*>(u"BootOrder"), count * sizeof(UINT16), numbers);
}

UINTN BootLoadOptions(VOID (*start)(EFI_HANDLE image)) {
  UINTN order_size = 0;
  auto* order =
      static_cast<UINT16*>(ReadGlobalVariable(const_cast<CHAR16*>(u"BootOrder"), kMaximumBootOrderBytes, &order_size));
  if (order == nullptr) return 0;
  UINTN tried = 0;
  // The order is read once, so an image that changes BootOrder while it runs does not alter this
  // pass. Division drops an odd last byte: 5 bytes give two entries. A number whose variable
  // cannot be read is passed over without a message.
  for (UINTN i = 0; i < order_size / sizeof(UINT16); i++) {
    CHAR16 name[9];
    BootVariableName(order[i], name);
    UINTN size = 0;
    VOID* bytes = ReadGlobalVariable(name, kMaximumOptionBytes, &size);
    if (bytes == nullptr) continue;
    LoadOptionView option{};
    if (!ParseLoadOption(bytes, size, &option)) {
      Print("bds: Boot%04x does not hold together; skipped\n", UINT32(order[i]));
    } else if ((option.Attributes & LOAD_OPTION_ACTIVE) != 0) {
      // Counted before loading, so an option whose image fails to load is also in the result;
      // inactive and malformed ones are not.
      tried++;
      BootOption(order[i], option, start);
    }
    BootServices->FreePool(bytes);
  }
  BootServices->FreePool(order);
  return tried;
}

EFI_DEVICE_PATH_PROTOCOL* VolumeFilePath(const EFI_GUID& file, CHAR16** name) {
  *name = nullptr;
  UINTN count = 0;
  EFI_HANDLE* volumes = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                                 nullptr, &count, &volumes))) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL* result = nullptr;
  // The first volume that yields a path ends the search; one that lacks the file or a usable
  // device path is passed over.
  for (UINTN v = 0; v < count && result == nullptr; v++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
    VOID* volume_path = nullptr;
    if (EFI_ERROR(BootServices->HandleProtocol(volumes[v], const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                               reinterpret_cast<VOID**>(&fv))) ||
        EFI_ERROR(BootServices->HandleProtocol(volumes[v], const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID),
                                               &volume_path))) {
      continue;
    }
    EFI_FV_FILETYPE type = 0;
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    UINT32 authentication = 0;
    UINTN size = 0;
    // Without a buffer, only a volume that holds the file answers with success.
    if (EFI_ERROR(fv->ReadFile(fv, &file, nullptr, &size, &type, &attributes, &authentication))) continue;
    const UINTN volume_size = DevicePathSizeWithin(volume_path, 0x10000);
    if (volume_size < sizeof(EFI_DEVICE_PATH_PROTOCOL)) continue;
    // The volume's own end node is left off, so that the file node takes its place. For a 24-byte
    // volume path the prefix is 20, and 20 + 20 + 4 = 44 bytes are allocated for prefix, file node
    // and new end node.
    const UINTN prefix = volume_size - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    auto* path = static_cast<UINT8*>(
        AllocateZeroPool(EfiBootServicesData, prefix + sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) + 4));
    if (path == nullptr) break;
    BootServices->CopyMem(path, volume_path, prefix);
    auto* node = reinterpret_cast<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(path + prefix);
    node->Header.Type = MEDIA_DEVICE_PATH;
    node->Header.SubType = MEDIA_PIWG_FW_FILE_DP;
    SetDevicePathNodeLength(&node->Header, sizeof(*node));
    BootServices->CopyMem(&node->FvFileName, const_cast<EFI_GUID*>(&file), sizeof(file));
    auto* end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path + prefix + sizeof(*node));
    end->Type = END_DEVICE_PATH_TYPE;
    end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    SetDevicePathNodeLength(end, 4);
    result = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
    UINTN name_size = 0;
    CHAR16* ui = nullptr;
    // The name is optional: when it cannot be read, the path is still returned and *name stays
    // null.
    if (!EFI_ERROR(fv->ReadSection(fv, &file, EFI_SECTION_USER_INTERFACE, 0, reinterpret_cast<VOID**>(&ui),
                                   &name_size, &authentication))) {
      // The text is handed out only if its last whole CHAR16 is NUL, so a caller can read it as a
      // string; for 10 bytes that is ui[4].
      if (name_size >= sizeof(CHAR16) && ui[name_size / sizeof(CHAR16) - 1] == 0) {
        *name = ui;
      } else {
        BootServices->FreePool(ui);
      }
    }
  }
  BootServices->FreePool(volumes);
  return result;
}
