#include "host/machine.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/host/host_cpu.h"
#include "core/start.h"
#include "diag/stop.h"

namespace host {

namespace {

uint64_t MapArenaOrDie(uint64_t size) {
  if (!MapArena(size)) {
    std::fprintf(stderr, "dxehost: the arena could not be mapped\n");
    std::exit(2);
  }
  return ArenaBase();
}

}  // namespace

Machine::Machine(const MachineOptions& options)
    : base_(MapArenaOrDie(options.arena_size)),
      size_(options.arena_size),
      free_top_(base_ + options.arena_size),
      hobs_(reinterpret_cast<void*>(base_ + kHobListOffset), kHobListCapacity) {
  std::memset(reinterpret_cast<void*>(IdtAddress()), 0, kHobListOffset);
  ResetProcessor(IdtAddress());

  hobs_.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                        EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE |
                        EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE |
                        EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE,
                    base_, size_);
  // The earlier phase's IDT stays where it is.
  hobs_.AddMemoryAllocation(IdtAddress(), 0x1000, EfiBootServicesData);
  if (options.add_cpu_record) hobs_.AddCpu(options.memory_bits, options.io_bits);
  if (options.add_module_record) {
    core_base_ = Carve(options.core_image_size);
    hobs_.AddModuleAllocation(core_base_, options.core_image_size, EfiBootServicesCode, CoreFileGuid,
                              reinterpret_cast<uint64_t>(&DxeCoreEntry));
  }
}

uint64_t Machine::Carve(uint64_t size, uint64_t align) {
  if (align == 0 || (align & (align - 1)) != 0) {
    std::fprintf(stderr, "dxehost: an alignment of %" PRIu64 " bytes is not a power of two\n", align);
    std::exit(2);
  }
  // Below the hand-off list's buffer nothing may be carved; sizes are checked
  // before they are subtracted, so that no size wraps around the arena.
  const uint64_t floor = HobListAddress() + kHobListCapacity;
  const uint64_t free = free_top_ - floor;
  const uint64_t at = size <= free ? (free_top_ - size) & ~(align - 1) : 0;
  if (size > free || at < floor) {
    std::fprintf(stderr,
                 "dxehost: the arena is too small for %" PRIu64 " more bytes aligned to %" PRIu64 " (%" PRIu64
                 " bytes are free)\n",
                 size, align, free);
    std::exit(2);
  }
  free_top_ = at;
  return at;
}

uint64_t Machine::Place(const void* data, uint64_t size, uint64_t align) {
  // Rounded to whole pages; a size within a page of 2^64 is larger than any arena.
  const uint64_t pages = size > ~uint64_t{4095} ? ~uint64_t{4095} : (size + 4095) & ~uint64_t{4095};
  const uint64_t at = Carve(pages, align);
  std::memcpy(reinterpret_cast<void*>(at), data, size);
  hobs_.AddMemoryAllocation(at, pages, EfiBootServicesData);
  return at;
}

void* Machine::Finish() {
  hobs_.SetPhitMemory(base_, base_ + size_, free_top_);
  return hobs_.End();
}

void ResetProcessor(uint64_t idt_address, uint16_t idt_limit) {
  HostCpuReset();
  g_HostCpu.Idtr.Base = idt_address;
  g_HostCpu.Idtr.Limit = idt_limit;
  HostSetMsr(kMsrApicBase, 0xFEE00900);  // xAPIC enabled, boot processor
}

namespace {
sigjmp_buf g_core_exit;
const char* g_halt_reason = nullptr;

// A halt may come from inside signal handlers (a tick, a fault); the jump
// also restores the signal mask that was in force when the core was entered.
void OnHalt(const char* reason) {
  g_halt_reason = reason;
  siglongjmp(g_core_exit, 1);
}

int g_serial_fd = -1;

// One write per byte: async-signal-safe, so that output from a tick or from
// the exception report, which may interrupt other output, keeps its order
// and never meets a half-updated buffer. The line runs far faster than a
// real serial port would.
void SerialToFd(UINT8 byte) {
  while (write(g_serial_fd, &byte, 1) < 0 && errno == EINTR) {
  }
}
}  // namespace

std::string EnterCore(void* hob_list) {
  g_HostCpu.HaltHandler = &OnHalt;
  g_halt_reason = nullptr;
  if (sigsetjmp(g_core_exit, 1) == 0) {
    DxeCoreEntry(hob_list);
  }
  g_HostCpu.HaltHandler = nullptr;
  return g_halt_reason ? g_halt_reason : "";
}

void ConnectSerialToFd(int fd) {
  g_serial_fd = fd;
  g_HostCpu.SerialSink = fd >= 0 ? &SerialToFd : nullptr;
}

}  // namespace host
