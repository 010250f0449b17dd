// Fuzzes the page services with a sequence of calls, valid and invalid,
// against a model of the pages this target holds. The memory services run
// once per process over a small machine; each input frees what it took.
//
// Input: 4-byte operations (opcode, three argument bytes). After every call
// the status is checked against the model (an allocation never overlaps a
// range the target holds; a refused call changes nothing the target holds),
// the memory map must show every held range with its type and agree with the
// map's records (free memory in a reported bin shows as the bin's type), the
// size GetMemoryMap asks for must fit exactly, and the map's own invariants
// must hold. Frees of the core's own pages (map records, pool pages), of the
// last byte of a range and with bad page counts are refused. At the end every
// range is freed, and free memory must not shrink from one input to the next
// beyond the map's spare pages.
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
using fuzz_memory::MemoryMap;

constexpr UINT64 kPage = 4096;

struct Held {
  UINT64 Start;
  UINT64 Pages;
  UINT32 Type;
};

UINT64 g_arena_base = 0;
UINT64 g_arena_top = 0;

void BringUp() {
  const host::Machine& machine = fuzz_memory::MemoryMachine();
  g_arena_base = machine.Base();
  g_arena_top = machine.Top();
}

// Every page the target holds is in the map with the type it was taken as.
void CheckHeld(const std::vector<Held>& held) {
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = MemoryMap();
  fuzz_memory::CheckReportedMap(map);
  for (const Held& h : held) {
    UINT64 at = h.Start;
    const UINT64 end = h.Start + h.Pages * kPage;
    while (at < end) {
      const EFI_MEMORY_DESCRIPTOR* found = nullptr;
      for (const auto& d : map) {
        if (d.PhysicalStart <= at && at < d.PhysicalStart + d.NumberOfPages * kPage) found = &d;
      }
      Require(found != nullptr && found->Type == h.Type);
      at = found->PhysicalStart + found->NumberOfPages * kPage;
    }
  }
  const char* why = nullptr;
  Require(CheckMemoryMapInvariants(&why));
}

bool OverlapsHeld(const std::vector<Held>& held, UINT64 start, UINT64 pages) {
  for (const Held& h : held) {
    if (start < h.Start + h.Pages * kPage && h.Start < start + pages * kPage) return true;
  }
  return false;
}

constexpr UINT32 kTypes[] = {EfiLoaderData, EfiBootServicesData, EfiRuntimeServicesData, EfiACPIReclaimMemory,
                             0x70000000u, 0x80000000u, EfiLoaderCode, EfiReservedMemoryType};
