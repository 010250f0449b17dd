// QEMU's firmware configuration device (fw_cfg), as the reset stage reads
// it: a 16-bit selector port, an 8-bit data port that yields the selected
// item's bytes in order, and a DMA address port that moves bytes of the
// selected item straight into memory. QEMU puts the -kernel file, the
// -initrd file and the -append text in items of their own, and the
// machine's memory table in the file "etc/e820" of its file directory.
#pragma once

#include "efi/base.h"

inline constexpr UINT16 kFwCfgSelectorPort = 0x510;
inline constexpr UINT16 kFwCfgDataPort = 0x511;
inline constexpr UINT16 kFwCfgDmaAddressPort = 0x514;  // big-endian, 64 bits; a write to its low half starts

enum FwCfgKey : UINT16 {
  kFwCfgSignature = 0x00,        // "QEMU"
  kFwCfgId = 0x01,               // 32-bit feature bits
  kFwCfgKernelSize = 0x08,       // 32-bit, 0 without -kernel
  kFwCfgInitrdSize = 0x0B,       // 32-bit, 0 without -initrd
  kFwCfgKernelEntry = 0x10,      // 32-bit: the PVH entry QEMU found
  kFwCfgInitrdData = 0x12,
  kFwCfgCommandLineSize = 0x14,  // 32-bit, with the terminating NUL
  kFwCfgCommandLineData = 0x15,
  kFwCfgSetupSize = 0x17,        // 32-bit
  kFwCfgSetupData = 0x18,        // the kernel file's first bytes
  kFwCfgFileDirectory = 0x19,
};

inline constexpr UINT32 kFwCfgIdDma = 0x2;

// The DMA interface's request, every field big-endian; the device clears
// Control when it is done, or leaves the error bit.
struct FwCfgDmaAccess {
  UINT32 Control;
  UINT32 Length;
  UINT64 Address;
};
static_assert(sizeof(FwCfgDmaAccess) == 16);

inline constexpr UINT32 kFwCfgDmaError = 0x01;
inline constexpr UINT32 kFwCfgDmaRead = 0x02;
inline constexpr UINT32 kFwCfgDmaSkip = 0x04;
inline constexpr UINT32 kFwCfgDmaSelect = 0x08;  // the key in the upper 16 bits

// The file directory: a big-endian 32-bit count, then one of these per file.
inline constexpr UINT32 kFwCfgNameSize = 56;
struct FwCfgDirectoryEntry {
  UINT32 Size;    // big-endian
  UINT16 Select;  // big-endian
  UINT16 Reserved;
  CHAR8 Name[kFwCfgNameSize];  // NUL-terminated
};
static_assert(sizeof(FwCfgDirectoryEntry) == 64);

// More entries than QEMU ever offers; a count above it is not a directory.
inline constexpr UINT32 kFwCfgMaximumFiles = 4096;

// One entry of "etc/e820", little-endian and packed.
struct __attribute__((packed)) E820Entry {
  UINT64 Address;
  UINT64 Length;
  UINT32 Type;
};
static_assert(sizeof(E820Entry) == 20);

// A selected item's bytes in order; Read is false when the device failed.
struct FwCfgStream {
  bool (*Read)(VOID* context, VOID* buffer, UINT32 length);
  VOID* Context;
};

enum class FwCfgLookup { kFound, kMissing, kDeviceError };

struct FwCfgFile {
  UINT16 Select;
  UINT32 Size;
};

// Walks the directory (the stream of item kFwCfgFileDirectory from its
// start) for the file named exactly `name`.
FwCfgLookup FindFwCfgFile(const FwCfgStream& directory, const CHAR8* name, FwCfgFile* file);
