// The sample BDS on the host: the runner's terminal, the files given to it
// with --driver and --app, and the runner's own end of the run.
#include "drivers/bds/bds_backend.h"
#include "drivers/host/host_client.h"
#include "drivers/lib/driver.h"

// ConsoleWrite and Reset are demanded here because BdsBackEndWrite and BdsBackEndPowerOff call
// them with no check of their own, so this must succeed before either is used. The boot file
// services are optional and are tested by HasBootFiles instead.
EFI_STATUS BdsBackEndInitialize() {
  const EFI_STATUS status = ConnectHostServices();
  if (EFI_ERROR(status)) return status;
  return Host().ConsoleWrite != nullptr && Host().Reset != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS BdsBackEndWrite(const CHAR8* text, UINTN length) { return Host().ConsoleWrite(text, length); }

VOID BdsBackEndPowerOff(EFI_STATUS status) {
  Host().Reset(2 /* shutdown */, status, 0, nullptr);
  // Control must not go back to the caller, so the processor idles here should Reset return.
  for (;;) __builtin_ia32_pause();
}

namespace {

// The three services count only together: with one absent, each boot file call below answers
// EFI_NOT_FOUND, as if no file had been given.
bool HasBootFiles() {
  return Host().BootFileInfo != nullptr && Host().BootFileRead != nullptr && Host().BootFileText != nullptr;
}

// A kind not listed here is taken as an application rather than refused.
BootFileKind KindOf(UINT32 kind) {
  switch (kind) {
    case HOST_BOOT_FILE_DRIVER: return BootFileKind::Driver;
    case HOST_BOOT_FILE_INITRD: return BootFileKind::InitialRamDisk;
    default: return BootFileKind::Application;
  }
}

// A pool copy of one of the file's texts, `size` bytes as the runner gave it,
// checked to end in its NUL.
EFI_STATUS ReadText(UINT32 index, UINT32 which, UINT64 size, CHAR16** text) {
  *text = nullptr;
  // At least the NUL, whole characters only, and at most 64 KiB. The lower bound also keeps the
  // index of the last character from wrapping: 10 bytes are 5 characters, so buffer[4] must be the
  // NUL.
  if (size < sizeof(CHAR16) || size % sizeof(CHAR16) != 0 || size > 0x10000) return EFI_DEVICE_ERROR;
  auto* buffer = static_cast<CHAR16*>(AllocateZeroPool(EfiBootServicesData, UINTN(size)));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS status = Host().BootFileText(index, which, buffer, UINTN(size));
  if (EFI_ERROR(status) || buffer[size / sizeof(CHAR16) - 1] != 0) {
    BootServices->FreePool(buffer);
    return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  }
  *text = buffer;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS BdsBackEndBootFileKind(UINT32 index, BootFileKind* kind) {
  if (!HasBootFiles()) return EFI_NOT_FOUND;
  HOST_BOOT_FILE_INFO info{};
  const EFI_STATUS status = Host().BootFileInfo(index, &info);
  if (EFI_ERROR(status)) return status;
  *kind = KindOf(info.Kind);
  return EFI_SUCCESS;
}

EFI_STATUS BdsBackEndBootFileSize(UINT32 index, UINT64* size) {
  if (!HasBootFiles()) return EFI_NOT_FOUND;
  HOST_BOOT_FILE_INFO info{};
  const EFI_STATUS status = Host().BootFileInfo(index, &info);
  if (!EFI_ERROR(status)) *size = info.Size;
  return status;
}

EFI_STATUS BdsBackEndReadBootFileAt(UINT32 index, UINT64 offset, UINTN length, VOID* buffer) {
  if (!HasBootFiles()) return EFI_NOT_FOUND;
  return Host().BootFileRead(index, offset, length, buffer);
}

EFI_STATUS BdsBackEndReadBootFile(UINT32 index, BootFile* file) {
  *file = BootFile{};
  if (!HasBootFiles()) return EFI_NOT_FOUND;
  HOST_BOOT_FILE_INFO info{};
  EFI_STATUS status = Host().BootFileInfo(index, &info);
  if (EFI_ERROR(status)) return status;
  file->Kind = KindOf(info.Kind);
  // Refuses an empty file, a size that UINTN cannot hold and options too long for the 32-bit
  // OptionsSize, so the casts below lose nothing.
  if (info.Size == 0 || info.Size != UINTN(info.Size) || info.OptionsSize > 0xFFFFFFFFu) return EFI_LOAD_ERROR;
  status = ReadText(index, HOST_BOOT_FILE_NAME, info.NameSize, &file->Name);
  if (!EFI_ERROR(status) && info.OptionsSize != 0) {
    status = ReadText(index, HOST_BOOT_FILE_OPTIONS, info.OptionsSize, &file->Options);
    file->OptionsSize = UINT32(info.OptionsSize);
  }
  if (!EFI_ERROR(status)) {
    status = BootServices->AllocatePool(EfiBootServicesData, UINTN(info.Size), &file->Bytes);
    if (!EFI_ERROR(status)) {
      file->Size = UINTN(info.Size);
      status = Host().BootFileRead(index, 0, file->Size, file->Bytes);
    }
  }
  // A late step may fail with the name or options already allocated, so cleanup is done once,
  // here; the reset at the top leaves the members not reached empty.
  if (EFI_ERROR(status)) FreeBootFile(file);
  return status;
}

// The runner's boot files take the place of boot options on the host.
EFI_STATUS BdsBackEndPlatformLoadOption(UINT32, VOID**, UINTN*) { return EFI_NOT_FOUND; }
