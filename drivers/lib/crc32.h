// CRC-32 as UEFI table headers use it: the reflected polynomial 0xEDB88320,
// initial value and final XOR all ones (the CRC of zlib and Ethernet).
#pragma once

#include "efi/base.h"

// CRC of `length` bytes.
UINT32 Crc32(const VOID* data, UINTN length);
// Continues a CRC: Crc32Update(Crc32(a), b) is the CRC of a followed by b.
UINT32 Crc32Update(UINT32 crc, const VOID* data, UINTN length);
