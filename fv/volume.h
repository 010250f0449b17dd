// Firmware volumes: the block layer over volumes that lie in memory, and the
// file layer (EFI_FIRMWARE_VOLUME2_PROTOCOL) over every block protocol.
//
// Rules for volumes:
//   - a volume in memory must stay in place and unchanged while its block
//     protocol is installed: the core's block protocol reads straight from
//     it, and nothing here is ever uninstalled or freed once published;
//   - the file layer trusts nothing a block protocol returns: headers from a
//     flash driver's protocol are vetted before anything is read behind
//     them, and every file is kept inside the file area the scan proved;
//   - OnVolumeBlockArrival runs at TPL_CALLBACK; the file protocol takes no
//     lock, and ReadFile and ReadSection are not reentrant on one volume
//     (they share its search position).
#pragma once

#include "efi/protocol/firmware_volume2.h"
#include "efi/protocol/firmware_volume_block.h"

// Publishes the volume at `BaseAddress`: checks its header, and installs the
// core's block protocol and a device path for it on a new handle, whose
// installation makes the file layer build the file protocol there. The
// volume's FvLength may not exceed `Length`. `ParentHandle` is the handle of
// the volume holding this one (or null); `AuthenticationStatus` is kept only
// with a parent. The new handle goes to `FvHandle` when it is not null.
[[nodiscard]] EFI_STATUS ProduceVolumeBlockDevice(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                  EFI_HANDLE ParentHandle, UINT32 AuthenticationStatus,
                                                  EFI_HANDLE* FvHandle);

// DXE service: publishes a volume and tells whether a file protocol came of it
// (EFI_VOLUME_CORRUPTED when not; the handle stays installed either way).
EFI_STATUS EFIAPI ProcessFirmwareVolume(const VOID* FirmwareVolumeHeader, UINTN Size, EFI_HANDLE* FirmwareVolumeHandle);

// Reads `Count` bytes through any block protocol from (`*Lba`, `*Offset`) on,
// crossing block boundaries, and leaves the position right after them.
[[nodiscard]] EFI_STATUS ReadAcrossBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, EFI_LBA* Lba, UINTN* Offset,
                                          UINTN Count, UINT8* Buffer);

// Reads the whole header of the volume behind any block protocol into new
// boot-services pool that the caller frees. EFI_INVALID_PARAMETER for a
// header without the "_FVH" signature, of another file system, or shorter
// than the fixed 64 bytes. The header checksum is left to the caller.
[[nodiscard]] EFI_STATUS ReadVolumeHeader(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb,
                                          EFI_FIRMWARE_VOLUME_HEADER** Header);

// True when the 16-bit words of the header (HeaderLength bytes) sum to 0.
[[nodiscard]] bool VolumeHeaderChecksumHolds(const EFI_FIRMWARE_VOLUME_HEADER* Header);

// The file layer's notification: builds a file protocol on every handle that
// got a block protocol since the last run. The start-up sequence watches the
// block protocol with it, at TPL_CALLBACK, and stores the registration in
// VolumeBlockRegistration.
VOID EFIAPI OnVolumeBlockArrival(EFI_EVENT Event, VOID* Context);
extern VOID* VolumeBlockRegistration;
