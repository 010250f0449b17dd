// Arrival of architectural protocols: interface slots, the timer's tick
// function, the runtime lists' handover and what is never reported.
#include "core_env.h"
#include "event/timer.h"
#include "handle/handle.h"

namespace {

using core_test::BootedCore;
using core_test::InstallThroughTable;

// The rows of cases must stand in registry order, because one index i is used for both cases and
// RequiredArchProtocols. Seven rows have an interface slot to check; the last six have only the
// Present flag.
TEST_F(BootedCore, EachRequiredArrivalFillsItsSlotAndPresence) {
  core_test::FakeSecurity security;
  core_test::FakeCpu cpu;
  core_test::FakeMetronome metronome;
  core_test::FakeTimer timer;
  core_test::FakeBds bds;
  core_test::FakeWatchdog watchdog;
  core_test::FakeRuntime runtime;
  core_test::PresenceOnly presence[6];
  struct Case {
    const EFI_GUID* Guid;
    VOID* Interface;
    // Holds the address of the core's global pointer, not its value, so the loop reads what the
    // slot contains after the install.
    VOID* const* Slot;  // null for presence-only protocols
  };
  const Case cases[] = {
      {&EFI_SECURITY_ARCH_PROTOCOL_GUID, &security.Protocol, reinterpret_cast<VOID* const*>(&SecurityArch)},
      {&EFI_CPU_ARCH_PROTOCOL_GUID, &cpu.Protocol, reinterpret_cast<VOID* const*>(&CpuArch)},
      {&EFI_METRONOME_ARCH_PROTOCOL_GUID, &metronome.Protocol, reinterpret_cast<VOID* const*>(&MetronomeArch)},
      {&EFI_TIMER_ARCH_PROTOCOL_GUID, &timer.Protocol, reinterpret_cast<VOID* const*>(&TimerArch)},
      {&EFI_BDS_ARCH_PROTOCOL_GUID, &bds.Protocol, reinterpret_cast<VOID* const*>(&BdsArch)},
      {&EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, &watchdog.Protocol, reinterpret_cast<VOID* const*>(&WatchdogArch)},
      {&EFI_RUNTIME_ARCH_PROTOCOL_GUID, &runtime.Protocol, reinterpret_cast<VOID* const*>(&RuntimeArch)},
      {&EFI_VARIABLE_ARCH_PROTOCOL_GUID, &presence[0], nullptr},
      {&EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, &presence[1], nullptr},
      {&EFI_CAPSULE_ARCH_PROTOCOL_GUID, &presence[2], nullptr},
      {&EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, &presence[3], nullptr},
      {&EFI_RESET_ARCH_PROTOCOL_GUID, &presence[4], nullptr},
      {&EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, &presence[5], nullptr},
  };
  // Stops here on a count mismatch, since the loop would otherwise index the two tables out of
  // step.
  ASSERT_EQ(std::size(cases), kRequiredArchProtocolCount);
  // Before pass i, rows 0 to i-1 have arrived. At i = 0 the security row is the first missing;
  // once it is installed, pass 1 must find the CPU row. An arrival that marked the wrong row would
  // therefore show up on a later pass.
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The check after dispatch names the first missing one, in table order.
    ASSERT_EQ(FirstMissingArchProtocol(), &RequiredArchProtocols[i]);
    EXPECT_TRUE(CompareGuid(RequiredArchProtocols[i].ProtocolGuid, cases[i].Guid)) << i;
    InstallThroughTable(*cases[i].Guid, cases[i].Interface);
    EXPECT_TRUE(RequiredArchProtocols[i].Present) << i;
    if (cases[i].Slot != nullptr) {
      EXPECT_EQ(*cases[i].Slot, cases[i].Interface) << i;
    }
  }
  EXPECT_EQ(FirstMissingArchProtocol(), nullptr);
}

// Both objects are bare data with no functions, so only the stored addresses can be checked. Row 0
// of the optional table belongs to the first GUID and row 1 to the second.
TEST_F(BootedCore, OptionalArrivalsFillTheirSlots) {
  core_test::PresenceOnly security2, smm;
  InstallThroughTable(EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2);
  InstallThroughTable(EFI_SMM_BASE2_PROTOCOL_GUID, &smm);
  EXPECT_EQ(static_cast<VOID*>(Security2Arch), &security2);
  EXPECT_EQ(static_cast<VOID*>(SmmBase2), &smm);
  EXPECT_TRUE(OptionalArchProtocols[0].Present);
  EXPECT_TRUE(OptionalArchProtocols[1].Present);
}

// InstallThroughTable makes a new handle on each call, so the second install is another instance
// of the protocol and not a duplicate on the same handle.
TEST_F(BootedCore, ProtocolInstalledAgainMovesTheSlotToTheNewest) {
  core_test::FakeMetronome first, second;
  InstallThroughTable(EFI_METRONOME_ARCH_PROTOCOL_GUID, &first.Protocol);
  InstallThroughTable(EFI_METRONOME_ARCH_PROTOCOL_GUID, &second.Protocol);
  EXPECT_EQ(MetronomeArch, &second.Protocol);
}

