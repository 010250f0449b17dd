// ConnectController, DisconnectController and the database calls into them.
#include <cstring>
#include <memory>

#include "common/arch_slots.h"
#include "db_fixture.h"
#include "handle/handle_debug.h"
#include "handle/handle_internal.h"

namespace dbtest {
namespace {

// Drives the connect and disconnect paths of the protocol database with fake drivers and checks
// the exact order in which those drivers are called. A test starts from a controller that carries
// kGuidA, adds drivers through Driver(), may replace their callbacks, and then triggers a connect,
// disconnect, uninstall, reinstall or exclusive open. The calls land in the log shared by the
// fakes, which the test compares with an expected sequence, often after clearing the entries its
// own setup made. Fake override and security protocols steer the order of offers or stop a connect
// early. Log() and Security2Arch outlive a test, so the fixture resets them.
class DriverModel : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The log is a function-local static, so entries of the previous test would otherwise show up
    // in this test's comparisons.
    Log().clear();
    controller = NewHandle(&kGuidA, &payload);
  }
  void TearDown() override {
    // Tests point this global at a FakeSecurity on their own stack, which is gone by now. Left
    // set, the next test's connect would call through a dangling pointer.
    Security2Arch = nullptr;
    DatabaseTest::TearDown();
  }
  // The fakes are held by unique_ptr, so the returned reference and the binding address given to
  // the database stay valid when the vector grows. With install false the driver is left out of
  // the database, for tests that install it later or on a shared image.
  FakeDriver& Driver(const char* name, UINT32 version = 0x10, bool install = true) {
    drivers.push_back(std::make_unique<FakeDriver>(name, version));
    if (install) drivers.back()->Install();
    return *drivers.back();
  }
  // Only the Supported and Start calls, in order.
  static std::vector<std::string> Offers() {
    std::vector<std::string> out;
    for (auto& e : Log()) {
      // An entry such as "Z.Supported" is reduced to "Z"; entries for other calls are dropped. The
      // result is the order in which drivers were asked.
      if (e.find(".Supported") != std::string::npos) out.push_back(e.substr(0, e.find('.')));
    }
    return out;
  }
  // Serves as the interface installed under kGuidA. Tests compare its address, not its value, and
  // an uninstall must name that same address.
  int payload = 1;
  EFI_HANDLE controller = nullptr;
  std::vector<std::unique_ptr<FakeDriver>> drivers;
};

using Strings = std::vector<std::string>;

// Refusing everywhere means that no Start runs and no second pass begins, so Offers() shows the
// whole candidate order with each driver once.
EFI_STATUS Refuse(EFI_HANDLE) { return EFI_UNSUPPORTED; }

// The services take a non-const EFI_GUID pointer, so the macro's initializer needs a modifiable
// object with an address.
EFI_GUID& PlatformGuid() {
  static EFI_GUID guid = EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID;
  return guid;
}

