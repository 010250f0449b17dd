#include <gtest/gtest.h>

#include "core/hob.h"
#include "host/machine.h"

namespace {

TEST(CoreEntry, SoundListIsTakenAndStartUpHalts) {
  host::Machine m;
  void* list = m.Finish();
  const std::string reason = host::EnterCore(list);
  EXPECT_EQ(HandOffList, list);
  EXPECT_EQ(reason, "start-up sequence complete as far as it is built");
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
  m.Hobs().AddRaw(0x0077, 0);
  EXPECT_EQ(host::EnterCore(m.Finish()), "hand-off record with a length below 8");
}

}  // namespace
