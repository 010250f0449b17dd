/*
 * Computes CRC-32 a byte at a time through a 256-entry table built at compile time, so nothing has
 * to fill it at start-up.
 */
#include "drivers/lib/crc32.h"

namespace {

struct Crc32Table {
  UINT32 Entry[256];
};

consteval Crc32Table MakeTable() {
  Crc32Table table{};
  for (UINT32 i = 0; i < 256; i++) {
    UINT32 c = i;
    for (int bit = 0; bit < 8; bit++) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table.Entry[i] = c;
  }
  return table;
}

constexpr Crc32Table kTable = MakeTable();

}  // namespace

UINT32 Crc32Update(UINT32 crc, const VOID* data, UINTN length) {
  const auto* p = static_cast<const UINT8*>(data);
  // Undoes the final inversion of the previous call; a starting crc of 0 becomes all ones.
  UINT32 c = ~crc;
  for (UINTN i = 0; i < length; i++) c = kTable.Entry[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

UINT32 Crc32(const VOID* data, UINTN length) { return Crc32Update(0, data, length); }
