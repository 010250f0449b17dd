// What the fuzz targets over the memory services share: one 8 MiB machine
// whose memory is brought up once per process, and the memory map read back.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/machine.h"
#include "memory/memory.h"
#include "memory/memory_init.h"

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
    EFI_PHYSICAL_ADDRESS base = 0;
    UINT64 length = 0;
    Require(BringUpMemory(machine->Finish(), &base, &length) == EFI_SUCCESS);
  }
  return *machine;
}

inline std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() {
  UINTN size = 0, key = 0, descriptor = 0;
  UINT32 version = 0;
  std::vector<UINT8> buffer;
  EFI_STATUS status = EFI_BUFFER_TOO_SMALL;
  while (status == EFI_BUFFER_TOO_SMALL) {
    buffer.resize(size + 4 * sizeof(EFI_MEMORY_DESCRIPTOR));
    size = buffer.size();
    status = GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptor, &version);
  }
  Require(status == EFI_SUCCESS && descriptor >= sizeof(EFI_MEMORY_DESCRIPTOR) && size % descriptor == 0);
  std::vector<EFI_MEMORY_DESCRIPTOR> map(size / descriptor);
  for (size_t i = 0; i < map.size(); ++i) std::memcpy(&map[i], buffer.data() + i * descriptor, sizeof(map[i]));
  return map;
}

inline UINT64 FreePageCount() {
  UINT64 n = 0;
  for (const EFI_MEMORY_DESCRIPTOR& d : MemoryMap()) {
    if (d.Type == EfiConventionalMemory) n += d.NumberOfPages;
  }
  return n;
}

}  // namespace fuzz_memory
