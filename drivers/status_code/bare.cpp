// Status codes on COM1, one line each: type, value, instance, the caller,
// and the image a code names when its data holds an image's handle (its
// user-interface name from the volume, or its file's name). Port writes
// only, so that the runtime driver keeps reporting after ExitBootServices
// and SetVirtualAddressMap; the names are looked up only while boot
// services run, at a level where pool can be had.
#include "diag/print.h"
#include "drivers/bare/serial.h"
#include "drivers/lib/driver.h"
#include "drivers/lib/runtime.h"
#include "drivers/status_code/status_code_backend.h"
#include "efi/device_path.h"
#include "efi/protocol/firmware_volume2.h"
#include "efi/protocol/loaded_image.h"
#include "efi/protocol/status_code.h"

namespace {

constexpr UINTN kHandleDataSize = sizeof(EFI_STATUS_CODE_DATA) + sizeof(EFI_HANDLE);

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  const auto* x = reinterpret_cast<const UINT8*>(&a);
  const auto* y = reinterpret_cast<const UINT8*>(&b);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// The firmware file a loaded image came from: the last node of its path
// that names one.
const EFI_GUID* ImageFileName(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const EFI_GUID* name = nullptr;
  for (UINTN nodes = 0; path != nullptr && nodes < 64; ++nodes) {
    const UINT16 length = UINT16(path->Length[0] | path->Length[1] << 8);
    if (path->Type == 0x7F || length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    if (path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_PIWG_FW_FILE_DP &&
        length >= sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID)) {
      name = reinterpret_cast<const EFI_GUID*>(path + 1);
    }
    path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(path) + length);
  }
  return name;
}

// " image <name>" for the image behind `handle`, or nothing.
void DescribeImage(EFI_HANDLE handle, CHAR8* out, UINTN capacity) {
  out[0] = 0;
  if (AtRuntime() || BootServices == nullptr || handle == nullptr) return;
  const EFI_TPL level = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(level);
  if (level > TPL_NOTIFY) return;
  VOID* interface = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(handle, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                             &interface))) {
    return;
  }
  const auto* image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  const EFI_GUID* file = ImageFileName(image->FilePath);
  if (file == nullptr) return;
  VOID* fv = nullptr;
  VOID* ui = nullptr;
  UINTN ui_size = 0;
  UINT32 authentication = 0;
  if (!EFI_ERROR(BootServices->HandleProtocol(image->DeviceHandle,
                                              const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), &fv)) &&
      !EFI_ERROR(static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(fv)->ReadSection(
          static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(fv), file, EFI_SECTION_USER_INTERFACE, 0, &ui, &ui_size,
          &authentication))) {
    CHAR8 name[64];
    UINTN n = 0;
    const auto* text = static_cast<const CHAR16*>(ui);
    for (UINTN i = 0; i < ui_size / 2 && text[i] != 0 && n + 1 < sizeof(name); ++i) {
      name[n++] = text[i] < 0x80 ? CHAR8(text[i]) : '?';
    }
    name[n] = 0;
    BootServices->FreePool(ui);
    FormatTextVariadic(out, capacity, 0, " image %a", name);
    return;
  }
  FormatTextVariadic(out, capacity, 0, " image %g", file);
}

}  // namespace

EFI_STATUS StatusCodeBackEndInitialize() { return EFI_SUCCESS; }

EFI_STATUS StatusCodeBackEndReport(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* caller, const VOID* data,
                                   UINTN size) {
  CHAR8 image[96];
  image[0] = 0;
  if (data != nullptr && size >= kHandleDataSize) {
    const auto* header = static_cast<const EFI_STATUS_CODE_DATA*>(data);
    if (header->HeaderSize == sizeof(EFI_STATUS_CODE_DATA) && header->Size >= sizeof(EFI_HANDLE) &&
        SameGuid(header->Type, EFI_STATUS_CODE_SPECIFIC_DATA_GUID)) {
      EFI_HANDLE handle = nullptr;
      const auto* bytes = static_cast<const UINT8*>(data) + sizeof(EFI_STATUS_CODE_DATA);
      for (UINTN i = 0; i < sizeof(handle); ++i) reinterpret_cast<UINT8*>(&handle)[i] = bytes[i];
      DescribeImage(handle, image, sizeof(image));
    }
  }
  CHAR8 line[224];
  line[0] = 0;
  if (caller != nullptr) {
    FormatTextVariadic(line, sizeof(line), 0, "status code %08x %08x instance %u from %g%a\n", UINT64(type),
                       UINT64(value), UINT64(instance), caller, image);
  } else {
    FormatTextVariadic(line, sizeof(line), 0, "status code %08x %08x instance %u%a\n", UINT64(type), UINT64(value),
                       UINT64(instance), image);
  }
  Com1WriteText(line);
  return EFI_SUCCESS;
}
