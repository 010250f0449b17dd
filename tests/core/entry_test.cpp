/*
 * Runs the core's entry on hand-off lists built by a host machine and compares the halt reason it
 * returns. One list is sound; the others lack a record or hold a malformed one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/hand_off_list.h"
#include "host/machine.h"

namespace {

TEST(CoreEntry, SoundListIsTakenAndStartUpRunsToTheHandOff) {
  host::Machine m;
  void* list = m.Finish();
  const std::string reason = host::EnterCore(list);
  // The list now lives in pool: a copy that starts with the same PHIT record.
  ASSERT_NE(HandOffList, nullptr);
  EXPECT_NE(HandOffList, list);
  EXPECT_EQ(std::memcmp(HandOffList, list, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)), 0);
  // Even a sound list ends in a halt; this reason marks the end of start-up.
  EXPECT_EQ(reason, "no boot-device selection protocol arrived");
}

TEST(CoreEntry, MissingModuleRecordStopsStartUp) {
  host::MachineOptions o;
  o.add_module_record = false;
  host::Machine m(o);
  EXPECT_EQ(host::EnterCore(m.Finish()), "hand-off list has no module allocation record for the core");
}

TEST(CoreEntry, MissingCpuRecordStopsStartUp) {
  host::MachineOptions o;
  o.add_cpu_record = false;
  host::Machine m(o);
  EXPECT_EQ(host::EnterCore(m.Finish()), "hand-off list has no CPU record");
}

TEST(CoreEntry, ZeroLengthRecordStopsStartUpInsteadOfLooping) {
  host::Machine m;
  // A record of length 0 would never advance a walk that steps by length.
  m.Hobs().AddRaw(0x0077, 0);
  EXPECT_EQ(host::EnterCore(m.Finish()), "hand-off record with a length below 8");
}

}  // namespace
