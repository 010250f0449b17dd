// Drivers on a runner whose table of host services is missing, of another
// major revision, or older and shorter: the drivers that need the host fail
// with a status and are unloaded; the others start.
#include "drivers/platform_env.h"
#include "handle/handle_debug.h"

namespace platform_test {
namespace {

// Every driver whose back-end is the host's, and every driver without one.
const char* const kHostDrivers[] = {DRIVER_CPU,           DRIVER_TIMER,      DRIVER_METRONOME, DRIVER_RESET,
                                    DRIVER_REALTIMECLOCK, DRIVER_STATUSCODE, DRIVER_CONSOLE,   DRIVER_BDS};
const char* const kPlainDrivers[] = {DRIVER_SECURITY,         DRIVER_VARIABLE, DRIVER_CAPSULE,
                                     DRIVER_MONOTONICCOUNTER, DRIVER_CRC32,    DRIVER_RUNTIME};

class NoHostTableTest : public PlatformTest {
 protected:
  bool WithHostServices() const override { return false; }
};

TEST_F(NoHostTableTest, DriversThatNeedTheHostFailToStartAndLeaveNothing) {
  const size_t handles = CountHandlesSlow();
  for (const char* driver : kHostDrivers) EXPECT_EQ(Start(driver), EFI_NOT_FOUND) << driver;
  EXPECT_EQ(CountHandlesSlow(), handles);
  for (const char* driver : kPlainDrivers) EXPECT_EQ(Start(driver), EFI_SUCCESS) << driver;
}

class ForeignHostTableTest : public PlatformTest {
 protected:
  bool WithHostServices() const override { return false; }
  void AddHobs(host::HobBuilder& hobs) override {
    HOST_SERVICES table = host::HostServicesTable();
    table.Revision = 0x00020000;  // a major revision these drivers do not know
    hobs.AddGuid(HOST_SERVICES_GUID, &table, sizeof(table));
  }
};

TEST_F(ForeignHostTableTest, AnotherMajorRevisionIsRefused) {
  for (const char* driver : kHostDrivers) EXPECT_EQ(Start(driver), EFI_INCOMPATIBLE_VERSION) << driver;
}

class ShortHostTableTest : public PlatformTest {
 protected:
  bool WithHostServices() const override { return false; }
  void AddHobs(host::HobBuilder& hobs) override {
    // An older runner's table: it ends before the timer entries.
    HOST_SERVICES table = host::HostServicesTable();
    table.Size = offsetof(HOST_SERVICES, TimerStart);
    hobs.AddGuid(HOST_SERVICES_GUID, &table, table.Size);
  }
};

TEST_F(ShortHostTableTest, EntriesPastTheRunnersTableAreMissingServices) {
  // The console and the clock have what they need; the rest do not.
  EXPECT_EQ(Start(DRIVER_CONSOLE), EFI_SUCCESS);
  EXPECT_EQ(Start(DRIVER_REALTIMECLOCK), EFI_SUCCESS);
  EXPECT_EQ(Start(DRIVER_METRONOME), EFI_SUCCESS);
  EXPECT_EQ(Start(DRIVER_TIMER), EFI_UNSUPPORTED);
  EXPECT_EQ(Start(DRIVER_CPU), EFI_UNSUPPORTED);
  EXPECT_EQ(Start(DRIVER_RESET), EFI_UNSUPPORTED);
  EXPECT_EQ(Start(DRIVER_STATUSCODE), EFI_UNSUPPORTED);
  EFI_TIME now{};
  EXPECT_EQ(SystemTable->RuntimeServices->GetTime(&now, nullptr), EFI_SUCCESS);
}

class TruncatedHostTableTest : public PlatformTest {
 protected:
  bool WithHostServices() const override { return false; }
  void AddHobs(host::HobBuilder& hobs) override {
    // A record that claims a longer table than it holds.
    HOST_SERVICES table = host::HostServicesTable();
    hobs.AddGuid(HOST_SERVICES_GUID, &table, 40);
  }
};

TEST_F(TruncatedHostTableTest, ATableLongerThanItsRecordIsRefused) {
  EXPECT_EQ(Start(DRIVER_CONSOLE), EFI_INCOMPATIBLE_VERSION);
}

}  // namespace
}  // namespace platform_test
