// Decoder of the UEFI compressed-data format (LZ77 with Huffman-coded
// literals, lengths and positions) and the decompress protocol over it.
//
// Rules:
//   - the decoder works only in the caller's source, destination and scratch
//     buffers; it allocates nothing and never recurses;
//   - whatever the input, it reads nothing outside the source and writes
//     nothing outside the destination and the scratch area;
//   - every failure is EFI_INVALID_PARAMETER; after a failure the destination
//     holds whatever was decoded so far, and the kDecompressCopyOverrun bytes
//     after it may hold copies of earlier output (match copies run over by
//     whole words where the destination has room).
#pragma once

#include "efi/base.h"

inline constexpr EFI_GUID EFI_DECOMPRESS_PROTOCOL_GUID = MakeGuid("D8117CFE-94A6-11D4-9A3A-0090273FC14D");

struct EFI_DECOMPRESS_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_DECOMPRESS_GET_INFO)(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize,
                                                    UINT32* DestinationSize, UINT32* ScratchSize);
typedef EFI_STATUS(EFIAPI* EFI_DECOMPRESS_DECOMPRESS)(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize,
                                                      VOID* Destination, UINT32 DestinationSize, VOID* Scratch,
                                                      UINT32 ScratchSize);

struct EFI_DECOMPRESS_PROTOCOL {
  EFI_DECOMPRESS_GET_INFO GetInfo;
  EFI_DECOMPRESS_DECOMPRESS Decompress;
};
static_assert(sizeof(EFI_DECOMPRESS_PROTOCOL) == 16);
static_assert(offsetof(EFI_DECOMPRESS_PROTOCOL, Decompress) == 8);

// Size of the work area every decompression needs.
inline constexpr UINT32 kDecompressScratchSize = 13376;
// Bytes past the decoded output that a failed decompression may have written.
inline constexpr UINT32 kDecompressCopyOverrun = 24;
// The compressed data starts with CompressedSize and DecodedSize (u32 each).
inline constexpr UINT32 kCompressedHeaderSize = 8;

EFI_STATUS EFIAPI GetInfo(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize, UINT32* DestinationSize,
                          UINT32* ScratchSize);
EFI_STATUS EFIAPI Decompress(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize, VOID* Destination,
                             UINT32 DestinationSize, VOID* Scratch, UINT32 ScratchSize);

// The instance the start-up sequence installs on its own handle.
extern EFI_DECOMPRESS_PROTOCOL DecompressInstance;
