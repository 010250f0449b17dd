/*
 * Builds the machine state that the GCD tests run on and gives them checked views of it. A
 * hand-off list goes first to BringUpMemory, and the base and length that this returns go to
 * BuildSpaceMaps, so the maps exist only after both steps. FakeCpu takes the place of the
 * processor protocol through the global CpuArch. The space map readers and MemoryAt check the
 * invariants before they query, then return copies that the caller owns.
 */
#include "tests/memory_gcd/gcd_fixture.h"

#include <cstdio>
#include <cstring>

#include "common/arch_slots.h"
#include "common/hand_off_list.h"
#include "memory/memory.h"
#include "memory/memory_init.h"

namespace gcdtest {

// A failed ASSERT_EQ returns from this function only: BuildSpaceMaps is skipped when memory
// bring-up fails, but the caller keeps running.
void BringUp(VOID** list) {
  HandOffList = *list;
  EFI_PHYSICAL_ADDRESS base = 0;
  UINT64 length = 0;
  ASSERT_EQ(BringUpMemory(*list, &base, &length), EFI_SUCCESS);
  ASSERT_EQ(BuildSpaceMaps(list, base, length), EFI_SUCCESS);
}

void BringUpDefaultMachine(VOID** list_out) {
  static host::Machine* machine = nullptr;  // one per process: each test runs alone
  machine = new host::Machine();
  VOID* list = machine->Finish();
  BringUp(&list);
  if (list_out != nullptr) *list_out = list;
}

namespace {
EFI_STATUS EFIAPI RecordAttributes(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                   UINT64 attributes) {
  // The cast holds because Protocol is the first member of FakeCpu; a field placed ahead of it
  // would break it.
  auto* self = reinterpret_cast<FakeCpu*>(This);
  self->calls.push_back({base, length, attributes});
  return self->result;
}
EFI_STATUS EFIAPI InterruptSwitch(EFI_CPU_ARCH_PROTOCOL*) { return EFI_SUCCESS; }
}  // namespace

FakeCpu::FakeCpu() {
  Protocol.SetMemoryAttributes = RecordAttributes;
  Protocol.EnableInterrupt = InterruptSwitch;
  Protocol.DisableInterrupt = InterruptSwitch;
}
void FakeCpu::Install() { CpuArch = &Protocol; }

// Every snapshot and lookup also checks both maps, so that the checker runs
// after each operation a test makes.
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> MemoryMap() {
  EXPECT_GCD_SOUND();
  UINTN n = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* d = nullptr;
  EXPECT_EQ(GetMemorySpaceMap(&n, &d), EFI_SUCCESS);
  // The copy must come before FreePool, which releases the array that d points to.
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> out(d, d + n);
  if (d != nullptr) {
    EXPECT_EQ(FreePool(d), EFI_SUCCESS);
  }
  return out;
}

std::vector<EFI_GCD_IO_SPACE_DESCRIPTOR> IoMap() {
  EXPECT_GCD_SOUND();
  UINTN n = 0;
  EFI_GCD_IO_SPACE_DESCRIPTOR* d = nullptr;
  EXPECT_EQ(GetIoSpaceMap(&n, &d), EFI_SUCCESS);
  std::vector<EFI_GCD_IO_SPACE_DESCRIPTOR> out(d, d + n);
  if (d != nullptr) {
    EXPECT_EQ(FreePool(d), EFI_SUCCESS);
  }
  return out;
}

std::string Describe(const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>& map) {
  std::string s;
  char line[160];
  for (const auto& d : map) {
    std::snprintf(line, sizeof line, "%016llx-%016llx t%u c%016llx a%016llx i%p d%p\n",
                  (unsigned long long)d.BaseAddress, (unsigned long long)(d.BaseAddress + d.Length - 1),
                  d.GcdMemoryType, (unsigned long long)d.Capabilities, (unsigned long long)d.Attributes,
                  d.ImageHandle, d.DeviceHandle);
    s += line;
  }
  return s;
}

EFI_GCD_MEMORY_SPACE_DESCRIPTOR MemoryAt(uint64_t address) {
  EXPECT_GCD_SOUND();
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  EXPECT_EQ(GetMemorySpaceDescriptor(address, &d), EFI_SUCCESS);
  return d;
}

std::vector<EFI_MEMORY_DESCRIPTOR> ReadMemoryMap() {
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 version = 0;
  EXPECT_EQ(GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
  // Room for four descriptors beyond the reported size lets the second call succeed even if the
  // map has grown slightly.
  std::vector<uint8_t> buffer(size + 4 * dsize);
  size = buffer.size();
  EXPECT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &dsize, &version),
            EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  // Steps by the reported descriptor size, which may be larger than the structure; stepping by
  // sizeof would then misread every later entry.
  for (UINTN at = 0; at < size; at += dsize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, buffer.data() + at, sizeof d);
    out.push_back(d);
  }
  return out;
}

// The result points into map, so it is valid only while that vector lives unchanged.
const EFI_MEMORY_DESCRIPTOR* DescriptorAt(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, uint64_t address) {
  for (const auto& d : map) {
    if (d.PhysicalStart <= address && address < d.PhysicalStart + d.NumberOfPages * 4096) return &d;
  }
  return nullptr;
}

}  // namespace gcdtest
