// show-options: the application of the boot-file tests. It prints what it
// was started with (its file path, device and load options) and the block
// devices it finds, writes a marker into the first block of each when its
// options say "write-disks", and ends the way its options ask:
// "exit-with-data" ends it through Exit with EFI_ABORTED and a text as exit
// data, anything else returns EFI_SUCCESS.
#include "drivers/lib/driver.h"
#include "drivers/lib/print.h"
#include "drivers/lib/text.h"
#include "efi/device_path.h"
#include "efi/protocol/block_io.h"
#include "efi/protocol/loaded_image.h"

namespace {

constinit CHAR16 g_asked[] = u"exit-with-data";
constinit CHAR16 g_write[] = u"write-disks";
constinit UINT8 g_block[4096] = {};

bool Contains(const CHAR16* text, UINTN length, const CHAR16* word) {
  const UINTN n = Ucs2Length(word, 64);
  for (UINTN i = 0; i + n <= length; i++) {
    UINTN k = 0;
    while (k < n && text[i + k] == word[k]) k++;
    if (k == n) return true;
  }
  return false;
}

// Each block device: its size and whether it takes writes; with `write`, a
// marker written over the start of its first block.
VOID ShowDisks(bool write) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID),
                                                 nullptr, &count, &handles))) {
    Print("show-options: no block device\n");
    return;
  }
  for (UINTN i = 0; i < count; i++) {
    EFI_BLOCK_IO_PROTOCOL* disk = nullptr;
    if (EFI_ERROR(BootServices->HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID),
                                               reinterpret_cast<VOID**>(&disk)))) {
      continue;
    }
    const EFI_BLOCK_IO_MEDIA* media = disk->Media;
    Print("show-options: block device %d: %ld blocks of %d bytes, %a\n", INT32(i), media->LastBlock + 1,
          INT32(media->BlockSize), media->ReadOnly ? "read-only" : "writable");
    if (!write || media->BlockSize > sizeof(g_block)) continue;
    EFI_STATUS status = disk->ReadBlocks(disk, media->MediaId, 0, media->BlockSize, g_block);
    if (!EFI_ERROR(status)) {
      BootServices->CopyMem(g_block, const_cast<char*>("written by show-options"), 23);
      status = disk->WriteBlocks(disk, media->MediaId, 0, media->BlockSize, g_block);
    }
    if (!EFI_ERROR(status)) status = disk->FlushBlocks(disk);
    Print("show-options: write to block device %d: %r\n", INT32(i), status);
  }
  BootServices->FreePool(handles);
}

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(Image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                             reinterpret_cast<VOID**>(&self)))) {
    return EFI_LOAD_ERROR;
  }
  const auto* path = self->FilePath;
  if (path != nullptr && path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_FILEPATH_DP) {
    Print("show-options: file path \"%s\"\n", reinterpret_cast<const CHAR16*>(path + 1));
  } else {
    Print("show-options: no file path node\n");
  }
  Print("show-options: device handle %a\n", self->DeviceHandle == nullptr ? "none" : "present");
  const auto* options = static_cast<const CHAR16*>(self->LoadOptions);
  const UINTN characters = self->LoadOptionsSize / sizeof(CHAR16);
  if (options == nullptr) {
    Print("show-options: no load options\n");
    ShowDisks(false);
    return EFI_SUCCESS;
  }
  // The options are printed only when they end in their NUL where the size says.
  const bool ended = characters != 0 && options[characters - 1] == 0 && Ucs2Length(options, characters) == characters - 1;
  Print("show-options: %d bytes of load options%a\n", INT32(self->LoadOptionsSize), ended ? "" : ", not a text");
  if (ended) Print("show-options: \"%s\"\n", options);
  ShowDisks(Contains(options, characters, g_write));
  if (!Contains(options, characters, g_asked)) return EFI_SUCCESS;
  constexpr CHAR16 kReason[] = u"stopped as the options asked";
  CHAR16* data = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, sizeof(kReason), reinterpret_cast<VOID**>(&data)))) {
    return EFI_OUT_OF_RESOURCES;
  }
  BootServices->CopyMem(data, const_cast<CHAR16*>(kReason), sizeof(kReason));
  return BootServices->Exit(Image, EFI_ABORTED, sizeof(kReason), data);
}
