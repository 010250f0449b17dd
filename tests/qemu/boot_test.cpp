// The firmware on a virtual machine: QEMU starts the stage with a volume,
// the stage loads the core, and the serial log and QEMU's exit status show
// what happened.
#include <gtest/gtest.h>

#include <string>

#include "platform/qemu/exit_codes.h"
#include "qemu/qemu_run.h"

namespace {

std::string Volume(const char* name) { return std::string(DXE_QEMU_TEST_VOLUMES) + "/" + name + ".fv"; }

std::string Describe(const qemu::Outcome& o) {
  return "exited " + std::to_string(o.Exited) + " status " + std::to_string(o.Status) + " stopped " +
         std::to_string(o.Stopped) + " timed out " + std::to_string(o.TimedOut) + "\nlog:\n" + o.Log;
}

TEST(QemuBoot, TheCoreStartsFromTheStageAndItsHaltReasonReachesCom1) {
  const std::string halt = "DXE core halted: no boot-device selection protocol arrived\n";
  const qemu::Outcome o = qemu::Start({Volume("core_only"), {}, halt, 30});
  ASSERT_TRUE(o.Stopped) << Describe(o);
  const size_t stage = o.Log.find("stage: DXE core at ");
  ASSERT_NE(stage, std::string::npos) << o.Log;
  EXPECT_LT(stage, o.Log.find(halt));
  EXPECT_EQ(o.Log.find("stage: processor exception"), std::string::npos) << o.Log;
  EXPECT_EQ(o.Log.find("X64 Exception Type"), std::string::npos) << o.Log;
}

struct StageFailure {
  const char* name;
  std::string volume;
  std::vector<std::string> extra;
  StageExit code;
  const char* reason;
};

void PrintTo(const StageFailure& f, std::ostream* os) { *os << f.name; }

class QemuStageFailure : public testing::TestWithParam<StageFailure> {};

TEST_P(QemuStageFailure, PrintsItsReasonAndExitsWithItsOwnStatus) {
  const StageFailure& f = GetParam();
  const qemu::Outcome o = qemu::Start({f.volume, f.extra, "", 30});
  ASSERT_TRUE(o.Exited) << Describe(o);
  EXPECT_EQ(o.Status, QemuExitStatus(f.code)) << o.Log;
  EXPECT_NE(o.Log.find(std::string("stage: ") + f.reason), std::string::npos) << o.Log;
  EXPECT_EQ(o.Log.find("stage: DXE core at"), std::string::npos) << "the core must not have started:\n" << o.Log;
  EXPECT_EQ(o.Log.find("DXE core halted"), std::string::npos) << o.Log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QemuStageFailure,
    testing::Values(
        StageFailure{"NoModule", "", {}, kStageNoVolume, "no firmware volume was passed as a module"},
        StageFailure{"NotAVolume", std::string(DXE_QEMU_TEST_VOLUMES) + "/../CTestTestfile.cmake", {},
                     kStageBadVolume, "the module is not a firmware volume"},
        StageFailure{"NoCoreFile", Volume("no_core"), {}, kStageNoCoreFile, "the volume holds no DXE core file"},
        StageFailure{"CoreFileWithoutImage", Volume("core_without_image"), {}, kStageBadCoreImage,
                     "the core file has no PE32 or TE section"},
        StageFailure{"CoreImageRefused", Volume("core_not_an_image"), {}, kStageBadCoreImage,
                     "the loader refused the core's image headers"},
        StageFailure{"TooLittleMemory", Volume("core_only"), {"-m", "8M"}, kStageNoMemory,
                     "the memory map leaves no room for the stage's window"}),
    [](const testing::TestParamInfo<StageFailure>& info) { return std::string(info.param.name); });

}  // namespace
