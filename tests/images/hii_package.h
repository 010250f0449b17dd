// The HII package list carried by the driver test image; the tests compare
// what the loader finds with these bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace test_images {

inline std::vector<uint8_t> HiiPackageList() {
  // Package list GUID, then the GUID package's own GUID.
  static const uint8_t kListGuid[16] = {0x3c, 0x51, 0x8e, 0x2a, 0x64, 0x0f, 0x4b, 0x41,
                                        0x9a, 0x17, 0x5e, 0xd2, 0x01, 0x7b, 0xc4, 0x90};
  static const uint8_t kPackageGuid[16] = {0x7d, 0x02, 0xee, 0x11, 0x58, 0x31, 0x4d, 0x2c,
                                           0xa6, 0x0b, 0x93, 0x4f, 0x26, 0xd1, 0x88, 0x05};
  static const uint8_t kPayload[] = {'d', 'x', 'e', '-', 'h', 'i', 'i'};
  constexpr uint8_t kTypeGuid = 0x01;
  constexpr uint8_t kTypeEnd = 0xDF;
  std::vector<uint8_t> out;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  const uint32_t guid_package = 4 + 16 + sizeof(kPayload);
  const uint32_t total = 16 + 4 + guid_package + 4;
  out.insert(out.end(), kListGuid, kListGuid + 16);
  put32(total);
  put32(guid_package | uint32_t(kTypeGuid) << 24);
  out.insert(out.end(), kPackageGuid, kPackageGuid + 16);
  out.insert(out.end(), kPayload, kPayload + sizeof(kPayload));
  put32(4 | uint32_t(kTypeEnd) << 24);
  return out;
}

}  // namespace test_images
