// The machine's disks, when the QEMU command line holds "disk-check": on
// every block device it writes a marked block at the end of the medium,
// flushes, reads it back through the same protocol and prints what it found,
// so that a test can also look for the mark in the image file once QEMU has
// exited (a virtio disk writes through to it; a RAM disk only to its copy).
#include "efi/protocol/block_io.h"
#include "tests/qemu/drivers/test_driver.h"

namespace {

constexpr UINTN kBlock = 512;

VOID Mark(UINT8* block, UINTN number) {
  for (UINTN i = 0; i < kBlock; i++) block[i] = UINT8(i * 7 + number);
  const CHAR8 text[] = "dxe disk check: the last block of disk ";
  for (UINTN i = 0; i + 1 < sizeof(text); i++) block[i] = UINT8(text[i]);
  block[sizeof(text) - 1] = UINT8('0' + number);
}

VOID Check(UINTN number, EFI_BLOCK_IO_PROTOCOL* io) {
  const EFI_BLOCK_IO_MEDIA* media = io->Media;
  Say("disk-check: disk %u: %lu blocks of %u bytes, %a\n", UINT32(number), media->LastBlock + 1, media->BlockSize,
      media->ReadOnly ? "read-only" : "writable");
  if (media->BlockSize != kBlock || media->ReadOnly) return;
  UINT8 written[kBlock], read[kBlock];
  Mark(written, number);
  EFI_STATUS status = io->WriteBlocks(io, media->MediaId, media->LastBlock, kBlock, written);
  if (!EFI_ERROR(status)) status = io->FlushBlocks(io);
  for (UINTN i = 0; i < kBlock; i++) read[i] = 0;
  if (!EFI_ERROR(status)) status = io->ReadBlocks(io, media->MediaId, media->LastBlock, kBlock, read);
  bool same = !EFI_ERROR(status);
  for (UINTN i = 0; same && i < kBlock; i++) same = read[i] == written[i];
  Say("disk-check: disk %u: write, flush and read of the last block: %r, %a\n", UINT32(number), status,
      same ? "the same bytes" : "other bytes");
  // A block past the end is refused, and nothing is read for it.
  Say("disk-check: disk %u: the block past the end: %r\n", UINT32(number),
      io->ReadBlocks(io, media->MediaId, media->LastBlock + 1, kBlock, read));
}

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  if (!CommandLineHas("disk-check")) return EFI_SUCCESS;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID),
                                                 nullptr, &count, &handles))) {
    Say("disk-check: no block device\n");
    return EFI_SUCCESS;
  }
  for (UINTN i = 0; i < count; i++) {
    EFI_BLOCK_IO_PROTOCOL* io = nullptr;
    if (!EFI_ERROR(BootServices->HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID),
                                                reinterpret_cast<VOID**>(&io)))) {
      Check(i, io);
    }
  }
  BootServices->FreePool(handles);
  return EFI_SUCCESS;
}
