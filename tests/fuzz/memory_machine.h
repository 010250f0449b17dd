// What the fuzz targets over the memory services share: one 8 MiB machine
// whose memory is brought up once per process, with bins for runtime data
// and ACPI reclaim memory, and the memory map read back.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/machine.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"
#include "memory/memory_init.h"
#include "memory/memory_internal.h"

namespace fuzz_memory {

inline void Require(bool condition) {
  if (!condition) std::abort();
}

inline const host::Machine& MemoryMachine() {
  static host::Machine* machine = nullptr;
  if (machine == nullptr) {
    host::MachineOptions options;
    options.arena_size = 8ull << 20;
    machine = new host::Machine(options);
    const EFI_MEMORY_TYPE_INFORMATION rows[] = {
        {EfiRuntimeServicesData, 16}, {EfiACPIReclaimMemory, 8}, {EfiLoaderData, 4}, {EfiMaxMemoryType, 0}};
    machine->Hobs().AddGuid(EFI_MEMORY_TYPE_INFORMATION_GUID, rows, sizeof(rows));
    EFI_PHYSICAL_ADDRESS base = 0;
    UINT64 length = 0;
    Require(BringUpMemory(machine->Finish(), &base, &length) == EFI_SUCCESS);
  }
  return *machine;
}

// The map, read with a buffer of exactly the size GetMemoryMap asks for:
// that size must suffice, nothing may be written past it, and a buffer one
// descriptor smaller must be refused without a write.
inline std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() {
  UINTN size = 0, key = 0, descriptor = 0;
  UINT32 version = 0;
  Require(GetMemoryMap(&size, nullptr, &key, &descriptor, &version) == EFI_BUFFER_TOO_SMALL);
  Require(descriptor >= sizeof(EFI_MEMORY_DESCRIPTOR) && size % descriptor == 0 && size != 0);
  const UINTN needed = size;
  std::vector<UINT8> buffer(needed + 2 * descriptor, 0xCC);
  size = needed - descriptor;
  Require(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptor, &version) ==
          EFI_BUFFER_TOO_SMALL);
  Require(size == needed);
  for (UINT8 byte : buffer) Require(byte == 0xCC);
  const EFI_STATUS status =
      GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptor, &version);
  Require(status == EFI_SUCCESS && size <= needed && size % descriptor == 0);
  for (UINTN i = needed; i < buffer.size(); ++i) Require(buffer[i] == 0xCC);
  std::vector<EFI_MEMORY_DESCRIPTOR> map(size / descriptor);
  for (size_t i = 0; i < map.size(); ++i) std::memcpy(&map[i], buffer.data() + i * descriptor, sizeof(map[i]));
  return map;
}

// What GetMemoryMap reports agrees with the map's records: descriptors do
// not overlap and cover exactly the records' pages, and every address has
// its record's type, or, for free memory inside a bin reported as its type,
// the bin's type (checked at each record's ends and at bin edges inside it).
inline void CheckReportedMap(const std::vector<EFI_MEMORY_DESCRIPTOR>& map) {
  UINT64 pages = 0;
  for (size_t i = 0; i < map.size(); ++i) {
    const EFI_MEMORY_DESCRIPTOR& d = map[i];
    Require(d.NumberOfPages != 0);
    pages += d.NumberOfPages;
    for (size_t j = 0; j < i; ++j) {
      const EFI_MEMORY_DESCRIPTOR& e = map[j];
      Require(d.PhysicalStart + d.NumberOfPages * 4096 <= e.PhysicalStart ||
              e.PhysicalStart + e.NumberOfPages * 4096 <= d.PhysicalStart);
    }
  }
  Require(pages * 4096 == MemoryMapBytes());
  auto type_at = [&](UINT64 at) -> UINT32 {
    for (const EFI_MEMORY_DESCRIPTOR& d : map) {
      if (d.PhysicalStart <= at && at < d.PhysicalStart + d.NumberOfPages * 4096) return d.Type;
    }
    Require(false);
    return 0;
  };
  auto reported_bin = [](UINT64 at) -> UINT32 {
    for (UINT32 t = 0; t < EfiMaxMemoryType; ++t) {
      const TypeBinRecord& b = TypeBin[t];
      if (b.ReportedAsType && b.BinPages != 0 && b.BinStart <= at && at <= b.BinEnd) return t;
    }
    return EfiConventionalMemory;
  };
  for (MemoryRangeEntry* e : LIST_RANGE(&MemoryMapList, MemoryRangeEntry, Link)) {
    std::vector<UINT64> points = {e->Start, e->End};
    for (UINT32 t = 0; t < EfiMaxMemoryType; ++t) {
      const TypeBinRecord& b = TypeBin[t];
      if (b.BinPages == 0) continue;
      for (UINT64 p : {b.BinStart - 1, b.BinStart, b.BinEnd, b.BinEnd + 1}) {
        if (e->Start <= p && p <= e->End) points.push_back(p);
      }
    }
    for (UINT64 p : points) {
      const UINT32 want = e->Type == EfiConventionalMemory ? reported_bin(p) : e->Type;
      Require(type_at(p) == want);
    }
  }
}

inline UINT64 FreePageCount() {
  UINT64 n = 0;
  for (const EFI_MEMORY_DESCRIPTOR& d : MemoryMap()) {
    if (d.Type == EfiConventionalMemory) n += d.NumberOfPages;
  }
  return n;
}

}  // namespace fuzz_memory
