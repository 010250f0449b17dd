// The hand-off data refresh: the built-in initialiser that, when the earlier
// phase asks for it and the firmware identity it handed over differs from
// the one in flash, appends the data blob of a firmware file to a new copy
// of the hand-off list.
//
// Rules for the refresh:
//   - it runs once, before the first dispatch, when the volumes of the
//     hand-off list already have their file protocols;
//   - HandOffList and the HOB_LIST_GUID configuration table move to the new
//     copy together; the old list is zeroed, not freed;
//   - every failure before the copy leaves the old list in place; after it,
//     the new list simply lacks the blob record.
#pragma once

#include "efi/pi_fv.h"
#include "efi/tables.h"

// Name of the identity record: an IdentityRecord, then the refresh flag.
inline constexpr EFI_GUID kIdentityHobGuid = MakeGuid("609F29FE-8FA7-4C77-A6F8-186F7E74E803");
// Name of the flash-window record: the base of the window to search, or 0.
inline constexpr EFI_GUID kFlashWindowHobGuid = MakeGuid("DAC3CB98-2295-412E-826D-FDEEA320CF31");
// The 16 bytes that precede an IdentityRecord in flash.
inline constexpr EFI_GUID kIdentitySignatureGuid = MakeGuid("2EBE0275-6458-4AF9-91ED-D3F4EDB100AA");
// The file whose freeform sub-type GUID section holds an IdentityRecord
// after its sub-type GUID.
inline constexpr EFI_GUID kIdentityFileGuid = MakeGuid("3FD1D3A2-99F7-420B-BC69-8BB1D492A332");
// The file whose raw section holds the blob.
inline constexpr EFI_GUID kBlobFileGuid = MakeGuid("9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50");
// Name of the GUID-extension record that carries the blob.
inline constexpr EFI_GUID kBlobHobGuid = MakeGuid("EA296D92-0B69-423C-8C28-33B4E0A91268");

inline constexpr UINTN kIdentityRecordSize = 120;
// The refresh flag follows the IdentityRecord in the identity record's data.
inline constexpr UINTN kRefreshFlagOffset = kIdentityRecordSize;
// The flash window searched for the signature.
inline constexpr UINT64 kFlashWindowSize = 0x600000;
// The blob's own length is the sum of the u32 values at these offsets.
inline constexpr UINTN kBlobLengthOffsetA = 20;
inline constexpr UINTN kBlobLengthOffsetB = 32;
// The largest record a HOB length can describe, rounded to 8.
inline constexpr UINT64 kMaxBlobRecordLength = 0xFFF8;

// The built-in initialiser; the start-up sequence ignores its result.
EFI_STATUS EFIAPI RefreshHandOffData(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// True when the identity number handed over equals the one in flash (both 0
// when neither can be read).
BOOLEAN IdentityNumbersMatch();
// The identity number in flash: from the identity file when `Window` is 0,
// else from the record behind the last signature in the window; 0 when none
// is found.
UINT32 FlashIdentityNumber(UINT64 Window);
// The number an IdentityRecord spells in its bytes 38, 39, 41 and 42.
UINT32 IdentityNumberOf(const UINT8* IdentityRecord);

// The first `Type` section of the file `File` in any volume that has a file
// protocol, in new pool that the caller frees; EFI_NOT_FOUND when none has it.
EFI_STATUS ReadFirmwareFileSection(const EFI_GUID* File, EFI_SECTION_TYPE Type, VOID** Buffer, UINTN* Size);
