// Fuzzes the memory bring-up and the GCD maps built from a hand-off list:
// BringUpMemory (the first memory range, the memory type information record
// that sizes the bins) and BuildSpaceMaps (CPU record widths, resource,
// memory allocation and volume records, the move of the list into pool).
//
// Input: the list itself, copied to the same fixed address as in the other
// hand-off list targets, so their corpora seed this one. Only lists that pass
// CheckHandOffList are brought up. System memory must be memory the machine
// has (the core writes into what the list calls free): a system memory
// resource that lies outside the arena is moved into it, keeping its low
// address bits; every other record is used as it stands. The memory and GCD
// state is set back to power-on before each input; a bring-up that stops
// start-up (no safe first range) ends the input.
//
// After a bring-up: the memory map, pool and both GCD maps keep their
// invariants; every page of the memory map lies in the arena and in GCD
// system memory; the list was not overwritten before it was copied, and the
// copy holds its bytes; GetMemoryMap's size fits exactly.
#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arch/host/host_cpu.h"
#include "common/hand_off_list.h"
#include "event/tpl.h"
#include "host/arena.h"
#include "memory/gcd.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"
#include "memory/memory_init.h"
#include "memory/memory_internal.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Where the other hand-off list targets put the list.
constexpr uint64_t kListOffset = 0x10000;
constexpr size_t kMaxInput = 0x20000;

// The power-on values of the memory services' static state, taken before
// the first bring-up.
struct PowerOn {
  TypeBinRecord Bins[kTypeBinCount];
  EFI_MEMORY_TYPE_INFORMATION Rows[kTypeReserveRows + 1];
};
PowerOn g_power_on;

void TakePowerOn() {
  static bool taken = false;
  if (taken) return;
  taken = true;
  Require(host::MapArena());
  std::memcpy(g_power_on.Bins, TypeBin, sizeof(TypeBin));
  std::memcpy(g_power_on.Rows, TypeReserveList, sizeof(TypeReserveList));
}

void BackToPowerOn() {
  ForgetMemoryMap();
  MapKeyCounter = 0;
  LastUnbinnedRuntimeKey = 0;
  std::memcpy(TypeBin, g_power_on.Bins, sizeof(TypeBin));
  std::memcpy(TypeReserveList, g_power_on.Rows, sizeof(TypeReserveList));
  DefaultRangeTop = ~UINT64{0};
  DefaultRangeBottom = ~UINT64{0};
  BinsReserved = false;
  InitializeListHead(&MemorySpaceList);
  InitializeListHead(&IoSpaceList);
  MapLock = MakePriorityLock(TPL_NOTIFY);
  GcdMemoryLock = MakePriorityLock(TPL_NOTIFY);
  GcdIoLock = MakePriorityLock(TPL_NOTIFY);
  ActiveTpl = TPL_APPLICATION;
  HandOffList = nullptr;
}

std::jmp_buf g_stopped;
void OnHalt(const char*) { std::longjmp(g_stopped, 1); }

bool InArenaRange(uint64_t start, uint64_t length) {
  const uint64_t base = host::ArenaBase(), top = base + host::ArenaSize();
  return start >= base && start <= top && length <= top - start;
}

// Moves system memory resources that lie outside the arena into it.
void KeepSystemMemoryInTheArena(void* list) {
  const uint64_t base = host::ArenaBase(), size = host::ArenaSize();
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(list)) {
    if (h->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) continue;
    auto* r = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
    if (r->ResourceType != EFI_RESOURCE_SYSTEM_MEMORY || InArenaRange(r->PhysicalStart, r->ResourceLength)) continue;
    r->PhysicalStart = base + r->PhysicalStart % size;
    r->ResourceLength = std::min<uint64_t>(r->ResourceLength, base + size - r->PhysicalStart);
  }
}

bool IsSystem(EFI_GCD_MEMORY_TYPE t) { return t == EfiGcdMemoryTypeSystemMemory || t == EfiGcdMemoryTypeMoreReliable; }

// Every byte of [start, end] lies in GCD system memory.
bool InGcdSystemMemory(uint64_t start, uint64_t end) {
  for (uint64_t at = start;;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    if (GetMemorySpaceDescriptor(at, &d) != EFI_SUCCESS || !IsSystem(d.GcdMemoryType)) return false;
    const uint64_t last = d.BaseAddress + d.Length - 1;
    if (last >= end) return true;
    at = last + 1;
  }
}

void CheckAfterBringUp(const std::vector<uint8_t>& original, uint64_t list_size) {
  const char* why = nullptr;
  Require(CheckMemoryMapInvariants(&why));
  Require(CheckPoolInvariants(&why));
  Require(CheckGcdInvariants(&why));
  // The pool copy of the list holds what the earlier phase wrote.
  Require(HandOffList != nullptr && std::memcmp(HandOffList, original.data(), list_size) == 0);
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    Require(InArenaRange(e->Start, e->End - e->Start + 1));
    Require(InGcdSystemMemory(e->Start, e->End));
  }
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 version = 0;
  Require(GetMemoryMap(&size, nullptr, &key, &dsize, &version) == EFI_BUFFER_TOO_SMALL && dsize == 48);
  std::vector<uint8_t> buffer(size + 48, 0xCC);
  const UINTN needed = size;
  Require(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &dsize, &version) ==
          EFI_SUCCESS);
  Require(size <= needed);
  for (size_t i = needed; i < buffer.size(); ++i) Require(buffer[i] == 0xCC);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TakePowerOn();
  if (size > kMaxInput) return 0;
  auto* list = reinterpret_cast<uint8_t*>(host::ArenaBase() + kListOffset);
  if (size != 0) std::memcpy(list, data, size);
  if (CheckHandOffList(list, reinterpret_cast<UINTN>(list) + size, nullptr) != EFI_SUCCESS) return 0;
  KeepSystemMemoryInTheArena(list);
  const uint64_t list_size = PhitOf(list)->EfiFreeMemoryBottom - reinterpret_cast<uint64_t>(list);
  const std::vector<uint8_t> original(list, list + list_size);

  BackToPowerOn();
  HandOffList = list;
  g_HostCpu.HaltHandler = &OnHalt;
  if (setjmp(g_stopped) == 0) {
    EFI_PHYSICAL_ADDRESS base = 0;
    UINT64 length = 0;
    Require(BringUpMemory(list, &base, &length) == EFI_SUCCESS);
    Require(InArenaRange(base, length) && length >= FirstRangeMinimum() - 0x10000);
    // The first range is not the list: the list is still as it was.
    Require(std::memcmp(list, original.data(), list_size) == 0);
    VOID* moved = list;
    const EFI_STATUS status = BuildSpaceMaps(&moved, base, length);
    if (status == EFI_SUCCESS) {
      Require(moved == HandOffList && moved != list);
      CheckAfterBringUp(original, list_size);
    } else {
      Require(status == EFI_NOT_FOUND || status == EFI_OUT_OF_RESOURCES);
    }
  }
  g_HostCpu.HaltHandler = nullptr;
  return 0;
}
