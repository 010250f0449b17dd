// Fuzzes the pool services with a sequence of calls, valid and invalid. The
// memory services run once per process over a small machine; each input
// frees what it took.
//
// Input: 3-byte operations (opcode, two argument bytes). Every block the
// target holds is filled with its own byte and must still hold it when it is
// freed; refused calls (bad types, no output pointer, a second free,
// a free of an address that is no pool block) must report
// EFI_INVALID_PARAMETER and change nothing; FreePages of a held block's
// pages and an allocation while the map's lock is held are refused too. The
// pool and map invariants are checked as the sequence goes, with the map as
// GetMemoryMap reports it, and at the end free memory must not shrink from
// one input to the next beyond the map's spare pages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory_machine.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"
#include "memory/memory_init.h"

namespace {

using fuzz_memory::Require;
using fuzz_memory::FreePageCount;

constexpr UINT64 kPage = 4096;

struct Block {
  UINT8* Address;
  UINTN Size;
  UINT8 Fill;
};

void BringUp() { (void)fuzz_memory::MemoryMachine(); }

bool Intact(const Block& b) {
  for (UINTN i = 0; i < b.Size; ++i) {
    if (b.Address[i] != b.Fill) return false;
  }
  return true;
}

void CheckInvariants() {
  const char* why = nullptr;
  Require(CheckPoolInvariants(&why));
  Require(CheckMemoryMapInvariants(&why));
}

// Sizes around the class boundaries, a page and beyond.
UINTN SizeOf(UINT8 b) {
  constexpr UINTN kSizes[] = {0, 1, 7, 8, 9, 16, 24, 31, 32, 33, 63, 64, 100, 127, 128, 255, 256, 500, 1000, 1023,
                              1024, 2000, 2048, 3000, 4000, 4048, 4072, 4096, 4097, 8192, 10000, 40000};
  return kSizes[b % 32] + (b >> 5);
}

constexpr UINT32 kTypes[] = {EfiBootServicesData, EfiLoaderData, EfiRuntimeServicesData, EfiACPIMemoryNVS,
                             0x70000000u, 0x80000001u, EfiBootServicesCode, EfiReservedMemoryType};
constexpr UINT32 kBadTypes[] = {EfiConventionalMemory, EfiPersistentMemory, EfiMaxMemoryType, 0x6FFFFFFFu};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BringUp();
  static UINT64 steady_free = 0;
  std::vector<Block> held;
  UINT8 next_fill = 1;
  for (size_t i = 0; i + 3 <= size && i < 3 * 128; i += 3) {
    const UINT8 op = data[i] % 8, a = data[i + 1], b = data[i + 2];
    switch (op) {
      case 0:
      case 1: {  // allocate
        VOID* p = nullptr;
        const UINTN n = SizeOf(b);
        const EFI_STATUS s = AllocatePool(EFI_MEMORY_TYPE(kTypes[a % 8]), n, &p);
        if (s != EFI_SUCCESS) {
          Require(s == EFI_OUT_OF_RESOURCES);
          break;
        }
        Require(p != nullptr && reinterpret_cast<UINTN>(p) % 8 == 0);
        Block blk{static_cast<UINT8*>(p), n, next_fill++};
        if (next_fill == 0) next_fill = 1;
        std::memset(blk.Address, blk.Fill, n);
        held.push_back(blk);
        break;
      }
      case 2: {  // free, and sometimes free again
        if (held.empty()) break;
        const size_t k = a % held.size();
        Require(Intact(held[k]));
        Require(FreePool(held[k].Address) == EFI_SUCCESS);
        if (b & 1) Require(FreePool(held[k].Address) == EFI_INVALID_PARAMETER);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
      case 3: {  // refused calls
        VOID* p = nullptr;
        Require(AllocatePool(EFI_MEMORY_TYPE(kBadTypes[a % 4]), SizeOf(b), &p) == EFI_INVALID_PARAMETER);
        Require(AllocatePool(EFI_MEMORY_TYPE(kTypes[a % 8]), SizeOf(b), nullptr) == EFI_INVALID_PARAMETER);
        Require(FreePool(nullptr) == EFI_INVALID_PARAMETER);
        break;
      }
      case 4: {  // a free of an address inside a held block, never a block's start
        if (held.empty()) break;
        const Block& blk = held[a % held.size()];
        if (blk.Size < 48) break;
        // Its own bytes, not a head, lie before the address.
        const UINTN offset = 24 + 8 * (b % ((blk.Size - 24) / 8));
        Require(FreePool(blk.Address + offset) == EFI_INVALID_PARAMETER);
        break;
      }
      case 6: {  // the pages of a held block are the pool's: FreePages refuses them
        if (held.empty()) break;
        const Block& blk = held[a % held.size()];
        const EFI_PHYSICAL_ADDRESS page = reinterpret_cast<UINTN>(blk.Address) & ~(kPage - 1);
        Require(FreePages(page, 1 + b % 3) == EFI_NOT_FOUND);
        Require(FreePages(page, 0) == EFI_INVALID_PARAMETER);
        break;
      }
      case 7: {  // an allocation from code that runs while the map's lock is held
        AcquirePriorityLock(&MapLock);
        VOID* p = reinterpret_cast<VOID*>(1);
        Require(AllocatePool(EFI_MEMORY_TYPE(kTypes[a % 8]), SizeOf(b), &p) == EFI_OUT_OF_RESOURCES && p == nullptr);
        ReleasePriorityLock(&MapLock);
        fuzz_memory::CheckReportedMap(fuzz_memory::MemoryMap());
        break;
      }
      default: {  // a free of an address in pages that hold no pool
        EFI_PHYSICAL_ADDRESS pages = 0;
        if (AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages) != EFI_SUCCESS) break;
        auto* page = reinterpret_cast<UINT8*>(pages);
        std::memset(page, b, kPage);
        Require(FreePool(page + 24 + 8 * (a % 32)) == EFI_INVALID_PARAMETER);
        Require(FreePages(pages, 1) == EFI_SUCCESS);
        break;
      }
    }
    if (i % 48 == 0) CheckInvariants();
  }
  for (const Block& blk : held) {
    Require(Intact(blk));
    Require(FreePool(blk.Address) == EFI_SUCCESS);
  }
  CheckInvariants();
  const UINT64 free_now = FreePageCount();
  if (steady_free == 0) steady_free = free_now;
  Require(free_now + 16 >= steady_free);
  return 0;
}
