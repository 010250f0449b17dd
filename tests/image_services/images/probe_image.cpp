// The probe image: an image whose behaviour a test chooses through the
// ProbeControl record it installs. Its calls go through pointers held in
// initialised data, so it only works once its relocations are applied.
#include "efi/protocol/loaded_image.h"
#include "efi/tables.h"
#include "probe_control.h"

namespace {

EFI_SYSTEM_TABLE* g_system = nullptr;
ProbeControl* g_control = nullptr;

EFI_STATUS EFIAPI ProbeUnload(EFI_HANDLE) {
  g_control->UnloadCalls++;
  return g_control->UnloadStatus;
}

// Stored pointers: each is a base relocation of the image.
EFI_STATUS(EFIAPI* volatile g_unload)(EFI_HANDLE) = ProbeUnload;
const EFI_GUID* volatile g_loaded_image_guid = &EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID* volatile g_control_guid = &kProbeControlGuid;

// Each level keeps a frame of its own, so that Exit leaves a real stack.
[[gnu::noinline]] EFI_STATUS Descend(EFI_HANDLE image, UINT32 depth) {
  volatile UINT64 frame[4] = {depth, depth + 1, depth + 2, depth + 3};
  if (depth == 0) {
    g_control->DeepestDepth = g_control->Depth;
    g_control->ExitResult = g_system->BootServices->Exit(image, g_control->ExitStatus, g_control->ExitDataSize,
                                                         g_control->ExitData);
    return g_control->ExitResult;
  }
  const EFI_STATUS status = Descend(image, depth - 1);
  return status + (frame[0] - depth);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  g_system = SystemTable;
  VOID* control = nullptr;
  if (SystemTable->BootServices->LocateProtocol(const_cast<EFI_GUID*>(g_control_guid), nullptr, &control) !=
      EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  g_control = static_cast<ProbeControl*>(control);
  g_control->Entries++;
  g_control->LastImageHandle = ImageHandle;
  g_control->LastSystemTable = SystemTable;
  if (g_control->SetUnload) {
    VOID* loaded = nullptr;
    if (SystemTable->BootServices->HandleProtocol(ImageHandle, const_cast<EFI_GUID*>(g_loaded_image_guid),
                                                  &loaded) != EFI_SUCCESS) {
      return EFI_LOAD_ERROR;
    }
    static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(loaded)->Unload = g_unload;
  }
  switch (g_control->Action) {
    case kProbeExit:
      return Descend(ImageHandle, g_control->Depth);
    case kProbeCallback:
      return g_control->Callback(ImageHandle, SystemTable, g_control);
    default:
      return g_control->ReturnStatus;
  }
}
