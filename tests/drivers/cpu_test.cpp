// The CPU driver through its image: the interrupt flag of the emulated
// processor, the counter, interrupt handler registration and the memory
// attributes it records (read back through the memory attribute protocol).
#include "drivers/platform_env.h"
#include "efi/protocol/memory_attribute.h"
#include "core/service_tables.h"

namespace platform_test {
namespace {

// Starts the CPU driver and checks it from the caller's side, through the CPU protocol and the
// memory attribute protocol. Control goes in through those two, or through core services that call
// the driver in turn. Results come back as status codes, as the emulated processor's state in
// g_HostCpu, or as attributes read again. Attributes set through either protocol land in one
// record, so a change made through the CPU protocol shows up in the other. Within a test the order
// of calls matters, since later expectations build on what earlier calls left registered or
// recorded.
class CpuDriverTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    MustStart(DRIVER_CPU);
    cpu_ = Locate<EFI_CPU_ARCH_PROTOCOL>(EFI_CPU_ARCH_PROTOCOL_GUID);
    attributes_ = Locate<EFI_MEMORY_ATTRIBUTE_PROTOCOL>(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID);
    // A fatal failure in SetUp keeps the test body from running, so the tests use both pointers
    // without checking them again.
    ASSERT_NE(cpu_, nullptr);
    ASSERT_NE(attributes_, nullptr);
  }
  EFI_CPU_ARCH_PROTOCOL* cpu_ = nullptr;
  EFI_MEMORY_ATTRIBUTE_PROTOCOL* attributes_ = nullptr;
};

TEST_F(CpuDriverTest, InterruptMembersDriveTheEmulatedFlag) {
  // Starts as the opposite of the first expected answer, so a call that reports success without
  // writing the state is caught.
  BOOLEAN state = TRUE;
  ASSERT_EQ(cpu_->DisableInterrupt(cpu_), EFI_SUCCESS);
  EXPECT_FALSE(g_HostCpu.InterruptsEnabled);
  ASSERT_EQ(cpu_->GetInterruptState(cpu_, &state), EFI_SUCCESS);
  EXPECT_EQ(state, FALSE);
  ASSERT_EQ(cpu_->EnableInterrupt(cpu_), EFI_SUCCESS);
  EXPECT_TRUE(g_HostCpu.InterruptsEnabled);
  ASSERT_EQ(cpu_->GetInterruptState(cpu_, &state), EFI_SUCCESS);
  EXPECT_EQ(state, TRUE);
  // The flag changed behind the driver's back is what it reports.
  ArchDisableInterrupts();
  ASSERT_EQ(cpu_->GetInterruptState(cpu_, &state), EFI_SUCCESS);
  EXPECT_EQ(state, FALSE);
  EXPECT_EQ(cpu_->GetInterruptState(cpu_, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CpuDriverTest, PriorityLevelsMaskInterruptsThroughTheDriver) {
  // Once the protocol arrived, the core masks and unmasks through it.
  ArchEnableInterrupts();
  // Starting the driver may already have masked interrupts, so the test looks for growth from this
  // count and not for a fixed number.
  const UINT32 disables = g_HostCpu.InterruptDisableCount;
  const EFI_TPL old = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_FALSE(g_HostCpu.InterruptsEnabled);
  EXPECT_GT(g_HostCpu.InterruptDisableCount, disables);
  // The flag comes back only because interrupts were enabled before the raise and the old level
  // lies below the one that masks them.
  BootServices->RestoreTPL(old);
  EXPECT_TRUE(g_HostCpu.InterruptsEnabled);
}

TEST_F(CpuDriverTest, TimerValueCountsNanosecondsOfTheHostClock) {
  UINT64 first = 0, second = 0, period = 0;
  ASSERT_EQ(cpu_->GetTimerValue(cpu_, 0, &first, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 1000000u);  // femtoseconds: 1 ns
  // Read between the two driver calls, so the second value can be no smaller than this one only if
  // the driver counts on the same clock from the same origin.
  const uint64_t host_before = host::HostServicesTable().MonotonicNanoseconds();
  // The period is optional and may be null. The value pointer is not, as the last check of this
  // test shows.
  ASSERT_EQ(cpu_->GetTimerValue(cpu_, 0, &second, nullptr), EFI_SUCCESS);
  EXPECT_GE(second, first);
  EXPECT_GE(second, host_before);
  EXPECT_EQ(cpu_->NumberOfTimers, 1u);
  // Timer indexes start at 0, so with one timer index 1 is the first that does not exist.
  EXPECT_EQ(cpu_->GetTimerValue(cpu_, 1, &first, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cpu_->GetTimerValue(cpu_, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// The two handlers do nothing because only registration is tested. They need to be separate
// functions so that a second owner can ask for a vector already taken.
VOID EFIAPI HandlerA(EFI_EXCEPTION_TYPE, VOID*) {}
VOID EFIAPI HandlerB(EFI_EXCEPTION_TYPE, VOID*) {}

TEST_F(CpuDriverTest, InterruptHandlersRegisterOncePerVectorAndUnregister) {
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, 0x40, HandlerA), EFI_SUCCESS);
  // A taken vector is not handed over: HandlerB gets 0x40 only after a null handler has removed
  // HandlerA. Vector 0x41 is unaffected meanwhile, and removing from an empty vector is an error.
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, 0x40, HandlerB), EFI_ALREADY_STARTED);
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, 0x41, HandlerB), EFI_SUCCESS);
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, 0x40, nullptr), EFI_SUCCESS);
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, 0x40, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, 0x40, HandlerB), EFI_SUCCESS);
  // Vectors run from 0 to 255, so 256 and -1 are the nearest values outside on either side. The
  // type is signed, which means a check against the upper bound alone would let -1 through.
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, 256, HandlerA), EFI_UNSUPPORTED);
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, -1, HandlerA), EFI_UNSUPPORTED);
}

