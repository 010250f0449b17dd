// LoadImage over arbitrary file bytes on a booted core. A load either fails
// and leaves nothing behind, or gives an image that lies inside its own
// pages and that UnloadImage frees. After every input the pages of the
// image code types, the handles, the debug table and the runtime image list
// are as before, and the map, pool and database invariants hold.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "arch/host/host_cpu.h"
#include "common/arch_slots.h"
#include "common/table_pointers.h"
#include "core/start.h"
#include "handle/handle.h"
#include "handle/handle_debug.h"
#include "host/machine.h"
#include "image/debug_image_info.h"
#include "image/image.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"

namespace {

std::jmp_buf g_halted;

void Boot() {
  static bool up = false;
  if (up) return;
  static host::Machine machine;
  g_HostCpu.HaltHandler = [](const char*) { std::longjmp(g_halted, 1); };
  if (setjmp(g_halted) != 0) std::abort();
  CoreStartBringUp(machine.Finish());
  up = true;
}

struct Snapshot {
  uint64_t CodePages[3] = {};  // loader, boot services and runtime services code
  UINTN Handles = 0;
  UINT32 DebugEntries = 0;
  UINTN RuntimeImages = 0;
  bool operator==(const Snapshot& o) const {
    return CodePages[0] == o.CodePages[0] && CodePages[1] == o.CodePages[1] && CodePages[2] == o.CodePages[2] &&
           Handles == o.Handles && DebugEntries == o.DebugEntries && RuntimeImages == o.RuntimeImages;
  }
};

Snapshot Take() {
  Snapshot s;
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 version = 0;
  if (GetMemoryMap(&size, nullptr, &key, &dsize, &version) != EFI_BUFFER_TOO_SMALL) __builtin_trap();
  std::vector<uint8_t> map(size + 8 * dsize);
  size = map.size();
  if (GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &dsize, &version) !=
      EFI_SUCCESS) {
    __builtin_trap();
  }
  for (UINTN at = 0; at + dsize <= size; at += dsize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + at);
    if (d->Type == EfiLoaderCode) s.CodePages[0] += d->NumberOfPages;
    if (d->Type == EfiBootServicesCode) s.CodePages[1] += d->NumberOfPages;
    if (d->Type == EfiRuntimeServicesCode) s.CodePages[2] += d->NumberOfPages;
  }
  EFI_HANDLE* handles = nullptr;
  if (LocateHandleBuffer(AllHandles, nullptr, nullptr, &s.Handles, &handles) != EFI_SUCCESS) __builtin_trap();
  (void)FreePool(handles);
  s.DebugEntries = DebugImageInfoTableHeader.TableSize;
  s.RuntimeImages = CountListEntriesSlow(&RuntimeArch->ImageHead);
  return s;
}

void CheckInvariants() {
  const char* why = "";
  if (!CheckMemoryMapInvariants(&why) || !CheckPoolInvariants(&why) || !CheckDatabaseInvariants(&why)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Boot();
  // The caller's buffer is what LoadImage reads; a copy of exactly the
  // input's size lets AddressSanitizer see any read past its end.
  std::vector<uint8_t> file(data, data + size);
  const Snapshot before = Take();
  EFI_HANDLE image = nullptr;
  const EFI_STATUS status = LoadImage(FALSE, OwnImageHandle, nullptr, file.empty() ? nullptr : file.data(),
                                      file.size(), &image);
  if (!EFI_ERROR(status)) {
    LoadedImageRecord* record = RecordFromHandle(image);
    if (record == nullptr || record->Started != 0) __builtin_trap();
    const uint64_t base = reinterpret_cast<uint64_t>(record->Info.ImageBase);
    const uint64_t end = record->PagesBase + record->PageCount * 4096;
    if (base < record->PagesBase || base + record->Info.ImageSize > end || end < base) __builtin_trap();
    CheckInvariants();
    if (UnloadImage(image) != EFI_SUCCESS) __builtin_trap();
  } else if (image != nullptr) {
    __builtin_trap();
  }
  if (!(Take() == before)) __builtin_trap();
  CheckInvariants();
  return 0;
}
