// The LZMA row of the GUIDed decoder table: LZMA-compressed GUID-defined
// sections, decoded by the LZMA SDK's decoder in a fixed scratch area.
//
// The data of such a section, from its DataOffset to its end:
//   0   1  properties byte ((pb * 5 + lp) * 9 + lc, below 225)
//   1   4  dictionary size (at least 4096; the output buffer serves as the
//          dictionary)
//   5   8  decoded size, 64-bit; 4 GiB or more is refused
//   13     the raw LZMA stream, with or without an end marker
//
// Rules:
//   - the decoder's only memory is the 64 KiB scratch area, handed out by a
//     bump allocator; its probability array of 1846 + 768 << (lc + lp)
//     16-bit entries fits for lc + lp up to 5;
//   - every LZMA failure (bad header, unsupported properties, no room for
//     the probabilities, corrupt or truncated stream, a stream that ends
//     before the decoded size) is EFI_INVALID_PARAMETER.
#pragma once

#include "efi/base.h"

inline constexpr UINT32 kLzmaScratchSize = 0x10000;
// Properties and dictionary size, then the 64-bit decoded size.
inline constexpr UINT32 kLzmaPropertiesSize = 5;
// The range decoder is primed with the first five bytes of the stream.
inline constexpr UINT32 kLzmaMinimumData = 13 + 5;

// Get-info of the LZMA row: the decoded size (below 4 GiB), the scratch
// size and the section's attributes.
EFI_STATUS EFIAPI LzmaGetInfo(const VOID* InputSection, UINT32* OutputBufferSize, UINT32* ScratchBufferSize,
                              UINT16* SectionAttribute);
// Decode of the LZMA row: decodes into the buffer `*OutputBuffer`, which
// holds the size LzmaGetInfo reported, with `ScratchBuffer` of
// kLzmaScratchSize bytes. The authentication status is 0: LZMA proves
// nothing about where the data came from.
EFI_STATUS EFIAPI LzmaDecode(const VOID* InputSection, VOID** OutputBuffer, VOID* ScratchBuffer,
                             UINT32* AuthenticationStatus);
// Decodes `DataLength` bytes of LZMA section data (header included) into
// `Destination`, which must hold the decoded size the header declares.
[[nodiscard]] EFI_STATUS LzmaDecompress(const VOID* Data, UINTN DataLength, VOID* Destination, VOID* Scratch);