TEST_F(CpuDriverTest, FlushDataCacheTakesTheTypesX86Has) {
  EXPECT_EQ(cpu_->FlushDataCache(cpu_, 0x1000, 0x1000, 0), EFI_SUCCESS);  // write back and invalidate
  EXPECT_EQ(cpu_->FlushDataCache(cpu_, 0x1000, 0x1000, 2), EFI_SUCCESS);  // invalidate
  // Type 1 is a defined flush type that the driver turns down, hence unsupported. Type 3 lies past
  // the last defined one, hence an invalid parameter.
  EXPECT_EQ(cpu_->FlushDataCache(cpu_, 0x1000, 0x1000, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(cpu_->FlushDataCache(cpu_, 0x1000, 0x1000, 3), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cpu_->Init(cpu_, 0), EFI_UNSUPPORTED);
}

// One call and the status it must return. The table fills the fields by position, and three
// neighbours share the type UINT64, so reordering them would compile and quietly test something
// else.
struct AttributeCase {
  const char* Name;
  UINT64 Base;
  UINT64 Length;
  UINT64 Attributes;
  EFI_STATUS Want;
};

TEST_F(CpuDriverTest, SetMemoryAttributesChecksItsArguments) {
  // At most one cache type, whole pages and a range that ends within the address space. The last
  // page is the edge case: 0xFFFFFFFFFFFFF000 + 0x1000 wraps to 0 in 64 bits, yet its last byte is
  // still addressable, so it must pass while a length of 0x2000 must not.
  const AttributeCase cases[] = {
      {"one cache type", 0x100000, 0x2000, EFI_MEMORY_WB, EFI_SUCCESS},
      {"write protect", 0x100000, 0x1000, EFI_MEMORY_WP, EFI_SUCCESS},
      {"cache type and protection", 0x100000, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_XP, EFI_SUCCESS},
      {"protection only", 0x100000, 0x1000, EFI_MEMORY_RO | EFI_MEMORY_XP, EFI_SUCCESS},
      {"nothing at all", 0x100000, 0x1000, 0, EFI_SUCCESS},
      {"up to the top of memory", 0xFFFFFFFFFFFFF000, 0x1000, EFI_MEMORY_WB, EFI_SUCCESS},
      {"two cache types", 0x100000, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
      {"zero length", 0x100000, 0, EFI_MEMORY_WB, EFI_INVALID_PARAMETER},
      {"unaligned base", 0x100800, 0x1000, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {"unaligned length", 0x100000, 0x800, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {"past the top of memory", 0xFFFFFFFFFFFFF000, 0x2000, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {"runtime bit", 0x100000, 0x1000, EFI_MEMORY_RUNTIME, EFI_UNSUPPORTED},
      {"non-volatile bit", 0x100000, 0x1000, EFI_MEMORY_NV, EFI_UNSUPPORTED},
  };
  for (const AttributeCase& c : cases) {
    // The rows run in order against one driver, so accepted ones stay recorded for those that
    // follow. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(cpu_->SetMemoryAttributes(cpu_, c.Base, c.Length, c.Attributes), c.Want) << c.Name;
  }
}

TEST_F(CpuDriverTest, ProtectionIsRecordedAndReadBackByRange) {
  UINT64 got = ~0ull;
  ASSERT_EQ(attributes_->GetMemoryAttributes(attributes_, 0x200000, 0x4000, &got), EFI_SUCCESS);
  EXPECT_EQ(got, 0u);
  // Read-only on two pages in the middle of four.
  ASSERT_EQ(attributes_->SetMemoryAttributes(attributes_, 0x201000, 0x2000, EFI_MEMORY_RO), EFI_SUCCESS);
  // The four pages now disagree, none on 0x200000 and read-only on 0x201000, so no single answer
  // fits the range and the call reports that instead of a mix.
  EXPECT_EQ(attributes_->GetMemoryAttributes(attributes_, 0x200000, 0x4000, &got), EFI_NO_MAPPING);
  ASSERT_EQ(attributes_->GetMemoryAttributes(attributes_, 0x201000, 0x2000, &got), EFI_SUCCESS);
  EXPECT_EQ(got, EFI_MEMORY_RO);
  ASSERT_EQ(attributes_->GetMemoryAttributes(attributes_, 0x203000, 0x1000, &got), EFI_SUCCESS);
  EXPECT_EQ(got, 0u);
  // Set adds to what is there; clear takes away only what it names.
  ASSERT_EQ(attributes_->SetMemoryAttributes(attributes_, 0x200000, 0x4000, EFI_MEMORY_XP), EFI_SUCCESS);
  ASSERT_EQ(attributes_->GetMemoryAttributes(attributes_, 0x201000, 0x1000, &got), EFI_SUCCESS);
  EXPECT_EQ(got, EFI_MEMORY_RO | EFI_MEMORY_XP);
  ASSERT_EQ(attributes_->ClearMemoryAttributes(attributes_, 0x201000, 0x2000, EFI_MEMORY_RO), EFI_SUCCESS);
  ASSERT_EQ(attributes_->GetMemoryAttributes(attributes_, 0x200000, 0x4000, &got), EFI_SUCCESS);
  EXPECT_EQ(got, EFI_MEMORY_XP);
  // A cache type alone leaves the protection; the CPU protocol with
  // protection bits sets exactly those.
  ASSERT_EQ(cpu_->SetMemoryAttributes(cpu_, 0x200000, 0x4000, EFI_MEMORY_WC), EFI_SUCCESS);
  ASSERT_EQ(attributes_->GetMemoryAttributes(attributes_, 0x200000, 0x4000, &got), EFI_SUCCESS);
  EXPECT_EQ(got, EFI_MEMORY_XP);
  // Page 0x202000 held XP and now reads RP alone. Setting RP through the attribute protocol would
  // have added to it and given both.
  ASSERT_EQ(cpu_->SetMemoryAttributes(cpu_, 0x202000, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_RP), EFI_SUCCESS);
  ASSERT_EQ(attributes_->GetMemoryAttributes(attributes_, 0x202000, 0x1000, &got), EFI_SUCCESS);
  EXPECT_EQ(got, EFI_MEMORY_RP);
}

TEST_F(CpuDriverTest, MemoryAttributeProtocolRefusesWhatItCannotDo) {
  UINT64 got = 0;
  EXPECT_EQ(attributes_->GetMemoryAttributes(attributes_, 0x200000, 0x1000, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(attributes_->GetMemoryAttributes(attributes_, 0x200000, 0, &got), EFI_INVALID_PARAMETER);
  // The same kind of mistake has different codes in the two protocols: an unaligned base is an
  // invalid parameter here but unsupported in the CPU protocol.
  EXPECT_EQ(attributes_->GetMemoryAttributes(attributes_, 0x200010, 0x1000, &got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(attributes_->SetMemoryAttributes(attributes_, 0x200000, 0x1000, EFI_MEMORY_WB), EFI_INVALID_PARAMETER);
  // Naming no attribute is refused here, while the CPU protocol accepts 0.
  EXPECT_EQ(attributes_->SetMemoryAttributes(attributes_, 0x200000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(attributes_->ClearMemoryAttributes(attributes_, 0x200000, 0x1000, EFI_MEMORY_UC), EFI_INVALID_PARAMETER);
}

TEST_F(CpuDriverTest, ManyDistinctRangesFillTheRecordAndAreRefusedWithoutChange) {
  // Every other page read-only: each needs two boundaries. The record holds
  // a bounded number; the call that does not fit fails and changes nothing.
  EFI_STATUS status = EFI_SUCCESS;
  UINT64 page = 0;
  // The increment also runs after the failing call, so page ends one past the refused index. If
  // index n is refused, page is n + 1, which is why the address below uses page - 1. The limit of
  // 1000 ends the loop should the record never fill.
  for (; page < 1000 && status == EFI_SUCCESS; page++) {
    status = attributes_->SetMemoryAttributes(attributes_, 0x10000000 + page * 0x2000, 0x1000, EFI_MEMORY_RO);
  }
  ASSERT_EQ(status, EFI_OUT_OF_RESOURCES);
  const UINT64 refused = 0x10000000 + (page - 1) * 0x2000;
  UINT64 got = ~0ull;
  ASSERT_EQ(attributes_->GetMemoryAttributes(attributes_, refused, 0x1000, &got), EFI_SUCCESS);
  EXPECT_EQ(got, 0u);
  // The range accepted just before must have survived the refusal.
  ASSERT_EQ(attributes_->GetMemoryAttributes(attributes_, refused - 0x2000, 0x1000, &got), EFI_SUCCESS);
  EXPECT_EQ(got, EFI_MEMORY_RO);
  // Joining the ranges again makes room.
  ASSERT_EQ(attributes_->SetMemoryAttributes(attributes_, 0x10000000, page * 0x2000, EFI_MEMORY_RO), EFI_SUCCESS);
  // The refused page now lies inside one merged read-only range, so adding XP splits it and needs
  // two new boundaries, the kind of room that had run out before.
  EXPECT_EQ(attributes_->SetMemoryAttributes(attributes_, refused, 0x1000, EFI_MEMORY_XP), EFI_SUCCESS);
}

TEST_F(CpuDriverTest, GcdAttributeChangesReachTheDriver) {
  // The DXE services set cache attributes through the CPU protocol: with
  // the driver present the call succeeds and the GCD map takes them.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
  const EFI_PHYSICAL_ADDRESS base = machine_->Base() + 0x200000;
  ASSERT_EQ(DxeServicesTable.GetMemorySpaceDescriptor(base, &descriptor), EFI_SUCCESS);
  // Without this capability the set below could fail for a reason that has nothing to do with the
  // driver.
  ASSERT_NE(descriptor.Capabilities & EFI_MEMORY_WT, 0u);
  ASSERT_EQ(DxeServicesTable.SetMemorySpaceAttributes(base, 0x1000, EFI_MEMORY_WT), EFI_SUCCESS);
  ASSERT_EQ(DxeServicesTable.GetMemorySpaceDescriptor(base, &descriptor), EFI_SUCCESS);
  // Only the WT bit is compared, since the descriptor may carry other attributes.
  EXPECT_EQ(descriptor.Attributes & EFI_MEMORY_WT, EFI_MEMORY_WT);
}

}  // namespace
}  // namespace platform_test
