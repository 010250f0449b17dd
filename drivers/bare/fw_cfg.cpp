// The fw_cfg device through its I/O ports.
#include "drivers/bare/fw_cfg.h"

#include "drivers/bare/port_io.h"

namespace {

constexpr UINT16 kSelectorPort = 0x510;
constexpr UINT16 kDataPort = 0x511;
constexpr UINT16 kDmaAddressHigh = 0x514;
constexpr UINT16 kDmaAddressLow = 0x518;  // writing this half starts the transfer

constexpr UINT16 kSignatureItem = 0x0000;
constexpr UINT16 kFeaturesItem = 0x0001;
constexpr UINT16 kDirectoryItem = 0x0019;
constexpr UINT32 kFeatureDma = 0x2;

constexpr UINT32 kDmaError = 0x01;
constexpr UINT32 kDmaRead = 0x02;
constexpr UINT32 kDmaSelect = 0x08;

// The DMA request, in the device's byte order (big-endian).
struct DmaAccess {
  UINT32 Control;
  UINT32 Length;
  UINT64 Address;
};
static_assert(sizeof(DmaAccess) == 16);


void Select(UINT16 item) { OutPort16(kSelectorPort, item); }

void ReadData(VOID* buffer, UINT32 length) {
  auto* bytes = static_cast<UINT8*>(buffer);
  for (UINT32 i = 0; i < length; i++) bytes[i] = InPort8(kDataPort);
}

void ReadDirectory(VOID*, VOID* buffer, UINT32 length) { ReadData(buffer, length); }

bool HasDma() {
  Select(kFeaturesItem);
  UINT8 features[4];
  ReadData(features, sizeof(features));
  const UINT32 bits = UINT32(features[0]) | UINT32(features[1]) << 8 | UINT32(features[2]) << 16 |
                      UINT32(features[3]) << 24;
  return (bits & kFeatureDma) != 0;
}

EFI_STATUS ReadByDma(UINT16 item, VOID* buffer, UINT32 length) {
  // Memory is identity mapped: the request's and the buffer's addresses are
  // the physical addresses the device writes to.
  volatile DmaAccess access = {__builtin_bswap32(UINT32(item) << 16 | kDmaSelect | kDmaRead),
                               __builtin_bswap32(length),
                               __builtin_bswap64(reinterpret_cast<UINT64>(buffer))};
  const UINT64 at = reinterpret_cast<UINT64>(&access);
  __asm__ volatile("" ::: "memory");
  OutPort32(kDmaAddressHigh, __builtin_bswap32(UINT32(at >> 32)));
  OutPort32(kDmaAddressLow, __builtin_bswap32(UINT32(at)));
  // QEMU completes the transfer within the port write; the loop is for a
  // device that does not.
  UINT32 control;
  while (((control = __builtin_bswap32(access.Control)) & ~kDmaError) != 0) __builtin_ia32_pause();
  __asm__ volatile("" ::: "memory");
  return (control & kDmaError) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace

bool FwCfgPresent() {
  Select(kSignatureItem);
  CHAR8 signature[4];
  ReadData(signature, sizeof(signature));
  return signature[0] == 'Q' && signature[1] == 'E' && signature[2] == 'M' && signature[3] == 'U';
}

bool FwCfgFind(const CHAR8* name, FwCfgFile* file) {
  Select(kDirectoryItem);
  return FwCfgFindInDirectory({ReadDirectory, nullptr}, name, file);
}

EFI_STATUS FwCfgRead(const FwCfgFile& file, VOID* buffer, UINT32 length) {
  if (length > file.Size) length = file.Size;
  if (length == 0) return EFI_SUCCESS;
  if (HasDma()) return ReadByDma(file.Select, buffer, length);
  Select(file.Select);
  ReadData(buffer, length);
  return EFI_SUCCESS;
}