TEST_F(BootedCore, TimerArrivalRegistersTheTickFunctionExactlyOnce) {
  core_test::FakeTimer timer;
  InstallThroughTable(EFI_TIMER_ARCH_PROTOCOL_GUID, &timer.Protocol);
  // Must be an ASSERT, because the next line reads element 0 and an empty vector has none.
  ASSERT_EQ(timer.Registered.size(), 1u);
  EXPECT_EQ(timer.Registered[0], &OnTimerTick);
  // Other arrivals do not register it again.
  core_test::FakeMetronome metronome;
  InstallThroughTable(EFI_METRONOME_ARCH_PROTOCOL_GUID, &metronome.Protocol);
  EXPECT_EQ(timer.Registered.size(), 1u);
}

// One object carries both kinds of list entry, so it can sit in the image list and the event list
// at once and be identified by a single address. Image has to stay the first member: ImagesOf
// casts an image entry straight to Linked.
struct Linked {
  EFI_RUNTIME_IMAGE_ENTRY Image{};
  EFI_RUNTIME_EVENT_ENTRY Event{};
};

// Walks the circular list from the head's forward link until it is back at the head, which is not
// an entry itself. An empty list, whose head points to itself, gives an empty vector.
std::vector<Linked*> ImagesOf(LIST_ENTRY* head) {
  std::vector<Linked*> out;
  for (LIST_ENTRY* e = head->ForwardLink; e != head; e = e->ForwardLink) {
    out.push_back(reinterpret_cast<Linked*>(CONTAINER_OF(e, EFI_RUNTIME_IMAGE_ENTRY, Link)));
  }
  return out;
}
std::vector<Linked*> EventsOf(LIST_ENTRY* head) {
  std::vector<Linked*> out;
  for (LIST_ENTRY* e = head->ForwardLink; e != head; e = e->ForwardLink) {
    auto* ev = CONTAINER_OF(e, EFI_RUNTIME_EVENT_ENTRY, Link);
    // Event does not sit at offset 0 in Linked, so its offset is subtracted to get back to the
    // enclosing object.
    out.push_back(reinterpret_cast<Linked*>(reinterpret_cast<UINT8*>(ev) - offsetof(Linked, Event)));
  }
  return out;
}

TEST_F(BootedCore, RuntimeArrivalTakesOverEarlierImagesAndEventsInOrder) {
  // Until a runtime protocol arrives the slot points to the core's own template, so the four
  // insertions below go into the template's lists.
  ASSERT_EQ(RuntimeArch, &RuntimeArchTemplate);
  Linked a, b, c, resident;
  InsertTailList(&RuntimeArch->ImageHead, &a.Image.Link);
  InsertTailList(&RuntimeArch->ImageHead, &b.Image.Link);
  // Events go in as b, a while images went in as a, b, so a handover that mixed up the two lists
  // or changed their order would be noticed.
  InsertTailList(&RuntimeArch->EventHead, &b.Event.Link);
  InsertTailList(&RuntimeArch->EventHead, &a.Event.Link);

  core_test::FakeRuntime runtime;
  // The driver's own record may already hold entries: the handed-over ones follow them.
  InsertTailList(&runtime.Protocol.ImageHead, &resident.Image.Link);
  InstallThroughTable(EFI_RUNTIME_ARCH_PROTOCOL_GUID, &runtime.Protocol);
  ASSERT_EQ(RuntimeArch, &runtime.Protocol);
  // Inserted through the slot after the arrival, so c lands in the driver's list behind the
  // entries handed over: resident, a, b, c.
  InsertTailList(&RuntimeArch->ImageHead, &c.Image.Link);

  EXPECT_EQ(ImagesOf(&runtime.Protocol.ImageHead), (std::vector<Linked*>{&resident, &a, &b, &c}));
  EXPECT_EQ(EventsOf(&runtime.Protocol.EventHead), (std::vector<Linked*>{&b, &a}));
  // The entries now hang on the driver's heads, so the template's heads must no longer lead to
  // them.
  EXPECT_TRUE(IsListEmpty(&RuntimeArchTemplate.ImageHead));
  EXPECT_TRUE(IsListEmpty(&RuntimeArchTemplate.EventHead));
  // The back links are whole too: walking backwards gives the reverse.
  EXPECT_EQ(runtime.Protocol.ImageHead.BackLink, &c.Image.Link);
  EXPECT_EQ(c.Image.Link.BackLink, &b.Image.Link);
}