TEST_F(DriverModel, NothingSupportsTheControllerUnlessTheRemainingPathIsEmpty) {
  FakeDriver& d = Driver("X");
  // The controller has no kGuidB, so the default Supported refuses it.
  d.Consumes = &kGuidB;
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // A lone end node: type 0x7F, subtype 0xFF, length 4 in little-endian order. With it the connect
  // succeeds although no driver started, yet the driver is still asked, hence the two log entries.
  UINT8 end[] = {0x7F, 0xFF, 4, 0};
  EXPECT_EQ(ConnectController(controller, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(end), FALSE),
            EFI_SUCCESS);
  EXPECT_EQ(Log(), (Strings{"X.Supported", "X.Supported"}));
  EXPECT_EQ(ConnectController(nullptr, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  // The first node gives its length as 0, less than its own 4-byte header, so a walk over it would
  // not advance. The connect has to reject such a path.
  UINT8 zero_node[] = {1, 1, 0, 0, 0x7F, 0xFF, 4, 0};
  EXPECT_EQ(ConnectController(controller, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(zero_node), FALSE),
            EFI_INVALID_PARAMETER);
}

TEST_F(DriverModel, NoDriversAtAllIsNotFound) {
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
}

TEST_F(DriverModel, HigherVersionIsOfferedFirst) {
  Driver("A", 0x10);
  Driver("B", 0x20);
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // A.Start is logged before its open is tried. That open is refused because B already holds
  // kGuidA by driver, but one successful start is enough for the connect to succeed.
  EXPECT_EQ(Log(), (Strings{"B.Supported", "B.Start", "A.Supported", "A.Start"}));
}

TEST_F(DriverModel, EqualVersionsFollowTheExchangeSort) {
  for (auto [name, version] : {std::pair{"X", 1u}, std::pair{"Y", 1u}, std::pair{"Z", 2u}}) {
    Driver(name, version).OnSupported = Refuse;
  }
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // The drivers are found as X, Y, Z with versions 1, 1, 2. Bringing Z forward swaps it directly
  // with X and gives Z, Y, X; a stable sort would give Z, X, Y. The test pins this order for equal
  // versions.
  EXPECT_EQ(Offers(), (Strings{"Z", "Y", "X"}));
}

// Protocol must stay the first member, because GetDriver casts the protocol pointer back to this
// struct.
struct FakePlatformOverride {
  EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL Protocol{};
  std::vector<EFI_HANDLE> Images;
  std::function<void()> OnFirstCall;
  int Calls = 0;

  static EFI_STATUS EFIAPI GetDriver(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* This, EFI_HANDLE, EFI_HANDLE* Image) {
    auto* self = reinterpret_cast<FakePlatformOverride*>(This);
    // The hook runs while the connect is still asking for overrides, which lets a test change the
    // database in the middle of building the order. Calls also counts the final call that answers
    // not found.
    if (self->Calls++ == 0 && self->OnFirstCall) self->OnFirstCall();
    // Answers the image after *Image, starting over from null.
    size_t next = 0;
    // Null selects index 0; otherwise the search stops at the previous image and steps past it.
    // With one image the first call returns it and the second gives next = 1, which is not found.
    // An unknown image runs past the end and also gives not found.
    if (*Image != nullptr) {
      while (next < self->Images.size() && self->Images[next] != *Image) ++next;
      ++next;
    }
    if (next >= self->Images.size()) return EFI_NOT_FOUND;
    *Image = self->Images[next];
    return EFI_SUCCESS;
  }
  FakePlatformOverride() { Protocol.GetDriver = GetDriver; }
};

TEST_F(DriverModel, CallersListThenPlatformOverrideThenVersion) {
  Driver("Low", 1);
  FakeDriver& high = Driver("High", 9);
  FakeDriver& chosen = Driver("Chosen", 2);
  // One image that produced two bindings, found in this order.
  EFI_HANDLE image = NewHandle(&kImageGuid, &payload);
  FakeDriver& first = Driver("First", 3, false);
  // The binding goes on a handle of its own while its ImageHandle names the shared image. An
  // override that names this image therefore yields both First and Second.
  first.Install(image);
  FakeDriver& second = Driver("Second", 4, false);
  second.Install(image);
  FakePlatformOverride platform;
  platform.Images = {image};
  EFI_HANDLE platform_handle = NewHandle(&PlatformGuid(), &platform.Protocol);
  for (auto& d : drivers) d->OnSupported = Refuse;

  // The caller's list has no count, so a null handle ends it.
  EFI_HANDLE callers[] = {chosen.Handle(), nullptr};
  EXPECT_EQ(ConnectController(controller, callers, nullptr, FALSE), EFI_NOT_FOUND);
  // Chosen leads despite version 2 because the caller named it. The override's image then gives
  // First before Second although Second has the higher version, 4 against 3. The rest follow by
  // version: High at 9, Low at 1.
  EXPECT_EQ(Offers(), (Strings{"Chosen", "First", "Second", "High", "Low"}));
  EXPECT_EQ(UninstallProtocolInterface(platform_handle, &PlatformGuid(), &platform.Protocol), EFI_SUCCESS);
  (void)high;
}

// As with the other fakes, the cast in GetVersion needs Protocol as the first member. This version
// ranks family drivers and is separate from the version in the driver binding.
struct FakeFamily {
  EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL Protocol{};
  UINT32 Version = 0;
  static UINT32 EFIAPI GetVersion(EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL* This) {
    return reinterpret_cast<FakeFamily*>(This)->Version;
  }
  explicit FakeFamily(UINT32 v) : Version(v) { Protocol.GetVersion = GetVersion; }
};

TEST_F(DriverModel, FamilyOverridesByVersionWithTiesInHandleOrder) {
  EFI_GUID family_guid = EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID;
  FakeFamily three_a(3), three_b(3), five(5);
  Driver("Plain", 100);
  FakeDriver& a = Driver("F3a", 1);
  FakeDriver& b = Driver("F3b", 1);
  FakeDriver& c = Driver("F5", 1);
  // Installing takes a pointer to a handle and adds to that handle when it is not null. The copies
  // let the family protocol join the handle that already carries each driver's binding.
  EFI_HANDLE ha = a.Handle(), hb = b.Handle(), hc = c.Handle();
  ASSERT_EQ(InstallProtocolInterface(&ha, &family_guid, EFI_NATIVE_INTERFACE, &three_a.Protocol), EFI_SUCCESS);
  ASSERT_EQ(InstallProtocolInterface(&hb, &family_guid, EFI_NATIVE_INTERFACE, &three_b.Protocol), EFI_SUCCESS);
  ASSERT_EQ(InstallProtocolInterface(&hc, &family_guid, EFI_NATIVE_INTERFACE, &five.Protocol), EFI_SUCCESS);
  for (auto& d : drivers) d->OnSupported = Refuse;
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // Family version 5 comes before the two 3s, which keep the order of their handles. Plain has
  // binding version 100 but no family override, so it comes last.
  EXPECT_EQ(Offers(), (Strings{"F5", "F3a", "F3b", "Plain"}));
}

struct FakeBusOverride {
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL Protocol{};
  EFI_HANDLE Image = nullptr;
  int Calls = 0;
  // A misbehaving override that answers success for ever.
  static EFI_STATUS EFIAPI GetDriver(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL* This, EFI_HANDLE* Image) {
    auto* self = reinterpret_cast<FakeBusOverride*>(This);
    // The incoming *Image is ignored, so the same image is answered on each call and the list has
    // no end of its own. The counter shows how soon the caller gives up.
    ++self->Calls;
    *Image = self->Image;
    return EFI_SUCCESS;
  }
  FakeBusOverride() { Protocol.GetDriver = GetDriver; }
};

TEST_F(DriverModel, BusOverrideComesBeforeVersionsAndCannotHangTheConnect) {
  EFI_GUID bus_guid = EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID;
  Driver("High", 50);
  FakeDriver& low = Driver("Low", 1);
  FakeBusOverride bus;
  // Install() without an image makes the binding handle the image handle as well, so this handle
  // can be named as an image.
  bus.Image = low.Handle();
  // A bus override belongs to one controller and is installed on that controller's handle, whereas
  // the platform override in the tests above sits on a handle of its own.
  ASSERT_EQ(InstallProtocolInterface(&controller, &bus_guid, EFI_NATIVE_INTERFACE, &bus.Protocol), EFI_SUCCESS);
  for (auto& d : drivers) d->OnSupported = Refuse;
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(Offers(), (Strings{"Low", "High"}));
  EXPECT_LE(bus.Calls, 2) << "a repeated answer ends the walk";
}

TEST_F(DriverModel, ABindingAppearingWhileTheOrderIsBuiltRebuildsTheConnect) {
  Driver("Old", 1);
  FakeDriver& late = Driver("Late", 2, false);
  FakePlatformOverride platform;
  // Late enters the database during the first override query, after the connect has begun
  // collecting bindings, so the order being built is already out of date.
  platform.OnFirstCall = [&] { late.Install(); };
  NewHandle(&PlatformGuid(), &platform.Protocol);
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Images is empty, so each build of the order makes a single call that answers not found. Two
  // calls therefore mean two builds.
  EXPECT_EQ(platform.Calls, 2) << "the order was built twice";
  EXPECT_EQ(Log(), (Strings{"Late.Supported", "Late.Start", "Old.Supported", "Old.Start"}));
}

TEST_F(DriverModel, AStartThatInstallsABindingIsSeenByTheNextConnect) {
  FakeDriver& bus = Driver("Bus", 1);
  FakeDriver& extra = Driver("Extra", 1, false);
  extra.Consumes = &kGuidA;
  bool installed = false;
  // This Start opens nothing on the controller, so the database keeps no record that Bus manages
  // it. That is why the second connect starts Bus again.
  bus.OnStart = [&](EFI_HANDLE) {
    if (!installed) extra.Install();
    installed = true;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Extra was installed while a Start was running, after the order had been settled, so this
  // connect does not offer it.
  EXPECT_EQ(Log(), (Strings{"Bus.Supported", "Bus.Start"}));
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The log was not cleared in between, so the first two entries are those of the first connect.
  EXPECT_EQ(Log(), (Strings{"Bus.Supported", "Bus.Start", "Bus.Supported", "Bus.Start", "Extra.Supported",
                            "Extra.Start"}));
}

TEST_F(DriverModel, ADriverRefusedFirstIsOfferedAgainAfterAnotherStarted) {
  FakeDriver& a = Driver("A", 2);
  FakeDriver& b = Driver("B", 1);
  bool b_started = false;
  a.OnSupported = [&](EFI_HANDLE) { return b_started ? EFI_SUCCESS : EFI_UNSUPPORTED; };
  // Neither Start opens kGuidA. With the default Start, A would be refused the interface that B
  // holds by driver.
  a.OnStart = [](EFI_HANDLE) { return EFI_SUCCESS; };
  b.OnStart = [&](EFI_HANDLE) {
    b_started = true;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // A refuses while b_started is false, then B starts and sets it. A successful start begins a new
  // pass over the drivers not yet started, so A is asked again and accepts, while B is not asked a
  // second time.
  EXPECT_EQ(Log(), (Strings{"A.Supported", "B.Supported", "B.Start", "A.Supported", "A.Start"}));
}

TEST_F(DriverModel, RecursiveConnectReachesChildren) {
  FakeDriver& bus = Driver("Bus", 2);
  bus.Children = 2;
  FakeDriver& leaf = Driver("Leaf", 1);
  leaf.Consumes = &kChildGuid;
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Bus starts on the controller and makes two children; Leaf refuses the controller, which lacks
  // kChildGuid. On each child Bus refuses, Leaf starts, and the new pass after that start asks Bus
  // once more. Leaf is not repeated because it has already started there.
  EXPECT_EQ(Log(), (Strings{"Bus.Supported", "Bus.Start", "Leaf.Supported",                    // the bus
                            "Bus.Supported", "Leaf.Supported", "Leaf.Start", "Bus.Supported",  // first child
                            "Bus.Supported", "Leaf.Supported", "Leaf.Start", "Bus.Supported"}));
}

TEST_F(DriverModel, DisconnectWithoutManagingDriverSucceeds) {
  Driver("Idle");
  EXPECT_EQ(DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Log().empty());
  FakeDriver& idle = *drivers.back();
  EXPECT_EQ(DisconnectController(controller, idle.Handle(), nullptr), EFI_NOT_FOUND) << "named but not managing";
  EXPECT_EQ(DisconnectController(controller, controller, nullptr), EFI_INVALID_PARAMETER) << "no binding there";
  // Zeroed memory that was never made a handle must be refused when passed as the child.
  UINT64 bogus[4] = {};
  EXPECT_EQ(DisconnectController(controller, nullptr, bogus), EFI_INVALID_PARAMETER);
}

TEST_F(DriverModel, DisconnectingOneOfTwoChildrenStopsOnlyThatChild) {
  FakeDriver& bus = Driver("Bus");
  bus.Children = 2;
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(bus.ChildHandles.size(), 2u);
  // The handles are copied out because Stop sets the matching ChildHandles entry to null.
  EFI_HANDLE kept = bus.ChildHandles[0];
  EFI_HANDLE gone = bus.ChildHandles[1];
  Log().clear();
  EXPECT_EQ(DisconnectController(controller, nullptr, gone), EFI_SUCCESS);
  EXPECT_EQ(Log(), Strings{"Bus.Stop(1)"});
  // kChildGuid was the child's sole interface, so the handle itself disappears when Stop
  // uninstalls it.
  EXPECT_EQ(CheckHandle(gone), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckHandle(kept), EFI_SUCCESS);
  // The last child: the controller is stopped as well.
  Log().clear();
  EXPECT_EQ(DisconnectController(controller, nullptr, kept), EFI_SUCCESS);
  EXPECT_EQ(Log(), (Strings{"Bus.Stop(1)", "Bus.Stop(0)"}));
  EXPECT_TRUE(Opens(controller, &kGuidA).empty());
}

TEST_F(DriverModel, AFailedStopOfTheChildrenLeavesTheControllerRunning) {
  FakeDriver& bus = Driver("Bus");
  bus.Children = 2;
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  bus.StopResult = EFI_DEVICE_ERROR;
  Log().clear();
  // Stop returns its error before closing anything. With the children still open the driver is not
  // asked to release the controller, so no driver was disconnected and the result is not found.
  EXPECT_EQ(DisconnectController(controller, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Log(), Strings{"Bus.Stop(2)"}) << "the controller is not stopped under running children";
  EXPECT_EQ(Opens(controller, &kGuidA).size(), 3u) << "the driver's open and its two children's";
}

TEST_F(DriverModel, FullDisconnectStopsChildrenThenTheController) {
  FakeDriver& bus = Driver("Bus");
  bus.Children = 3;
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Log().clear();
  EXPECT_EQ(DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  // The children are passed in one call with a count of 3. The call with count 0, which releases
  // the controller, has to come afterwards.
  EXPECT_EQ(Log(), (Strings{"Bus.Stop(3)", "Bus.Stop(0)"}));
  // The three child handles vanished with their last interface, leaving two.
  EXPECT_EQ(CountHandlesSlow(), 2u) << "the controller and the bus driver remain";
}

struct FakeSecurity {
  EFI_SECURITY2_ARCH_PROTOCOL Protocol{};
  EFI_STATUS Verdict = EFI_SUCCESS;
  std::vector<std::vector<UINT8>> Paths;
  static EFI_STATUS EFIAPI Check(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* Path,
                                 VOID* Buffer, UINTN Size, BOOLEAN Boot) {
    // The protocol passes This as const, but the fake has to record the path, so the const is cast
    // away.
    auto* self = const_cast<FakeSecurity*>(reinterpret_cast<const FakeSecurity*>(This));
    // A connect asks about a device path and not about a file, so there is no buffer, the size is
    // 0 and the boot flag is false.
    EXPECT_EQ(Buffer, nullptr);
    EXPECT_EQ(Size, 0u);
    EXPECT_EQ(Boot, FALSE);
    // Each node starts with type, subtype and a 16-bit little-endian length, and the walk adds
    // lengths until it meets the end node. It needs a well-formed path: a length of 0 would leave
    // n in place for ever. The bytes are copied with the 4-byte end node, so the test can compare
    // them after the connect returns.
    const UINT8* p = reinterpret_cast<const UINT8*>(Path);
    size_t n = 0;
    while (!(p[n] == 0x7F && p[n + 1] == 0xFF)) n += p[n + 2] | (p[n + 3] << 8);
    self->Paths.emplace_back(p, p + n + 4);
    return self->Verdict;
  }
  FakeSecurity() { Protocol.FileAuthentication = Check; }
};

TEST_F(DriverModel, SecurityJudgesTheJoinedPathAndAFailureAsksNoDriver) {
  Driver("X");
  // One 6-byte node and the 4-byte end node. The remaining path below has one 5-byte node and its
  // own end node.
  UINT8 own[] = {1, 1, 6, 0, 0xAA, 0xBB, 0x7F, 0xFF, 4, 0};
  UINT8 rest[] = {3, 5, 5, 0, 0xCC, 0x7F, 0xFF, 4, 0};
  ASSERT_EQ(InstallProtocolInterface(&controller, &kDevicePathGuid, EFI_NATIVE_INTERFACE, own), EFI_SUCCESS);
  FakeSecurity security;
  Security2Arch = &security.Protocol;
  auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(rest);

  security.Verdict = EFI_SECURITY_VIOLATION;
  EXPECT_EQ(ConnectController(controller, nullptr, remaining, FALSE), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Log().empty());
  ASSERT_EQ(security.Paths.size(), 1u);
  // The join drops the controller's end node and keeps the one of the remaining path: 6 + 5 + 4 =
  // 15 bytes.
  EXPECT_EQ(security.Paths[0], (std::vector<UINT8>{1, 1, 6, 0, 0xAA, 0xBB, 3, 5, 5, 0, 0xCC, 0x7F, 0xFF, 4, 0}));
  // Recursive connects judge the controller's own path.
  EXPECT_EQ(ConnectController(controller, nullptr, remaining, TRUE), EFI_SECURITY_VIOLATION);
  // Here the remaining path is left out of the judgement, so the recorded bytes are the
  // controller's own 10.
  EXPECT_EQ(security.Paths[1], std::vector<UINT8>(own, own + sizeof(own)));

  security.Verdict = EFI_SUCCESS;
  EXPECT_EQ(ConnectController(controller, nullptr, remaining, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Log(), (Strings{"X.Supported", "X.Start"}));
}

TEST_F(DriverModel, UninstallingAnInterfaceInUseStopsItsDriverFirst) {
  FakeDriver& d = Driver("D");
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Log().clear();
  // The driver still holds kGuidA open, so the uninstall has to disconnect it before the interface
  // can go. As this was the handle's last interface, the handle goes too.
  EXPECT_EQ(UninstallProtocolInterface(controller, &kGuidA, &payload), EFI_SUCCESS);
  EXPECT_EQ(Log(), Strings{"D.Stop(0)"});
  EXPECT_EQ(CheckHandle(controller), EFI_INVALID_PARAMETER);
  (void)d;
}

TEST_F(DriverModel, UninstallRefusedByADriverReconnectsWhatWasStopped) {
  FakeDriver& d = Driver("D");
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  d.StopResult = EFI_DEVICE_ERROR;
  Log().clear();
  EXPECT_EQ(UninstallProtocolInterface(controller, &kGuidA, &payload), EFI_ACCESS_DENIED);
  // The reconnect offers the controller again; the driver still holds it.
  EXPECT_EQ(Log(), (Strings{"D.Stop(0)", "D.Supported", "D.Start"}));
  EXPECT_EQ(CheckHandle(controller), EFI_SUCCESS);
  // D.Start runs again, but its open fails because the same driver already holds the interface on
  // this controller. No second record is added.
  EXPECT_EQ(Opens(controller, &kGuidA).size(), 1u);
}

TEST_F(DriverModel, UninstallOfAnInterfaceWithChildOpensIsDeniedAndReconnects) {
  FakeDriver& bus = Driver("Bus");
  bus.Children = 1;
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // A second agent holds a child open that no Stop releases.
  EFI_HANDLE agent = NewHandle(&kImageGuid, &payload);
  EFI_HANDLE foreign_child = NewHandle(&kGuidC, &payload);
  VOID* i = nullptr;
  // The agent has no driver binding, so disconnecting the drivers cannot close this open. It is
  // what makes the uninstall fail even after Bus has stopped completely.
  ASSERT_EQ(OpenProtocol(controller, &kGuidA, &i, agent, foreign_child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  Log().clear();
  EXPECT_EQ(UninstallProtocolInterface(controller, &kGuidA, &payload), EFI_ACCESS_DENIED);
  // The first four entries show the stop and the reconnect, and anything after them is left open.
  // The size check keeps begin() + 4 within the log.
  ASSERT_GE(Log().size(), 4u);
  EXPECT_EQ(Strings(Log().begin(), Log().begin() + 4),
            (Strings{"Bus.Stop(1)", "Bus.Stop(0)", "Bus.Supported", "Bus.Start"}));
  EXPECT_EQ(CheckHandle(controller), EFI_SUCCESS);
}

TEST_F(DriverModel, ExclusiveOpenPushesOutTheDriverUnlessItsStopFails) {
  FakeDriver& d = Driver("D");
  EFI_HANDLE agent = NewHandle(&kImageGuid, &payload);
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The failing stop has to come first: the driver then still holds the interface, and the second
  // round can show it being pushed out.
  for (EFI_STATUS stop : {EFI_DEVICE_ERROR, EFI_SUCCESS}) {
    SCOPED_TRACE(stop);
    d.StopResult = stop;
    VOID* i = nullptr;
    EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, agent, controller, EFI_OPEN_PROTOCOL_EXCLUSIVE),
              stop == EFI_SUCCESS ? EFI_SUCCESS : EFI_ACCESS_DENIED);
    // The interface pointer is filled in on both rounds, even when the open is denied.
    EXPECT_EQ(i, &payload);
    auto opens = Opens(controller, &kGuidA);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].AgentHandle, stop == EFI_SUCCESS ? agent : d.Handle());
  }
}

TEST_F(DriverModel, HandlesNewerThanAKeyAreConnected) {
  Driver("D");
  // The counter's current value marks the moment: handles created or reinstalled later carry a
  // greater key.
  const UINT64 key = HandleKeyCounter;
  int p = 0;
  EFI_HANDLE fresh = NewHandle(&kGuidA, &p);
  Log().clear();
  ConnectHandlesNewerThan(key);
  EXPECT_EQ(Log(), (Strings{"D.Supported", "D.Start"}));
  EXPECT_EQ(Opens(fresh, &kGuidA).size(), 1u);
  EXPECT_TRUE(Opens(controller, &kGuidA).empty()) << "the older controller is left alone";
}


TEST_F(DriverModel, ABindingNamedTwiceIsOfferedOnce) {
  FakeDriver& x = Driver("X", 1);
  Driver("Y", 5);
  FakePlatformOverride platform;
  platform.Images = {x.Handle()};
  NewHandle(&PlatformGuid(), &platform.Protocol);
  for (auto& d : drivers) d->OnSupported = Refuse;
  EFI_HANDLE callers[] = {x.Handle(), x.Handle(), nullptr};
  EXPECT_EQ(ConnectController(controller, callers, nullptr, FALSE), EFI_NOT_FOUND);
  // X is named twice by the caller and once by the platform override, and has a place by version
  // as well. Its first mention decides its position, ahead of Y with the higher version, and the
  // repeats are dropped.
  EXPECT_EQ(Offers(), (Strings{"X", "Y"}));
}

TEST_F(DriverModel, DisconnectNamingAChildOfNoDriverStopsNothing) {
  FakeDriver& bus = Driver("Bus");
  bus.Children = 1;
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE stranger = NewHandle(&kGuidC, &payload);
  Log().clear();
  // Null addresses whichever drivers manage the controller, while the second round names Bus
  // itself. In both cases a handle that is no child of the driver must not lead to a Stop.
  for (EFI_HANDLE named : {static_cast<EFI_HANDLE>(nullptr), bus.Handle()}) {
    EXPECT_EQ(DisconnectController(controller, named, stranger), EFI_NOT_FOUND);
  }
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(Opens(controller, &kGuidA).size(), 2u) << "the by-driver and the child open stay";
}

TEST_F(DriverModel, AStopThatReportsSuccessButKeepsItsOpenDoesNotHangTheUninstall) {
  FakeDriver& d = Driver("D");
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Stop answers success and closes nothing.
  struct Liar {
    static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE, UINTN n, EFI_HANDLE*) {
      Log().push_back(FakeDriver::Self(This)->Name + ".Stop(" + std::to_string(n) + ")");
      return EFI_SUCCESS;
    }
  };
  // The swap comes after the connect, so the by-driver open made by the normal Start exists and
  // stays in place. A removal that repeated until the open was gone would never finish.
  d.Binding.Stop = Liar::Stop;
  Log().clear();
  EXPECT_EQ(UninstallProtocolInterface(controller, &kGuidA, &payload), EFI_ACCESS_DENIED);
  // Only the first entry is compared, since the refused uninstall reconnects the controller and
  // adds further calls.
  EXPECT_EQ(Log().front(), "D.Stop(0)");
  EXPECT_EQ(CheckHandle(controller), EFI_SUCCESS);
  VOID* i = nullptr;
  EFI_HANDLE agent = NewHandle(&kImageGuid, &payload);
  // An exclusive open also has to push the driver out and meets the same false success, so it too
  // must give up and deny.
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, agent, controller, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_ACCESS_DENIED);
}

TEST_F(DriverModel, AStopThatRemovesTheInterfaceItselfEndsTheRemovalCleanly) {
  FakeDriver& d = Driver("D");
  // The copy is not null, so kGuidC joins the same handle. This second interface keeps the handle
  // alive once kGuidA is removed.
  EFI_HANDLE keep = controller;
  int other = 0;
  ASSERT_EQ(InstallProtocolInterface(&keep, &kGuidC, EFI_NATIVE_INTERFACE, &other), EFI_SUCCESS);
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  struct Remover {
    static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, UINTN, EFI_HANDLE*) {
      FakeDriver* self = FakeDriver::Self(This);
      // The driver's own open is closed before the nested uninstall, which would otherwise find it
      // in use and call this Stop again.
      EXPECT_EQ(CloseProtocol(c, self->Consumes, self->Handle(), c), EFI_SUCCESS);
      VOID* i = nullptr;
      EXPECT_EQ(HandleProtocol(c, self->Consumes, &i), EFI_SUCCESS);
      EXPECT_EQ(UninstallProtocolInterface(c, self->Consumes, i), EFI_SUCCESS);
      return EFI_SUCCESS;
    }
  };
  d.Binding.Stop = Remover::Stop;
  EFI_HANDLE agent = NewHandle(&kImageGuid, &payload);
  VOID* i = nullptr;
  // The interface disappears while the exclusive open is disconnecting D. The open must notice
  // this afterwards and report the protocol as unsupported instead of using an entry that is gone.
  EXPECT_EQ(OpenProtocol(controller, &kGuidA, &i, agent, controller, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_UNSUPPORTED);
  EXPECT_EQ(HandleProtocol(controller, &kGuidA, &i), EFI_UNSUPPORTED);
  EXPECT_EQ(CheckHandle(controller), EFI_SUCCESS) << "C is still there";
}

TEST_F(DriverModel, ReinstallStopsTheDriverReconnectsItThenNotifies) {
  FakeDriver& d = Driver("D");
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  struct Watch {
    static VOID EFIAPI Note(EFI_EVENT, VOID*) { Log().push_back("notified"); }
  };
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Watch::Note, nullptr, &event), EFI_SUCCESS);
  VOID* key = nullptr;
  ASSERT_EQ(RegisterProtocolNotify(&kGuidA, event, &key), EFI_SUCCESS);
  int fresh = 2;
  const UINT64 before = HandleKeyCounter;
  Log().clear();
  EXPECT_EQ(ReinstallProtocolInterface(controller, &kGuidA, &payload, &fresh), EFI_SUCCESS);
  // Listeners are told last, so when they run the new interface is in place and the driver is
  // connected to it again.
  EXPECT_EQ(Log(), (Strings{"D.Stop(0)", "D.Supported", "D.Start", "notified"}));
  auto opens = Opens(controller, &kGuidA);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].AgentHandle, d.Handle());
  // The replacement gives the handle a newer key, which is how ConnectHandlesNewerThan later
  // recognises it as changed.
  EXPECT_GT(AsHandle(controller)->InstallKey, before);
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
}