constexpr UINT32 kBadTypes[] = {EfiConventionalMemory, EfiPersistentMemory, EfiMaxMemoryType, 0x6FFFFFFFu};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BringUp();
  static UINT64 steady_free = 0;
  std::vector<Held> held;
  const UINT64 arena_pages = (g_arena_top - g_arena_base) / kPage;
  for (size_t i = 0; i + 4 <= size && i < 4 * 64; i += 4) {
    const UINT8 op = data[i] % 10, a = data[i + 1], b = data[i + 2], c = data[i + 3];
    const UINT32 type = kTypes[a % 8];
    const UINT64 pages = 1 + b % 32;
    EFI_PHYSICAL_ADDRESS memory = 0;
    switch (op) {
      case 0:  // any pages
      case 1: {  // below a maximum address inside the arena
        memory = op == 0 ? 0 : g_arena_base + (UINT64(c) * arena_pages / 256) * kPage + (a & 0x10 ? 0xFFF : 0);
        const UINT64 max = memory;
        const EFI_STATUS s = AllocatePages(op == 0 ? AllocateAnyPages : AllocateMaxAddress, EFI_MEMORY_TYPE(type),
                                           pages, &memory);
        if (s == EFI_SUCCESS) {
          Require(memory % kPage == 0 && !OverlapsHeld(held, memory, pages));
          Require(memory >= g_arena_base && memory + pages * kPage <= g_arena_top);
          if (op == 1) Require(memory + pages * kPage - 1 <= (max | 0xFFF));
          held.push_back({memory, pages, type});
        } else {
          Require(s == EFI_OUT_OF_RESOURCES);
        }
        break;
      }
      case 2: {  // at an address inside the arena, possibly unaligned
        memory = g_arena_base + (UINT64(c) * arena_pages / 256) * kPage + (a & 0x20 ? 0x800 : 0);
        const EFI_PHYSICAL_ADDRESS asked = memory;
        const EFI_STATUS s = AllocatePages(AllocateAddress, EFI_MEMORY_TYPE(type), pages, &memory);
        if (s == EFI_SUCCESS) {
          Require(memory == asked && asked % kPage == 0 && !OverlapsHeld(held, memory, pages));
          held.push_back({memory, pages, type});
        } else {
          // Unaligned, or some page of the range is not free.
          Require(s == EFI_NOT_FOUND);
        }
        break;
      }
      case 3:  // free a held range whole
      case 4: {  // free part of a held range: its head or its tail
        if (held.empty()) break;
        const size_t k = c % held.size();
        Held h = held[k];
        if (op == 3 || h.Pages == 1) {
          Require(FreePages(h.Start, h.Pages) == EFI_SUCCESS);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
          const UINT64 part = 1 + b % (h.Pages - 1);
          if (a & 1) {
            Require(FreePages(h.Start, part) == EFI_SUCCESS);
            held[k].Start += part * kPage;
          } else {
            Require(FreePages(h.Start + (h.Pages - part) * kPage, part) == EFI_SUCCESS);
          }
          held[k].Pages -= part;
        }
        break;
      }
      case 5: {  // refused frees: unaligned inside a held range, or outside all memory
        if (!held.empty() && (a & 1)) {
          const Held& h = held[c % held.size()];
          Require(FreePages(h.Start + 1 + b, 1) == EFI_INVALID_PARAMETER);
        } else {
          Require(FreePages(g_arena_top + UINT64(b) * kPage + (a & 2 ? 1 : 0), pages) == EFI_NOT_FOUND);
        }
        break;
      }
      case 6: {  // refused allocations: bad types, bad allocate type, no output
        const EFI_STATUS bad_type = AllocatePages(AllocateAnyPages, EFI_MEMORY_TYPE(kBadTypes[a % 4]), pages, &memory);
        Require(bad_type == EFI_INVALID_PARAMETER);
        Require(AllocatePages(EFI_ALLOCATE_TYPE(3 + b % 4), EFI_MEMORY_TYPE(type), pages, &memory) ==
                EFI_INVALID_PARAMETER);
        Require(AllocatePages(AllocateAnyPages, EFI_MEMORY_TYPE(type), pages, nullptr) == EFI_INVALID_PARAMETER);
        break;
      }
      case 8: {  // refused frees of a held range: its last byte, bad page counts
        if (held.empty()) break;
        const Held& h = held[c % held.size()];
        // The last byte of a record lies in no record (a record holds
        // Start <= address < End); inside one, it is an unaligned address.
        const UINT64 last = h.Start + h.Pages * kPage - 1;
        bool inside = false;
        for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
          inside = inside || (e->Start <= last && last < e->End);
        }
        Require(FreePages(last, 1) == (inside ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND));
        const UINT64 counts[] = {0, ~UINT64{0}, UINT64{1} << 52, ~UINT64{0} >> 12};
        Require(FreePages(h.Start, counts[b % 4]) == EFI_INVALID_PARAMETER);
        break;
      }
      case 9: {  // refused frees of the core's own pages: map records, a pool page
        const UINT64 record_page = PointerToAddress(MemoryMapList.ForwardLink) & ~(kPage - 1);
        Require(FreePages(record_page, 1 + b % 2) == EFI_NOT_FOUND);
        VOID* block = nullptr;
        if (AllocatePool(EFI_MEMORY_TYPE(type), 8 + 64 * (b % 64), &block) != EFI_SUCCESS) break;
        const UINT64 pool_page = PointerToAddress(block) & ~(kPage - 1);
        Require(FreePages(pool_page, 1) == EFI_NOT_FOUND);
        Require(FreePages(pool_page - (a & 1 ? kPage : 0), 2) == EFI_NOT_FOUND);
        Require(FreePool(block) == EFI_SUCCESS);
        break;
      }
      default: {  // an address range that wraps or holds no pages
        memory = ~UINT64{0} & ~(kPage - 1);
        Require(AllocatePages(AllocateAddress, EFI_MEMORY_TYPE(type), 2 + b, &memory) == EFI_NOT_FOUND);
        memory = g_arena_base + (UINT64(c) * arena_pages / 256) * kPage;
        Require(AllocatePages(AllocateAddress, EFI_MEMORY_TYPE(type), 0, &memory) == EFI_NOT_FOUND);
        break;
      }
    }
    CheckHeld(held);
  }
  for (const Held& h : held) Require(FreePages(h.Start, h.Pages) == EFI_SUCCESS);
  const char* why = nullptr;
  Require(CheckMemoryMapInvariants(&why));
  // The map may keep a few pages of spare records; beyond that nothing leaks.
  const UINT64 free_now = FreePageCount();
  if (steady_free == 0) steady_free = free_now;
  Require(free_now + 16 >= steady_free);
  return 0;
}
