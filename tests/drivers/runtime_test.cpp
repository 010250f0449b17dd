// The runtime driver through its image: SetVirtualAddressMap and
// ConvertPointer as an operating system uses them. After the call the test
// copies every runtime range to its new virtual address, takes the physical
// ranges away (PROT_NONE), and calls the runtime services there: any address
// that was not moved faults.
#include <sys/mman.h>

#include "drivers/images/runtime_probe.h"
#include "drivers/platform_env.h"
#include "event/event_debug.h"
#include "efi/variable.h"

namespace platform_test {
namespace {

// Takes the runtime drivers through an operating system's handover and checks them on both sides
// of it. The main fixture starts the drivers and a probe; its helpers then run in a fixed order,
// because each needs the result of the one before. ExitWithMap collects the runtime descriptors,
// ReserveVirtualSpace gives them virtual addresses, SetMap hands a copy to the firmware, and
// MoveRuntimeMemory copies the ranges and closes the old ones. The tests share runtime_map_ and
// alias_ through these helpers, and feed SetMap altered maps to see them refused. The last fixture
// makes the probe fail at start and counts the events left behind.
constexpr EFI_GUID kVendor = MakeGuid("4D7F2C18-2E0B-4B1B-9E2A-5C1D3B7A6E01");
constexpr UINTN EFI_OPTIONAL_PTR = 1;

// Pad brings the 40-byte EFI_MEMORY_DESCRIPTOR to the stride GetMemoryMap reports, so a vector of
// these can be filled by that call and passed back to SetVirtualAddressMap without repacking.
struct Descriptor {
  EFI_MEMORY_DESCRIPTOR D;
  UINT64 Pad;  // the core's descriptors are 48 bytes
};
static_assert(sizeof(Descriptor) == 48);

class RuntimeDriverTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    for (const char* driver : {DRIVER_RUNTIME, DRIVER_VARIABLE, DRIVER_VARIABLEWRITE, DRIVER_REALTIMECLOCK,
                               DRIVER_MONOTONICCOUNTER, DRIVER_RESET, RUNTIME_PROBE}) {
      MustStart(driver);
    }
    runtime_ = Locate<EFI_RUNTIME_ARCH_PROTOCOL>(EFI_RUNTIME_ARCH_PROTOCOL_GUID);
    probe_ = Locate<RUNTIME_PROBE_PROTOCOL>(RUNTIME_PROBE_PROTOCOL_GUID);
    ASSERT_NE(runtime_, nullptr);
    ASSERT_NE(probe_, nullptr);
    // This is the table's physical address. Once MoveRuntimeMemory has run it must go through
    // Virtual() before it is dereferenced.
    rt_ = SystemTable->RuntimeServices;
  }

  void TearDown() override {
    // Give the physical ranges back and drop the copy.
    for (const Descriptor& d : runtime_map_) {
      // Tests that never closed the ranges come through here too; the call then leaves them
      // accessible. It has to precede the base TearDown, so that whatever that touches in these
      // ranges can be reached again.
      mprotect(reinterpret_cast<void*>(d.D.PhysicalStart), d.D.NumberOfPages * 4096,
               PROT_READ | PROT_WRITE | PROT_EXEC);
    }
    if (alias_ != nullptr) munmap(alias_, alias_size_);
    PlatformTest::TearDown();
  }