TEST_F(DriverModel, ReinstallWhoseConnectRemovesTheInterfaceTellsNoListener) {
  // The driver started by the reinstall's connect takes the new interface
  // away again: there is nothing new for the listeners.
  int c = 0, fresh = 2;
  // The extra interface keeps the controller's handle valid after D removes kGuidA.
  ASSERT_EQ(InstallProtocolInterface(&controller, &kGuidC, EFI_NATIVE_INTERFACE, &c), EFI_SUCCESS);
  FakeDriver& d = Driver("D");
  // D was not connected before the reinstall, so the log holds no Stop. The nested uninstall must
  // name &fresh because the replacement is already in place when Start runs.
  d.OnStart = [&fresh](EFI_HANDLE h) {
    EXPECT_EQ(UninstallProtocolInterface(h, &kGuidA, &fresh), EFI_SUCCESS);
    return EFI_UNSUPPORTED;
  };
  int signals = 0;
  struct Watch {
    static VOID EFIAPI Count(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }
  };
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Watch::Count, &signals, &event), EFI_SUCCESS);
  VOID* key = nullptr;
  ASSERT_EQ(RegisterProtocolNotify(&kGuidA, event, &key), EFI_SUCCESS);
  Log().clear();
  EXPECT_EQ(ReinstallProtocolInterface(controller, &kGuidA, &payload, &fresh), EFI_SUCCESS);
  EXPECT_EQ(Log(), (Strings{"D.Supported", "D.Start"}));
  EXPECT_EQ(signals, 0);
  VOID* found = nullptr;
  EXPECT_EQ(HandleProtocol(controller, &kGuidA, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
}

TEST_F(DriverModel, MultipleUninstallRefusedByADriverRemovesNothing) {
  FakeDriver& d = Driver("D");
  ASSERT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  int b = 0;
  ASSERT_EQ(InstallProtocolInterface(&controller, &kGuidB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  d.StopResult = EFI_DEVICE_ERROR;
  const UINT64 key = HandleKeyCounter;
  Log().clear();
  // B stands before A in the list, and A is the one whose driver refuses. The refusal must leave B
  // installed too, so A's drivers have to be dealt with before anything is removed.
  EXPECT_EQ(UninstallMultipleProtocolInterfaces(controller, &kGuidB, &b, &kGuidA, &payload, nullptr),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Log(), (Strings{"D.Stop(0)", "D.Supported", "D.Start"}));
  VOID* found = nullptr;
  EXPECT_EQ(HandleProtocol(controller, &kGuidB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  EXPECT_EQ(HandleProtocol(controller, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(HandleKeyCounter, key) << "B was not taken off and put back";
}

TEST_F(DriverModel, HandlesChangedAfterTheKeyAreConnectedToo) {
  Driver("D");
  int other = 0, fresh = 0;
  EFI_HANDLE untouched = NewHandle(&kGuidA, &other);
  const UINT64 key = HandleKeyCounter;
  // Adding to a handle does not make it new; replacing an interface does.
  int b = 0;
  ASSERT_EQ(InstallProtocolInterface(&untouched, &kGuidB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  ASSERT_EQ(ReinstallProtocolInterface(controller, &kGuidA, &payload, &fresh), EFI_SUCCESS);
  Log().clear();
  // The reinstall already connected the controller; disconnect to see the sweep.
  ASSERT_EQ(DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  Log().clear();
  ConnectHandlesNewerThan(key);
  // Only the controller got a newer key, from the reinstall. The untouched handle gained kGuidB
  // but kept its old key, so the sweep passes it by.
  EXPECT_EQ(Log(), (Strings{"D.Supported", "D.Start"}));
  EXPECT_EQ(Opens(controller, &kGuidA).size(), 1u);
  EXPECT_TRUE(Opens(untouched, &kGuidA).empty());
}

// The handles newer than the key, taken in creation order although they
// got their keys in another: two old handles changed in the reverse order
// of their creation, two new ones created between the changes.
TEST_F(DriverModel, HandlesNewerThanAKeyAreConnectedInCreationOrder) {
  FakeDriver& d = Driver("D");
  int a1 = 0, a2 = 0, n1 = 0, n2 = 0, r1 = 0, r2 = 0;
  EFI_HANDLE old1 = NewHandle(&kGuidA, &a1);
  EFI_HANDLE old2 = NewHandle(&kGuidA, &a2);
  const UINT64 key = HandleKeyCounter;
  EFI_HANDLE new1 = NewHandle(&kGuidA, &n1);
  // The changes are interleaved so that keys rise in the order new1, old2, new2, old1, while
  // creation order is old1, old2, new1, new2. A sweep in key order would fail the comparison
  // below.
  ASSERT_EQ(ReinstallProtocolInterface(old2, &kGuidA, &a2, &r2), EFI_SUCCESS);
  EFI_HANDLE new2 = NewHandle(&kGuidA, &n2);
  ASSERT_EQ(ReinstallProtocolInterface(old1, &kGuidA, &a1, &r1), EFI_SUCCESS);
  // The reinstalls connected their handles; disconnect them to see the sweep.
  ASSERT_EQ(DisconnectController(old1, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(DisconnectController(old2, nullptr, nullptr), EFI_SUCCESS);
  std::vector<EFI_HANDLE> started;
  // The recorder is set after the reinstalls and disconnects, so it sees just the sweep. The
  // fixture's controller is absent from the list because its key is older.
  d.OnStart = [&](EFI_HANDLE c) {
    started.push_back(c);
    return EFI_SUCCESS;
  };
  ConnectHandlesNewerThan(key);
  EXPECT_EQ(started, (std::vector<EFI_HANDLE>{old1, old2, new1, new2}));
  const char* why = "";
  EXPECT_TRUE(CheckDatabaseInvariants(&why)) << why;
}

TEST_F(DriverModel, RecursiveConnectVisitsAChildOncePerChildOpen) {
  FakeDriver& bus = Driver("Bus", 2);
  EFI_HANDLE child = nullptr;
  int tag = 0;
  bus.OnStart = [&](EFI_HANDLE c) {
    VOID* i = nullptr;
    EXPECT_EQ(OpenProtocol(c, &kGuidA, &i, bus.Handle(), c, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
    EXPECT_EQ(InstallProtocolInterface(&child, &kChildGuid, EFI_NATIVE_INTERFACE, &tag), EFI_SUCCESS);
    // Two child opens of the same child: by two interfaces of the parent.
    EXPECT_EQ(OpenProtocol(c, &kGuidA, &i, bus.Handle(), child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
    EXPECT_EQ(OpenProtocol(c, &kGuidB, &i, bus.Handle(), child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
    return EFI_SUCCESS;
  };
  int b = 0;
  ASSERT_EQ(InstallProtocolInterface(&controller, &kGuidB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  FakeDriver& leaf = Driver("Leaf", 1);
  leaf.Consumes = &kChildGuid;
  // Refusing leaves no open on the child, so the second visit finds it in the same state and
  // reaches Start again.
  leaf.OnStart = [](EFI_HANDLE) { return EFI_UNSUPPORTED; };
  EXPECT_EQ(ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  UINTN leaf_starts = 0;
  for (auto& e : Log()) leaf_starts += e == "Leaf.Start" ? 1 : 0;
  // The child hangs below the controller through kGuidA and through kGuidB. The recursion follows
  // each child open without merging them, so Leaf is started twice on one handle.
  EXPECT_EQ(leaf_starts, 2u);
  ASSERT_EQ(DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
}


TEST_F(DriverModel, NoMemoryForTheJoinedPathConnectsNothing) {
  Driver("X");
  // The controller's path is long, the remaining path short: with the pages
  // gone, the remaining path still fits in pool but the joined one does not.
  constexpr UINT16 kLong = 16000;
  std::vector<UINT8> own(kLong + 4, 0);
  own[0] = 1;
  own[1] = 1;
  // The length is stored low byte first: 16000 is 0x3E80, so the bytes are 0x80 and 0x3E.
  own[2] = UINT8(kLong & 0xFF);
  own[3] = UINT8(kLong >> 8);
  const UINT8 end[] = {0x7F, 0xFF, 4, 0};
  std::memcpy(own.data() + kLong, end, 4);
  UINT8 rest[] = {3, 5, 5, 0, 0xCC, 0x7F, 0xFF, 4, 0};
  auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(rest);
  ASSERT_EQ(InstallProtocolInterface(&controller, &kDevicePathGuid, EFI_NATIVE_INTERFACE, own.data()), EFI_SUCCESS);
  FakeSecurity security;
  Security2Arch = &security.Protocol;

  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> taken;
  // Halving from 4096 down to 1 and repeating each size until it fails takes the large runs first
  // and then the single pages, so the pool cannot grow afterwards.
  for (UINTN pages = 4096; pages != 0; pages /= 2) {
    EFI_PHYSICAL_ADDRESS a = 0;
    while (AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &a) == EFI_SUCCESS) taken.push_back({a, pages});
  }
  VOID* big = nullptr;
  ASSERT_NE(AllocatePool(EfiBootServicesData, kLong, &big), EFI_SUCCESS) << "the join cannot be allocated";
  VOID* small = AllocateBootPool(64);
  ASSERT_NE(small, nullptr) << "small records still can, so a skipped check would go on connecting";
  EXPECT_EQ(FreePool(small), EFI_SUCCESS);

  EXPECT_EQ(ConnectController(controller, nullptr, remaining, FALSE), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(security.Paths.empty()) << "nothing was judged";
  EXPECT_TRUE(Log().empty()) << "no driver was asked";

  // With the pages returned, the same call succeeds, which shows that the shortage alone caused
  // the earlier failure.
  for (auto [a, n] : taken) EXPECT_EQ(FreePages(a, n), EFI_SUCCESS);
  EXPECT_EQ(ConnectController(controller, nullptr, remaining, FALSE), EFI_SUCCESS);
  ASSERT_EQ(security.Paths.size(), 1u);
  // 16000 bytes of the controller's node, 5 of the remaining node and 4 of the end node make
  // 16009; the controller's own end node is dropped.
  EXPECT_EQ(security.Paths[0].size(), kLong + 5u + 4u);
}


TEST_F(DriverModel, AFailedStartEndsThePassButTheNextDriverIsStillOffered) {
  struct Case {
    const char* name;
    EFI_STATUS second_start;
    EFI_STATUS result;
  };
  for (const Case& c : {Case{"second starts", EFI_SUCCESS, EFI_SUCCESS},
                        Case{"both fail", EFI_DEVICE_ERROR, EFI_NOT_FOUND}}) {
    SCOPED_TRACE(c.name);
    Log().clear();
    // This destroys the fakes of the previous round. Their bindings must already be out of the
    // database, which the loop at the end of each round sees to, or the next connect would call
    // freed drivers.
    drivers.clear();
    FakeDriver& first = Driver("First", 2);
    FakeDriver& second = Driver("Second", 1);
    first.OnStart = [](EFI_HANDLE) { return EFI_DEVICE_ERROR; };
    const EFI_STATUS start = c.second_start;
    second.OnStart = [start](EFI_HANDLE) { return start; };
    EXPECT_EQ(ConnectController(controller, nullptr, nullptr, FALSE), c.result);
    // The log is the same in both rounds: First is not offered again after failing, and Second
    // still gets its turn. The result differs, since not found means that no driver started.
    EXPECT_EQ(Log(), (Strings{"First.Supported", "First.Start", "Second.Supported", "Second.Start"}));
    for (auto& d : drivers) {
      EFI_HANDLE h = d->Handle();
      EXPECT_EQ(UninstallProtocolInterface(h, &kBindingGuid, &d->Slot.Binding), EFI_SUCCESS);
    }
  }
}


TEST_F(DriverModel, AControllerWithAMalformedPathIsNotHandedToTheSecurityCheck) {
  Driver("X");
  // A node of length 2 would make a walk of this path spin or overrun.
  UINT8 own[] = {1, 1, 2, 0, 0x7F, 0xFF, 4, 0};
  UINT8 rest[] = {3, 5, 5, 0, 0xCC, 0x7F, 0xFF, 4, 0};
  ASSERT_EQ(InstallProtocolInterface(&controller, &kDevicePathGuid, EFI_NATIVE_INTERFACE, own), EFI_SUCCESS);
  FakeSecurity security;
  Security2Arch = &security.Protocol;
  for (bool with_rest : {true, false}) {
    SCOPED_TRACE(with_rest ? "joined with a remaining path" : "the controller's path alone");
    auto* remaining = with_rest ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(rest) : nullptr;
    EXPECT_EQ(ConnectController(controller, nullptr, remaining, FALSE), EFI_INVALID_PARAMETER);
  }
  // The fake's own walk would go wrong here: from offset 2 it would read 0x7F and 0xFF as a length
  // of 65407 and leave the 8-byte array. The path must therefore be rejected before the check is
  // called, with or without a remaining path.
  EXPECT_TRUE(security.Paths.empty());
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace dbtest
