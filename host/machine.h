// The earlier boot phase, played by the host: it lays out a machine in the
// arena, describes it in a hand-off list and enters the core.
#pragma once

#include <cstdint>
#include <string>

#include "host/arena.h"
#include "host/hob_builder.h"

namespace host {

struct MachineOptions {
  uint64_t arena_size = kDefaultArenaSize;
  uint8_t memory_bits = 36;
  uint8_t io_bits = 16;
  uint64_t core_image_size = 256 * 1024;
  bool add_cpu_record = true;
  bool add_module_record = true;
};

// A machine in the arena: an IDT at the bottom, the hand-off list above it,
// the core's module allocation at the top, and whatever Place() puts below it.
//
//   Machine m;                    // PHIT, system memory, IDT, module record
//   m.Hobs().AddFv(m.Place(fv, n), n);
//   std::string why = EnterCore(m.Finish());
class Machine {
 public:
  explicit Machine(const MachineOptions& options = MachineOptions{});

  HobBuilder& Hobs() { return hobs_; }
  // Copies `size` bytes to the top of the remaining free memory (aligned to
  // `align`), records the range as allocated and returns its address.
  uint64_t Place(const void* data, uint64_t size, uint64_t align = 4096);
  // Reserves `size` bytes below the placed data without a record; returns the
  // address. A block the arena cannot hold ends the process with "the arena
  // is too small for ..." (exit status 2).
  uint64_t Carve(uint64_t size, uint64_t align = 4096);
  // Ends the list (setting the PHIT free range) and returns its address.
  void* Finish();

  uint64_t Base() const { return base_; }
  uint64_t Top() const { return base_ + size_; }
  uint64_t IdtAddress() const { return base_; }
  uint64_t HobListAddress() const { return base_ + kHobListOffset; }
  uint64_t CoreImageBase() const { return core_base_; }
  uint64_t FreeTop() const { return free_top_; }

  static constexpr uint64_t kHobListOffset = 0x1000;
  static constexpr uint64_t kHobListCapacity = 0x10000;

 private:
  uint64_t base_;
  uint64_t size_;
  uint64_t core_base_ = 0;
  uint64_t free_top_;
  HobBuilder hobs_;
};

// Resets the emulated processor and points its IDTR at the machine's IDT.
void ResetProcessor(uint64_t idt_address, uint16_t idt_limit = 0x0FFF);

// Enters the core with `hob_list` and returns when the core halts: the text
// is the reason the core gave.
std::string EnterCore(void* hob_list);

// Sends every byte written to COM1 to file descriptor `fd` (-1: nowhere),
// safely from signal context too.
void ConnectSerialToFd(int fd);

}  // namespace host