  // The memory map an OS loader takes before ExitBootServices, and the exit.
  void ExitWithMap() {
    UINTN size = 0, key = 0, dsize = 0;
    UINT32 version = 0;
    // A size of zero makes the call fail on purpose: it still reports the bytes needed and the
    // descriptor stride.
    ASSERT_EQ(BootServices->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
    ASSERT_EQ(dsize, sizeof(Descriptor));
    // Eight spare descriptors leave room for the map to grow between the two calls. With 4800
    // bytes reported, 4800 / 48 + 8 gives 108 entries, and size becomes 5184.
    std::vector<Descriptor> map(size / dsize + 8);
    size = map.size() * dsize;
    ASSERT_EQ(BootServices->GetMemoryMap(&size, &map[0].D, &key, &dsize, &version), EFI_SUCCESS);
    // The second call has put the bytes really written into size, so this cuts off the unused
    // entries.
    map.resize(size / dsize);
    for (const Descriptor& d : map) {
      if ((d.D.Attribute & EFI_MEMORY_RUNTIME) != 0) runtime_map_.push_back(d);
    }
    ASSERT_FALSE(runtime_map_.empty());
    // Starts as a failure, so a halt before the assignment cannot pass for success.
    EFI_STATUS status = EFI_NOT_STARTED;
    // The key belongs to the map just taken. ExitBootServices refuses a stale key, so no boot
    // service that changes the memory map may run in between. An empty string from RunUntilHalt
    // means that nothing halted.
    ASSERT_EQ(core_test::RunUntilHalt([&] { status = BootServices->ExitBootServices(OwnImageHandle, key); }), "");
    ASSERT_EQ(status, EFI_SUCCESS);
  }

  // A fresh mapping the size of the arena, where the runtime ranges go.
  void ReserveVirtualSpace() {
    alias_size_ = machine_->Top() - machine_->Base();
    // Tries eight addresses, 1 TiB apart, until one is free. MAP_FIXED_NOREPLACE makes mmap fail
    // where something is already mapped instead of replacing it.
    for (uint64_t at = 0x500000000000; at < 0x580000000000 && alias_ == nullptr; at += 0x10000000000) {
      void* p = mmap(reinterpret_cast<void*>(at), alias_size_, PROT_READ | PROT_WRITE | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p != MAP_FAILED) alias_ = p;
    }
    ASSERT_NE(alias_, nullptr);
    // The new addresses are stored in runtime_map_ itself, so a later SetMap(runtime_map_) and
    // MoveRuntimeMemory agree on where each range goes.
    for (Descriptor& d : runtime_map_) d.D.VirtualStart = Virtual(d.D.PhysicalStart);
  }

  // One distance serves the whole arena. With a base of 0x100000 and the alias at 0x500000000000,
  // physical 0x123000 becomes 0x500000023000.
  UINT64 Virtual(UINT64 physical) const { return physical - machine_->Base() + reinterpret_cast<UINT64>(alias_); }
  template <typename T>
  T* Virtual(T* physical) const {
    return reinterpret_cast<T*>(Virtual(reinterpret_cast<UINT64>(physical)));
  }

  // The map comes by value, so runtime_map_ stays intact whatever the call does to the
  // descriptors. It must not be empty, since &map[0] is taken.
  EFI_STATUS SetMap(std::vector<Descriptor> map) {
    EFI_STATUS status = EFI_NOT_STARTED;
    EXPECT_EQ(core_test::RunUntilHalt([&] {
                status = rt_->SetVirtualAddressMap(map.size() * sizeof(Descriptor), sizeof(Descriptor),
                                                   EFI_MEMORY_DESCRIPTOR_VERSION, &map[0].D);
              }),
              "");
    return status;
  }

  // Copies the runtime ranges to their virtual addresses and takes the
  // physical ones away.
  void MoveRuntimeMemory() {
    // Must follow a successful SetMap. The firmware converts its pointers in place at the physical
    // addresses, and the copy carries the converted values along; an earlier copy would still hold
    // the old ones.
    for (const Descriptor& d : runtime_map_) {
      std::memcpy(reinterpret_cast<void*>(d.D.VirtualStart), reinterpret_cast<void*>(d.D.PhysicalStart),
                  d.D.NumberOfPages * 4096);
      ASSERT_EQ(mprotect(reinterpret_cast<void*>(d.D.PhysicalStart), d.D.NumberOfPages * 4096, PROT_NONE), 0);
    }
  }

  EFI_RUNTIME_ARCH_PROTOCOL* runtime_ = nullptr;
  RUNTIME_PROBE_PROTOCOL* probe_ = nullptr;
  EFI_RUNTIME_SERVICES* rt_ = nullptr;
  // Filled by ExitWithMap and empty before it, in which case TearDown has nothing to reopen.
  std::vector<Descriptor> runtime_map_;
  void* alias_ = nullptr;
  uint64_t alias_size_ = 0;
};

TEST_F(RuntimeDriverTest, TheRuntimeWorldRunsAtItsNewAddresses) {
  CHAR16 name[] = u"Kept";
  char value[] = "across the move";
  ASSERT_EQ(rt_->SetVariable(name, const_cast<EFI_GUID*>(&kVendor),
                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                             sizeof(value), value),
            EFI_SUCCESS);
  // Read at the physical address before the exit; its PoolAddress is compared with the converted
  // one later.
  RUNTIME_PROBE_READING before{};
  ASSERT_EQ(probe_->Read(probe_, &before), EFI_SUCCESS);
  EXPECT_EQ(before.GoneVirtual, 0u);
  ASSERT_NO_FATAL_FAILURE(ExitWithMap());
  EXPECT_TRUE(runtime_->AtRuntime);
  ASSERT_NO_FATAL_FAILURE(ReserveVirtualSpace());
  ASSERT_EQ(SetMap(runtime_map_), EFI_SUCCESS);
  // runtime_ is still a physical pointer, so this check has to come before MoveRuntimeMemory.
  EXPECT_TRUE(runtime_->VirtualMode);
  ASSERT_NO_FATAL_FAILURE(MoveRuntimeMemory());

  // From here on only the virtual addresses exist.
  EFI_SYSTEM_TABLE* st = Virtual(SystemTable);
  // Read out of the copied system table, so this pointer is right only if the firmware converted
  // it; the next line compares it with the translated rt_.
  EFI_RUNTIME_SERVICES* rt = st->RuntimeServices;
  ASSERT_EQ(rt, Virtual(rt_));
  // The tables' pointers changed, so their checksums had to be computed again.
  EXPECT_EQ(st->Hdr.CRC32, core_test::ExpectedCrc(&st->Hdr));
  EXPECT_EQ(rt->Hdr.CRC32, core_test::ExpectedCrc(&rt->Hdr));

  auto* probe = Virtual(probe_);
  RUNTIME_PROBE_READING after{};
  // The call goes through a function pointer stored in the copied interface. Had it kept its
  // physical value, the call would fault.
  ASSERT_EQ(probe->Read(probe, &after), EFI_SUCCESS);
  EXPECT_EQ(after.Pool, kProbePoolValue);
  EXPECT_EQ(after.Linked, kProbeLinkedValue);
  EXPECT_EQ(after.Changed, kProbeChangedValue);
  EXPECT_EQ(after.VirtualEvents, 1u);
  EXPECT_EQ(after.GoneVirtual, 1u);
  EXPECT_EQ(after.PoolAddress, Virtual(before.PoolAddress));
  EXPECT_EQ(after.RuntimeServicesAddress, reinterpret_cast<UINT64>(rt));
  EXPECT_EQ(after.TimeStatus, EFI_SUCCESS);
  EXPECT_GE(after.Time.Year, 2024);

  char back[64] = {};
  UINTN size = sizeof(back);
  ASSERT_EQ(rt->GetVariable(name, const_cast<EFI_GUID*>(&kVendor), nullptr, &size, back), EFI_SUCCESS);
  EXPECT_STREQ(back, value);
  char changed[] = "changed at runtime";
  ASSERT_EQ(rt->SetVariable(name, const_cast<EFI_GUID*>(&kVendor),
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                            sizeof(changed), changed),
            EFI_SUCCESS);
  // GetVariable left the 16 bytes of the first value in size. The new value takes 19, so without
  // this reset the buffer would be reported as too small.
  size = sizeof(back);
  ASSERT_EQ(rt->GetVariable(name, const_cast<EFI_GUID*>(&kVendor), nullptr, &size, back), EFI_SUCCESS);
  EXPECT_STREQ(back, changed);
  UINT32 high = 0;
  EXPECT_EQ(rt->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  // Once is all: the map cannot be set again, and ConvertPointer is over.
  std::vector<Descriptor> again = runtime_map_;
  EXPECT_EQ(rt->SetVirtualAddressMap(again.size() * sizeof(Descriptor), sizeof(Descriptor), 1, &again[0].D),
            EFI_UNSUPPORTED);
  // Just a number to convert; the closed physical range behind it is not read.
  VOID* pointer = reinterpret_cast<VOID*>(runtime_map_[0].D.PhysicalStart);
  EXPECT_EQ(rt->ConvertPointer(0, &pointer), EFI_UNSUPPORTED);
  EXPECT_EQ(core_test::RunUntilHalt([&] { rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr); }),
            "ResetSystem: shutdown, status Success");
}

TEST_F(RuntimeDriverTest, SetVirtualAddressMapWaitsForExitBootServices) {
  std::vector<Descriptor> empty(1);
  // The sizes and version are well formed, so the refusal is about the time of the call.
  EXPECT_EQ(rt_->SetVirtualAddressMap(sizeof(Descriptor), sizeof(Descriptor), 1, &empty[0].D), EFI_UNSUPPORTED);
  VOID* pointer = rt_;
  EXPECT_EQ(rt_->ConvertPointer(0, &pointer), EFI_UNSUPPORTED);
  EXPECT_EQ(pointer, rt_);
}

TEST_F(RuntimeDriverTest, BadMapsAreRefusedAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(ExitWithMap());
  ASSERT_NO_FATAL_FAILURE(ReserveVirtualSpace());
  std::vector<Descriptor> map = runtime_map_;
  const UINTN bytes = map.size() * sizeof(Descriptor);
  EXPECT_EQ(rt_->SetVirtualAddressMap(bytes, sizeof(Descriptor), 2, &map[0].D), EFI_INVALID_PARAMETER);
  // 32 bytes cannot hold the 40-byte descriptor. The 44 below can, but would start the second
  // descriptor at byte 44, which is no multiple of 8 for its UINT64 fields.
  EXPECT_EQ(rt_->SetVirtualAddressMap(bytes, 32, 1, &map[0].D), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVirtualAddressMap(bytes, 44, 1, &map[0].D), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVirtualAddressMap(bytes, sizeof(Descriptor), 1, nullptr), EFI_INVALID_PARAMETER);
  std::vector<Descriptor> unaligned = runtime_map_;
  // 0x10 is off the 4 KiB page boundary.
  unaligned[0].D.VirtualStart += 0x10;
  EXPECT_EQ(SetMap(unaligned), EFI_INVALID_PARAMETER);
  // A map that leaves out a runtime range holding an image gives no mapping.
  std::vector<Descriptor> missing;
  for (const Descriptor& d : runtime_map_) {
    if (d.D.Type != EfiRuntimeServicesCode) missing.push_back(d);
  }
  // Proves that at least one code range was dropped; otherwise the complete map would be
  // submitted.
  ASSERT_LT(missing.size(), runtime_map_.size());
  EXPECT_EQ(SetMap(missing), EFI_NO_MAPPING);
  EXPECT_FALSE(runtime_->VirtualMode);
  RUNTIME_PROBE_READING reading{};
  // The probe still answers at its physical address, and its zero event count shows that the
  // refusals came before any change event was signalled.
  ASSERT_EQ(probe_->Read(probe_, &reading), EFI_SUCCESS);
  EXPECT_EQ(reading.VirtualEvents, 0u);
  EXPECT_EQ(reading.Linked, kProbeLinkedValue);
  // The right map still works afterwards.
  ASSERT_EQ(SetMap(runtime_map_), EFI_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(MoveRuntimeMemory());
  auto* probe = Virtual(probe_);
  ASSERT_EQ(probe->Read(probe, &reading), EFI_SUCCESS);
  EXPECT_EQ(reading.VirtualEvents, 1u);
  EXPECT_EQ(reading.Changed, kProbeChangedValue);
}

// A runtime image that the map describes in pieces (its code apart from its
// data, as the memory attributes table splits it) moves only when every piece
// moves by the same distance.
TEST_F(RuntimeDriverTest, AnImageInPiecesMovesOnlyByOneDistance) {
  ASSERT_NO_FATAL_FAILURE(ExitWithMap());
  ASSERT_NO_FATAL_FAILURE(ReserveVirtualSpace());
  std::vector<Descriptor> torn = runtime_map_;
  size_t code_pieces = 0;
  for (Descriptor& d : torn) {
    if (d.D.Type == EfiRuntimeServicesCode && (d.D.Attribute & EFI_MEMORY_RO) != 0) {
      // Sends the read-only code 16 MiB further than the rest of its image, so no single distance
      // fits both.
      d.D.VirtualStart += 0x1000000;
      ++code_pieces;
    }
  }
  // Without a split image nothing would have been torn and the refusal below would test nothing.
  ASSERT_GT(code_pieces, 0u) << "the map splits no runtime image";
  EXPECT_EQ(SetMap(torn), EFI_NO_MAPPING);
  EXPECT_FALSE(runtime_->VirtualMode);
  ASSERT_EQ(SetMap(runtime_map_), EFI_SUCCESS);
}

// ConvertPointer as the virtual-address-change events see it, driven here
// by hand through an event of the test's own.
struct ConvertProbe {
  EFI_RUNTIME_SERVICES* Rt;
  // Holds the runtime address first and the boot address second, each as left by ConvertPointer.
  std::vector<std::pair<UINT64, EFI_STATUS>> Results;
  UINT64 RuntimeAddress;
  UINT64 BootAddress;
  VOID* Null = nullptr;
  EFI_STATUS NullRequired = 0, NullOptional = 0, NullAddress = 0;
};

VOID EFIAPI OnVirtualChange(EFI_EVENT, VOID* context) {
  auto* probe = static_cast<ConvertProbe*>(context);
  for (UINT64 address : {probe->RuntimeAddress, probe->BootAddress}) {
    // ConvertPointer rewrites its argument in place, so it gets a local copy and the probe keeps
    // the original for the comparison.
    VOID* pointer = reinterpret_cast<VOID*>(address);
    const EFI_STATUS status = probe->Rt->ConvertPointer(0, &pointer);
    probe->Results.push_back({reinterpret_cast<UINT64>(pointer), status});
  }
  // Two kinds of null are told apart: a valid address that holds a null pointer, which passes only
  // with the optional flag, and a null address, which is refused.
  probe->NullRequired = probe->Rt->ConvertPointer(0, &probe->Null);
  probe->NullOptional = probe->Rt->ConvertPointer(EFI_OPTIONAL_PTR, &probe->Null);
  probe->NullAddress = probe->Rt->ConvertPointer(0, nullptr);
}

TEST_F(RuntimeDriverTest, ConvertPointerMovesRuntimeAddressesOnly) {
  ConvertProbe probe{rt_, {}, 0, 0};
  EFI_EVENT event = nullptr;
  // CreateEvent is a boot service, so the event has to exist before the exit. SetVirtualAddressMap
  // then signals it.
  ASSERT_EQ(BootServices->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualChange, &probe, &event),
            EFI_SUCCESS);
  VOID* boot_pool = nullptr;
  // Boot services data is not runtime memory, so its address is in no descriptor of runtime_map_
  // and must come back unchanged.
  ASSERT_EQ(BootServices->AllocatePool(EfiBootServicesData, 64, &boot_pool), EFI_SUCCESS);
  probe.BootAddress = reinterpret_cast<UINT64>(boot_pool);
  // An address inside the table, to show that the offset within a range is kept.
  probe.RuntimeAddress = reinterpret_cast<UINT64>(rt_) + 8;
  ASSERT_NO_FATAL_FAILURE(ExitWithMap());
  ASSERT_NO_FATAL_FAILURE(ReserveVirtualSpace());
  ASSERT_EQ(SetMap(runtime_map_), EFI_SUCCESS);
  // Two results mean that the handler ran exactly once.
  ASSERT_EQ(probe.Results.size(), 2u);
  EXPECT_EQ(probe.Results[0].second, EFI_SUCCESS);
  EXPECT_EQ(probe.Results[0].first, Virtual(probe.RuntimeAddress));
  EXPECT_EQ(probe.Results[1].second, EFI_NOT_FOUND);
  EXPECT_EQ(probe.Results[1].first, probe.BootAddress);
  EXPECT_EQ(probe.NullRequired, EFI_INVALID_PARAMETER);
  EXPECT_EQ(probe.NullOptional, EFI_SUCCESS);
  EXPECT_EQ(probe.NullAddress, EFI_INVALID_PARAMETER);
}

class FailingRuntimeDriverTest : public PlatformTest {
 protected:
  // The HOB carries no data; its presence alone tells the probe to fail.
  void AddHobs(host::HobBuilder& hobs) override { hobs.AddGuid(RUNTIME_PROBE_FAIL_GUID, nullptr, 0); }
};

TEST_F(FailingRuntimeDriverTest, ADriverThatFailsLeavesNoRuntimeEventBehind) {
  MustStart(DRIVER_RUNTIME);
  auto* runtime = Locate<EFI_RUNTIME_ARCH_PROTOCOL>(EFI_RUNTIME_ARCH_PROTOCOL_GUID);
  ASSERT_NE(runtime, nullptr);
  auto count_events = [&] {
    UINTN n = 0;
    // The list is circular, so the walk ends when it is back at the head; an empty list counts as
    // 0.
    for (LIST_ENTRY* link = runtime->EventHead.ForwardLink; link != &runtime->EventHead; link = link->ForwardLink) n++;
    return n;
  };
  // The baseline is taken after the runtime driver has started, so that events already present do
  // not count against the probe.
  const UINTN runtime_events = count_events();
  const UINT64 events = LiveEventCount;
  EXPECT_EQ(Start(RUNTIME_PROBE), EFI_ABORTED);
  // Its exit and virtual-address-change events would call into freed pages.
  EXPECT_EQ(count_events(), runtime_events);
  EXPECT_EQ(LiveEventCount, events);
  EXPECT_EQ(Locate<VOID>(RUNTIME_PROBE_PROTOCOL_GUID), nullptr);
  // The exit still works with the events gone.
  EXPECT_EQ(ExitBootServicesNow(), EFI_SUCCESS);
}

}  // namespace
}  // namespace platform_test