TEST_F(BootedCore, NullInterfaceCountsOnlyForProtocolsNeededForPresence) {
  // Presence-only protocols are commonly installed without an interface; a
  // protocol the core calls or links into cannot be used without one.
  struct Case {
    const EFI_GUID* Guid;
    // Index into RequiredArchProtocols; the ASSERT in the loop confirms that it matches Guid
    // before Present is read there.
    size_t Row;
    bool Present;
  };
  const Case cases[] = {
      {&EFI_TIMER_ARCH_PROTOCOL_GUID, 3, false},
      {&EFI_RUNTIME_ARCH_PROTOCOL_GUID, 6, false},
      {&EFI_CPU_ARCH_PROTOCOL_GUID, 1, false},
      {&EFI_VARIABLE_ARCH_PROTOCOL_GUID, 7, true},
      {&EFI_RESET_ARCH_PROTOCOL_GUID, 11, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(CompareGuid(RequiredArchProtocols[c.Row].ProtocolGuid, c.Guid)) << c.Row;
    InstallThroughTable(*c.Guid, nullptr);
    EXPECT_EQ(RequiredArchProtocols[c.Row].Present, c.Present ? TRUE : FALSE) << c.Row;
  }
  EXPECT_EQ(TimerArch, nullptr);
  EXPECT_EQ(CpuArch, nullptr);
  // For the runtime slot, "not arrived" means the template and not null, so code that links into
  // its lists keeps working.
  EXPECT_EQ(RuntimeArch, &RuntimeArchTemplate);
  // The real runtime protocol arriving afterwards still takes the lists over.
  Linked early;
  // Goes into the template's list, which proves that the refused null interface left that list
  // usable.
  InsertTailList(&RuntimeArch->ImageHead, &early.Image.Link);
  core_test::FakeRuntime runtime;
  InstallThroughTable(EFI_RUNTIME_ARCH_PROTOCOL_GUID, &runtime.Protocol);
  EXPECT_EQ(RuntimeArch, &runtime.Protocol);
  EXPECT_EQ(ImagesOf(&runtime.Protocol.ImageHead), std::vector<Linked*>{&early});
}

TEST_F(BootedCore, RuntimeArrivalChecksumsThePointerPage) {
  ASSERT_NE(SystemTablePointer, nullptr);
  // 0x400000 bytes is 4 MiB, so the structure must start on a 4 MiB boundary.
  EXPECT_EQ(reinterpret_cast<UINT64>(SystemTablePointer) % 0x400000, 0u);
  EXPECT_EQ(SystemTablePointer->Signature, 0x5453595320494249ull);
  EXPECT_EQ(SystemTablePointer->EfiSystemTableBase, reinterpret_cast<UINT64>(SystemTable));
  EXPECT_EQ(SystemTablePointer->Crc32, 0u);

  // Has to be in place before the install below, as the checksum is computed during the runtime
  // protocol's arrival.
  BootServices->CalculateCrc32 = core_test::ZlibCrc32;
  core_test::FakeRuntime runtime;
  InstallThroughTable(EFI_RUNTIME_ARCH_PROTOCOL_GUID, &runtime.Protocol);
  EFI_SYSTEM_TABLE_POINTER copy = *SystemTablePointer;
  // The checksum covers the structure with its own field at zero, so the expected value is
  // computed over a copy with that field cleared.
  copy.Crc32 = 0;
  EXPECT_EQ(SystemTablePointer->Crc32, crc32(0, reinterpret_cast<const Bytef*>(&copy), sizeof(copy)));
}

// Needs no booted machine, as it reads only the GUID pointers of the registry tables.
TEST(ArchRegistry, TablesEndWithNullGuidAndKeepTheirOrder) {
  const EFI_GUID* required[] = {
      &EFI_SECURITY_ARCH_PROTOCOL_GUID,        &EFI_CPU_ARCH_PROTOCOL_GUID,
      &EFI_METRONOME_ARCH_PROTOCOL_GUID,       &EFI_TIMER_ARCH_PROTOCOL_GUID,
      &EFI_BDS_ARCH_PROTOCOL_GUID,             &EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID,
      &EFI_RUNTIME_ARCH_PROTOCOL_GUID,         &EFI_VARIABLE_ARCH_PROTOCOL_GUID,
      &EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID,  &EFI_CAPSULE_ARCH_PROTOCOL_GUID,
      &EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, &EFI_RESET_ARCH_PROTOCOL_GUID,
      &EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID,
  };
  // Compares addresses and not GUID contents, so each row must refer to the very same GUID object.
  for (size_t i = 0; i < std::size(required); ++i) EXPECT_EQ(RequiredArchProtocols[i].ProtocolGuid, required[i]);
  // The count leaves out the closing row, so indexing with it reaches the null entry that ends the
  // table.
  EXPECT_EQ(RequiredArchProtocols[kRequiredArchProtocolCount].ProtocolGuid, nullptr);
  EXPECT_EQ(OptionalArchProtocols[0].ProtocolGuid, &EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  EXPECT_EQ(OptionalArchProtocols[1].ProtocolGuid, &EFI_SMM_BASE2_PROTOCOL_GUID);
  EXPECT_EQ(OptionalArchProtocols[kOptionalArchProtocolCount].ProtocolGuid, nullptr);
}

}  // namespace
