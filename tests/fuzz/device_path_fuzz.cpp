// Fuzzes the device-path routines with paths held in heap buffers of exactly
// their length, so that a read past a path is caught by AddressSanitizer.
//
// Input: a flags byte, a 16-bit split, then the bytes of two paths (before
// and after the split). Flags: bit 0 / bit 1 pass the first / second path
// as missing, bit 2 also resizes a pool buffer holding the first path's
// bytes to the second path's length.
//
// The bounded check decides what may be walked: the unbounded routines are
// only given paths that passed it. The memory services run once per process
// over a small machine; each input frees what it allocated, and every 64
// inputs the memory map and pool invariants are checked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/machine.h"
#include "image/device_path.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"
#include "memory/memory_init.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void BringUp() {
  static bool done = false;
  if (done) return;
  done = true;
  host::MachineOptions options;
  options.arena_size = 8ull << 20;
  static host::Machine machine(options);
  EFI_PHYSICAL_ADDRESS base = 0;
  UINT64 length = 0;
  Require(BringUpMemory(machine.Finish(), &base, &length) == EFI_SUCCESS);
}

const EFI_DEVICE_PATH_PROTOCOL* AsPath(const std::vector<UINT8>& bytes) {
  return bytes.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

// Checks one path against the bound of its own buffer; returns its measured
// size when it is valid there, 0 otherwise.
UINT64 CheckOne(const std::vector<UINT8>& bytes) {
  const UINT64 n = bytes.size();
  if (n == 0) return 0;
  const EFI_DEVICE_PATH_PROTOCOL* path = AsPath(bytes);
  if (!CheckDevicePath(path, n)) return 0;
  const UINT64 m = MeasureDevicePath(path);
  Require(m >= 4 && m <= n);
  // The measured size is the tightest bound that holds the path.
  Require(CheckDevicePath(path, m) == TRUE);
  Require(CheckDevicePath(path, m - 1) == FALSE);
  Require(CheckDevicePath(path, 0) == TRUE);
  // The end node is where the measure says.
  Require(bytes[m - 4] == END_DEVICE_PATH_TYPE && bytes[m - 3] == END_ENTIRE_DEVICE_PATH_SUBTYPE &&
          bytes[m - 2] == 4 && bytes[m - 1] == 0);
  // The same bytes cut to exactly the measured size are still valid.
  const std::vector<UINT8> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(m));
  Require(CheckDevicePath(AsPath(cut), m) == TRUE && MeasureDevicePath(AsPath(cut)) == m);

  EFI_DEVICE_PATH_PROTOCOL* copy = CopyDevicePath(path);
  Require(copy != nullptr);
  Require(std::memcmp(copy, bytes.data(), m) == 0);
  Require(MeasureDevicePath(copy) == m);
  Require(FreePool(copy) == EFI_SUCCESS);
  return m;
}

void Join(const std::vector<UINT8>& a, UINT64 ma, bool a_missing, const std::vector<UINT8>& b, UINT64 mb,
          bool b_missing) {
  // Only paths proven within their buffers (or missing ones) may be joined.
  if ((!a_missing && ma == 0) || (!b_missing && mb == 0)) return;
  const EFI_DEVICE_PATH_PROTOCOL* first = a_missing ? nullptr : AsPath(a);
  const EFI_DEVICE_PATH_PROTOCOL* second = b_missing ? nullptr : AsPath(b);
  EFI_DEVICE_PATH_PROTOCOL* joined = JoinDevicePaths(first, second);
  Require(joined != nullptr);
  // A missing path counts as the empty one: 4 bytes, of which the join keeps none.
  const UINT64 la = a_missing ? 4 : ma;
  const UINT64 lb = b_missing ? 4 : mb;
  const UINT64 expected = la - 4 + lb;
  Require(MeasureDevicePath(joined) == expected);
  const auto* out = reinterpret_cast<const UINT8*>(joined);
  if (!a_missing) Require(std::memcmp(out, a.data(), ma - 4) == 0);
  if (!b_missing) Require(std::memcmp(out + (la - 4), b.data(), mb) == 0);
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
    const std::vector<UINT8> a(data + 3, data + 3 + split);
    const std::vector<UINT8> b(data + 3 + split, data + size);

    const UINT64 ma = CheckOne(a);
    const UINT64 mb = CheckOne(b);
    Join(a, ma, (flags & 1) != 0 || a.empty(), b, mb, (flags & 2) != 0 || b.empty());
    if ((flags & 4) != 0) Grow(a, b.size());
    // A limit below 4 refuses every path, valid or not.
    if (!a.empty()) {
      for (UINT64 limit = 1; limit < 4; ++limit) Require(CheckDevicePath(AsPath(a), limit) == FALSE);
    }
  }
  if (++inputs % 64 == 0) {
    const char* why = nullptr;
    Require(CheckMemoryMapInvariants(&why));
    Require(CheckPoolInvariants(&why));
  }
  return 0;
}
