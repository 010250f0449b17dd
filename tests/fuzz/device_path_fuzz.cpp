// Fuzzes the device-path routines with paths held in heap buffers of exactly
// their length, so that a read past a path is caught by AddressSanitizer.
//
// Input: a flags byte, a 16-bit split, then the bytes of two paths (before
// and after the split). Flags: bit 0 / bit 1 pass the first / second path
// as missing, bit 2 also resizes a pool buffer holding the first path's
// bytes to the second path's length.
//
// A path that passes the check bounded by its buffer is given to the
// unbounded routines as it is; one that fails it is given with zero padding
// that stops any walk. The memory services run once per process
// over a small machine; each input frees what it allocated, and every 64
// inputs the memory map and pool invariants are checked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory_machine.h"
#include "image/device_path.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"
#include "memory/memory_init.h"

namespace {

using fuzz_memory::Require;

void BringUp() { (void)fuzz_memory::MemoryMachine(); }

const EFI_DEVICE_PATH_PROTOCOL* AsPath(const std::vector<UINT8>& bytes) {
  return bytes.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

// Zero bytes after a path that failed its bounded check: a node is at most
// 65535 bytes long, so every walk from inside the input lands inside the
// padding at worst, where a zero length ends it as invalid.
constexpr size_t kPadding = 0x10000 + 4;

struct Path {
  std::vector<UINT8> bytes;  // the input's bytes, or those plus the padding
  UINT64 measured = 0;       // MeasureDevicePath of bytes (0: invalid)
  bool missing = false;
  const EFI_DEVICE_PATH_PROTOCOL* Get() const { return missing ? nullptr : AsPath(bytes); }
};

// Checks one path against the bound of its own buffer and measures it.
Path CheckOne(const UINT8* data, size_t n, bool missing) {
  Path p;
  p.missing = missing || n == 0;
  if (n == 0) return p;
  p.bytes.assign(data, data + n);  // exactly n bytes: a read past them is caught
  const EFI_DEVICE_PATH_PROTOCOL* path = AsPath(p.bytes);
  if (!CheckDevicePath(path, n)) {
    // Invalid within its n bytes: the unbounded routines may only say it
    // is invalid, or valid with an end node that needs bytes past n.
    p.bytes.resize(n + kPadding, 0);
    path = AsPath(p.bytes);
    p.measured = MeasureDevicePath(path);
    Require(p.measured == 0 || p.measured > n);
    Require(CheckDevicePath(path, 0) == (p.measured != 0 ? TRUE : FALSE));
    EFI_DEVICE_PATH_PROTOCOL* copy = CopyDevicePath(path);
    Require((copy != nullptr) == (p.measured != 0));
    if (copy != nullptr) Require(FreePool(copy) == EFI_SUCCESS);
    return p;
  }
  const UINT64 m = MeasureDevicePath(path);
  Require(m >= 4 && m <= n);
  // The measured size is the tightest bound that holds the path.
  Require(CheckDevicePath(path, m) == TRUE);
  Require(CheckDevicePath(path, m - 1) == FALSE);
  Require(CheckDevicePath(path, 0) == TRUE);
  // The end node is where the measure says.
  Require(p.bytes[m - 4] == END_DEVICE_PATH_TYPE && p.bytes[m - 3] == END_ENTIRE_DEVICE_PATH_SUBTYPE &&
          p.bytes[m - 2] == 4 && p.bytes[m - 1] == 0);
  // The same bytes cut to exactly the measured size are still valid.
  const std::vector<UINT8> cut(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(m));
  Require(CheckDevicePath(AsPath(cut), m) == TRUE && MeasureDevicePath(AsPath(cut)) == m);

  EFI_DEVICE_PATH_PROTOCOL* copy = CopyDevicePath(path);
  Require(copy != nullptr);
  Require(std::memcmp(copy, p.bytes.data(), m) == 0);
  Require(MeasureDevicePath(copy) == m);
  Require(FreePool(copy) == EFI_SUCCESS);
  p.measured = m;
  return p;
}

void Join(const Path& a, const Path& b) {
  EFI_DEVICE_PATH_PROTOCOL* joined = JoinDevicePaths(a.Get(), b.Get());
  // A missing path counts as the empty one (4 bytes); an invalid one spoils the join.
  if ((!a.missing && a.measured == 0) || (!b.missing && b.measured == 0)) {
    Require(joined == nullptr);
    return;
  }
  Require(joined != nullptr);
  const UINT64 la = a.missing ? 4 : a.measured;
  const UINT64 lb = b.missing ? 4 : b.measured;
  Require(MeasureDevicePath(joined) == la - 4 + lb);
  const auto* out = reinterpret_cast<const UINT8*>(joined);
  if (!a.missing) Require(std::memcmp(out, a.bytes.data(), la - 4) == 0);
  if (!b.missing) Require(std::memcmp(out + (la - 4), b.bytes.data(), lb) == 0);
  Require(FreePool(joined) == EFI_SUCCESS);
}

void Grow(const std::vector<UINT8>& old_bytes, UINTN new_size) {
  VOID* old_buffer = nullptr;
  if (!old_bytes.empty()) {
    old_buffer = DuplicatePool(EfiBootServicesData, old_bytes.size(), old_bytes.data());
    Require(old_buffer != nullptr);
  }
  auto* grown = static_cast<UINT8*>(GrowPoolBuffer(old_bytes.size(), new_size, old_buffer));
  Require(grown != nullptr);
  const size_t kept = old_bytes.size() < new_size ? old_bytes.size() : new_size;
  if (kept != 0) Require(std::memcmp(grown, old_bytes.data(), kept) == 0);
  for (size_t i = kept; i < new_size; ++i) Require(grown[i] == 0);
  Require(FreePool(grown) == EFI_SUCCESS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BringUp();
  static UINT64 inputs = 0;
  if (size >= 3 && size <= 0x4000) {
    const UINT8 flags = data[0];
    const size_t rest = size - 3;
    const size_t split = (data[1] | (size_t(data[2]) << 8)) % (rest + 1);
    const Path a = CheckOne(data + 3, split, (flags & 1) != 0);
    const Path b = CheckOne(data + 3 + split, rest - split, (flags & 2) != 0);
    Join(a, b);
    if ((flags & 4) != 0) {
      Grow(std::vector<UINT8>(data + 3, data + 3 + split), rest - split);
    }
    // A limit below 4 refuses every path, valid or not.
    if (split != 0) {
      for (UINT64 limit = 1; limit < 4; ++limit) Require(CheckDevicePath(AsPath(a.bytes), limit) == FALSE);
    }
  }
  if (++inputs % 64 == 0) {
    const char* why = nullptr;
    Require(CheckMemoryMapInvariants(&why));
    Require(CheckPoolInvariants(&why));
  }
  return 0;
}
