// Fuzzes LocateDevicePath: installed device paths and the caller's path,
// each made of fuzzed nodes, are matched by a plain reference written from
// the rules: the caller's size runs to its first end node of either kind; an
// installed path matches when it is sound, no longer, and its bytes before
// its end node (none, the very same pointer, or equal bytes) are the
// caller's; the longest match wins, ties to the handle installed first; a
// caller's path that is not sound is refused. The memory and event services
// run once per process; each input removes its handles.
//
// Input: a count, flags, a choice of the protocol searched and of the
// caller's path, then for each installed path a length byte and its bytes,
// then the caller's bytes. Every path lies in its own buffer followed by an
// end node and then 64 KiB of zeros, so that a walk of any node lengths ends
// inside the buffer; the core must still read no further than its rules say.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi/device_path.h"
#include "event/event.h"
#include "handle/handle.h"
#include "handle/handle_debug.h"
#include "memory_machine.h"

namespace {

using fuzz_memory::Require;

EFI_GUID g_device_path_guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID g_other_guid = MakeGuid("D0D0D0D0-0000-4000-8000-0000000000D0");
UINT64 g_other_interface = 0;

constexpr size_t kPadding = 0x10000 + 8;
constexpr size_t kMaxPaths = 8;
constexpr size_t kMaxCaller = 1024;

void BringUp() {
  static bool done = false;
  if (done) return;
  done = true;
  (void)fuzz_memory::MemoryMachine();
  InitializeEventServices();
}

// `bytes`, an end-of-entire-path node and zeros.
std::vector<UINT8> PathBuffer(const uint8_t* bytes, size_t n) {
  std::vector<UINT8> p(bytes, bytes + n);
  const UINT8 end[4] = {0x7F, 0xFF, 4, 0};
  p.insert(p.end(), end, end + 4);
  p.resize(p.size() + kPadding, 0);
  return p;
}

UINT16 NodeLength(const UINT8* node) { return UINT16(node[2] | (node[3] << 8)); }

// The byte length up to and with the end-of-entire-path node, or 0 when a
// node is shorter than 4 or the end node is not 4 long.
size_t SoundSize(const UINT8* path) {
  size_t at = 0;
  for (;;) {
    const UINT8* node = path + at;
    const UINT16 length = NodeLength(node);
    if (node[0] == 0x7F && node[1] == 0xFF) return length == 4 ? at + 4 : 0;
    if (length < 4) return 0;
    at += length;
  }
}

// Bytes before the first end node of either kind (the path is sound).
size_t PrefixSize(const UINT8* path) {
  size_t at = 0;
  while (!(path[at] == 0x7F && (path[at + 1] == 0xFF || path[at + 1] == 0x01))) at += NodeLength(path + at);
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BringUp();
  if (size < 3) return 0;
  const size_t count = 1 + data[0] % kMaxPaths;
  const UINT8 others = data[1];    // bit k: handle k also carries the other protocol
  const UINT8 choice = data[2];    // bit 0: search the other protocol; bit 1: the caller's path is an
                                   // installed one; bit 7: no Device pointer
  size_t at = 3;
  std::vector<std::vector<UINT8>> paths;
  for (size_t k = 0; k < count; ++k) {
    const size_t n = at < size ? std::min<size_t>(data[at], size - at - 1) : 0;
    paths.push_back(PathBuffer(at < size ? data + at + 1 : nullptr, n));
    at += 1 + n;
  }
  std::vector<UINT8> own_caller = PathBuffer(data + std::min(at, size), std::min(size - std::min(at, size), kMaxCaller));
  const size_t pick = (choice >> 2) % count;
  UINT8* caller = (choice & 2) ? paths[pick].data() : own_caller.data();

  std::vector<EFI_HANDLE> handles;
  for (size_t k = 0; k < count; ++k) {
    EFI_HANDLE h = nullptr;
    Require(InstallProtocolInterface(&h, &g_device_path_guid, EFI_NATIVE_INTERFACE, paths[k].data()) == EFI_SUCCESS);
    if (others & (1u << k)) {
      Require(InstallProtocolInterface(&h, &g_other_guid, EFI_NATIVE_INTERFACE, &g_other_interface) == EFI_SUCCESS);
    }
    handles.push_back(h);
  }

  // The reference.
  const bool search_other = (choice & 1) != 0;
  EFI_STATUS want = EFI_NOT_FOUND;
  size_t best_size = 0;
  EFI_HANDLE best = nullptr;
  if (SoundSize(caller) == 0) {
    want = EFI_INVALID_PARAMETER;
  } else {
    const size_t caller_size = PrefixSize(caller);
    bool found = false;
    for (size_t k = 0; k < count; ++k) {
      if (search_other && !(others & (1u << k))) continue;
      const size_t measured = SoundSize(paths[k].data());
      if (measured == 0) continue;
      const size_t s = measured - 4;
      if (s > caller_size) continue;
      const bool match = s == 0 || paths[k].data() == caller || std::memcmp(paths[k].data(), caller, s) == 0;
      if (match && (!found || s > best_size)) {
        found = true;
        best_size = s;
        best = handles[k];
      }
    }
    if (found) want = (choice & 0x80) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }

  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(caller);
  EFI_HANDLE device = reinterpret_cast<EFI_HANDLE>(1);
  const EFI_STATUS got =
      LocateDevicePath(search_other ? &g_other_guid : &g_device_path_guid, &path, (choice & 0x80) ? nullptr : &device);
  Require(got == want);
  if (got == EFI_SUCCESS) {
    Require(device == best);
    Require(reinterpret_cast<UINT8*>(path) == caller + best_size);
  } else {
    Require(reinterpret_cast<UINT8*>(path) == caller);
    Require(device == reinterpret_cast<EFI_HANDLE>(1));
  }

  for (size_t k = 0; k < count; ++k) {
    if (others & (1u << k)) {
      Require(UninstallProtocolInterface(handles[k], &g_other_guid, &g_other_interface) == EFI_SUCCESS);
    }
    Require(UninstallProtocolInterface(handles[k], &g_device_path_guid, paths[k].data()) == EFI_SUCCESS);
  }
  const char* why = nullptr;
  Require(CheckDatabaseInvariants(&why));
  Require(CountHandlesSlow() == 0);
  return 0;
}
