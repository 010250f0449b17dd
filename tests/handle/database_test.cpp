// Installing, removing and replacing interfaces.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "db_fixture.h"
#include "handle/handle_internal.h"
#include "memory/memory.h"

namespace dbtest {
namespace {

using Database = DatabaseTest;

// The context is the int that the event's creator passed in, so that int must stay alive until the
// event is closed.
VOID EFIAPI CountSignal(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

// Passing FALSE keeps the lookup from adding a record of its own, so a miss can be followed by a
// hit only if something else created it. The result becomes a bool while DatabaseLock is still
// held, and no record pointer outlives the lock.
bool HasProtocolRecord(EFI_GUID* guid) {
  AcquirePriorityLock(&DatabaseLock);
  const bool found = FindProtocolRecord(guid, FALSE) != nullptr;
  ReleasePriorityLock(&DatabaseLock);
  return found;
}

// A duplicate is judged by the GUID alone: the second install brings a different interface, &two,
// and is refused all the same. The first interface stays in place and the caller's handle variable
// is not touched.
TEST_F(Database, SecondInstallOfAGuidOnAHandleIsRefused) {
  int one = 1, two = 2;
  EFI_HANDLE h = NewHandle(&kGuidA, &one);
  EFI_HANDLE same = h;
  EXPECT_EQ(InstallProtocolInterface(&same, &kGuidA, EFI_NATIVE_INTERFACE, &two), EFI_INVALID_PARAMETER);
  EXPECT_EQ(same, h);
  VOID* found = nullptr;
  EXPECT_EQ(HandleProtocol(h, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &one);
  EXPECT_EQ(CountInterfacesSlow(), 1u);
}

// The refused install still leaves a record for B behind, so the existence of a protocol record
// does not prove that some handle carries the protocol.
TEST_F(Database, InstallOnANonHandleLeavesOnlyTheProtocolRecord) {
  // The first word differs from a handle's signature. The words after it keep a read past the
  // signature inside this object.
  struct {
    UINT64 Signature = Tag64("evnt");
    UINT64 Rest[8] = {};
  } fake;
  EFI_HANDLE bogus = &fake;
  EXPECT_FALSE(HasProtocolRecord(&kGuidB));
  EXPECT_EQ(InstallProtocolInterface(&bogus, &kGuidB, EFI_NATIVE_INTERFACE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bogus, static_cast<EFI_HANDLE>(&fake));
  EXPECT_EQ(CountHandlesSlow(), 0u);
  EXPECT_EQ(CountInterfacesSlow(), 0u);
  EXPECT_TRUE(HasProtocolRecord(&kGuidB));
  EXPECT_EQ(fake.Signature, Tag64("evnt"));
}

// Malformed arguments give EFI_INVALID_PARAMETER, while a well-formed request that matches no
// installed interface gives EFI_NOT_FOUND. The counts at the end, one handle with one interface,
// are those from before the first bad call.
TEST_F(Database, ArgumentErrorsChangeNothing) {
  int x = 0;
  EFI_HANDLE h = NewHandle(&kGuidA, &x);
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(InstallProtocolInterface(nullptr, &kGuidA, EFI_NATIVE_INTERFACE, &x), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InstallProtocolInterface(&fresh, nullptr, EFI_NATIVE_INTERFACE, &x), EFI_INVALID_PARAMETER);
  // EFI_NATIVE_INTERFACE is 0 and is the sole interface type, so 1 is out of range.
  EXPECT_EQ(InstallProtocolInterface(&fresh, &kGuidB, static_cast<EFI_INTERFACE_TYPE>(1), &x), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(UninstallProtocolInterface(h, nullptr, &x), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UninstallProtocolInterface(nullptr, &kGuidA, &x), EFI_INVALID_PARAMETER);
  // The handle does carry A, but with &x. &fresh serves only as an address that was never
  // installed, which shows that the pointer must match as well as the GUID.
  EXPECT_EQ(UninstallProtocolInterface(h, &kGuidA, &fresh), EFI_NOT_FOUND);
  EXPECT_EQ(UninstallProtocolInterface(h, &kGuidC, &x), EFI_NOT_FOUND);
  EXPECT_EQ(ReinstallProtocolInterface(h, nullptr, &x, &x), EFI_INVALID_PARAMETER);
  UINT64 not_a_handle[4] = {Tag64("pifc")};
  EXPECT_EQ(ReinstallProtocolInterface(not_a_handle, &kGuidA, &x, &x), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReinstallProtocolInterface(h, &kGuidA, &fresh, &x), EFI_NOT_FOUND);
  EXPECT_EQ(InstallMultipleProtocolInterfaces(nullptr, &kGuidA, &x, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CountHandlesSlow(), 1u);
  EXPECT_EQ(CountInterfacesSlow(), 1u);
}

// Null is a legal interface value, so callers must judge by the status and not by the pointer.
// Each lookup starts with found at &marker, so that a null afterwards proves the call wrote it.
TEST_F(Database, NullInterfaceIsAnInterface) {
  EFI_HANDLE h = NewHandle(&kGuidA, nullptr);
  int marker = 0;
  VOID* found = &marker;
  EXPECT_EQ(HandleProtocol(h, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, nullptr);
  found = &marker;
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(Locate(ByProtocol, &kGuidA), std::vector<EFI_HANDLE>{h});
  EXPECT_EQ(UninstallProtocolInterface(h, &kGuidA, nullptr), EFI_SUCCESS);
}

// A handle lives as long as it carries at least one interface. Removing A leaves it valid because
// B remains; removing B frees it, and from then on the old pointer is refused by lookup, uninstall
// and install alike.
TEST_F(Database, LastUninstallFreesTheHandleAndTheStaleHandleIsRefused) {
  int a = 0, b = 0;
  EFI_HANDLE h = NewHandle(&kGuidA, &a);
  ASSERT_EQ(InstallProtocolInterface(&h, &kGuidB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  EXPECT_EQ(UninstallProtocolInterface(h, &kGuidA, &a), EFI_SUCCESS);
  EXPECT_EQ(CheckHandle(h), EFI_SUCCESS) << "the handle still carries B";
  EXPECT_EQ(UninstallProtocolInterface(h, &kGuidB, &b), EFI_SUCCESS);
  EXPECT_EQ(CountHandlesSlow(), 0u);
  VOID* found = nullptr;
  EXPECT_EQ(CheckHandle(h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HandleProtocol(h, &kGuidB, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UninstallProtocolInterface(h, &kGuidB, &b), EFI_INVALID_PARAMETER);
  // Only a null handle asks for a new one. A stale non-null value must be refused and not quietly
  // replaced with a fresh handle.
  EFI_HANDLE stale = h;
  EXPECT_EQ(InstallProtocolInterface(&stale, &kGuidA, EFI_NATIVE_INTERFACE, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CountInterfacesSlow(), 0u);
}

// Creating a handle, reinstalling and uninstalling each advance the counter and stamp the new
// value on the handle concerned. Here h1 gets 1 and h2 gets 2, the reinstall moves h2 to 3, and
// the uninstall moves h1 to 4.
TEST_F(Database, InstallKeysCountHandlesAndChanges) {
  int a = 0, b = 0, c = 0;
  // The exact keys below depend on the counter starting at zero for this test.
  EXPECT_EQ(HandleKeyCounter, 0u);
  EFI_HANDLE h1 = NewHandle(&kGuidA, &a);
  EFI_HANDLE h2 = NewHandle(&kGuidA, &b);
  EXPECT_EQ(AsHandle(h1)->InstallKey, 1u);
  EXPECT_EQ(AsHandle(h2)->InstallKey, 2u);
  // Adding an interface to an existing handle changes nothing.
  ASSERT_EQ(InstallProtocolInterface(&h1, &kGuidB, EFI_NATIVE_INTERFACE, &c), EFI_SUCCESS);
  EXPECT_EQ(AsHandle(h1)->InstallKey, 1u);
  EXPECT_EQ(ReinstallProtocolInterface(h2, &kGuidA, &b, &c), EFI_SUCCESS);
  EXPECT_EQ(AsHandle(h2)->InstallKey, 3u);
  EXPECT_EQ(UninstallProtocolInterface(h1, &kGuidB, &c), EFI_SUCCESS);
  EXPECT_EQ(AsHandle(h1)->InstallKey, 4u);
  EXPECT_EQ(HandleKeyCounter, 4u);
}

TEST_F(Database, MultipleInstallOfAKnownDevicePathInstallsNothing) {
  // Memory-mapped node (24 bytes) and the end node.
  const UINT8 path[] = {1, 3, 24, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  // The copy has the same bytes at another address, so the path can only be recognised by
  // comparing contents.
  UINT8 same[sizeof(path)];
  std::memcpy(same, path, sizeof(path));
  EFI_HANDLE owner = NewHandle(&kDevicePathGuid, const_cast<UINT8*>(path));
  int a = 0;
  EFI_HANDLE h = nullptr;
  // A stands before the device path in the list, yet no handle carries it afterwards and h is
  // still null: one known path refuses the whole call.
  EXPECT_EQ(InstallMultipleProtocolInterfaces(&h, &kGuidA, &a, &kDevicePathGuid, same, nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(CountHandlesSlow(), 1u);
  EXPECT_EQ(Locate(ByProtocol, &kDevicePathGuid), std::vector<EFI_HANDLE>{owner});
  EXPECT_TRUE(Locate(ByProtocol, &kGuidA).empty());

  // A longer path of which the installed one is a prefix is a new device.
  const UINT8 longer[] = {1, 3, 24, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                          4, 4, 6, 0, 'a', 0, 0x7F, 0xFF, 4, 0};
  // The installed path is 24 + 4 = 28 bytes and this one 24 + 6 + 4 = 34. They agree in the first
  // node, then one has its end node where the other has a further 6-byte node.
  EXPECT_EQ(InstallMultipleProtocolInterfaces(&h, &kDevicePathGuid, const_cast<UINT8*>(longer), nullptr),
            EFI_SUCCESS);
  EXPECT_NE(h, nullptr);
}

TEST_F(Database, MultipleInstallRollsBackEarlierPairsAndRestoresTheHandle) {
  int a = 0, b = 0, c = 0;
  struct Case {
    const char* name;
    bool existing;
  };
  // The two cases need different undoing. Without a handle at the start, rollback removes the new
  // handle's last interface, so h must return to null; the existing handle carries C and must
  // survive with it.
  for (const Case& k : {Case{"new handle", false}, Case{"existing handle", true}}) {
    SCOPED_TRACE(k.name);
    EFI_HANDLE existing = k.existing ? NewHandle(&kGuidC, &c) : nullptr;
    EFI_HANDLE h = existing;
    // The third pair repeats A on the handle and fails.
    EXPECT_EQ(InstallMultipleProtocolInterfaces(&h, &kGuidA, &a, &kGuidB, &b, &kGuidA, &c, nullptr),
              EFI_INVALID_PARAMETER);
    // existing is null in the first case, so this one comparison covers both.
    EXPECT_EQ(h, existing);
    EXPECT_TRUE(Locate(ByProtocol, &kGuidA).empty());
    EXPECT_TRUE(Locate(ByProtocol, &kGuidB).empty());
    EXPECT_EQ(CountHandlesSlow(), k.existing ? 1u : 0u);
    ExpectSound();
    // C was installed by the test and not by the failed call, so it has to be removed here.
    if (existing != nullptr) {
      EXPECT_EQ(UninstallProtocolInterface(existing, &kGuidC, &c), EFI_SUCCESS);
    }
  }
  // A failed call must give back the caller's TPL too; a raised one would hold back later
  // notifications.
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);
}

TEST_F(Database, MultipleInstallAndUninstallOfPairs) {
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  // An empty list is a success that creates no handle.
  EXPECT_EQ(InstallMultipleProtocolInterfaces(&h, nullptr), EFI_SUCCESS);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(InstallMultipleProtocolInterfaces(&h, &kGuidA, &a, &kGuidB, &b, nullptr), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  // The second pair is wrong: the first is put back, on the same handle.
  EXPECT_EQ(UninstallMultipleProtocolInterfaces(h, &kGuidA, &a, &kGuidB, &a, nullptr), EFI_NOT_FOUND);
  VOID* found = nullptr;
  EXPECT_EQ(HandleProtocol(h, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  EXPECT_EQ(UninstallMultipleProtocolInterfaces(h, &kGuidA, &a, &kGuidB, &b, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CountHandlesSlow(), 0u);
}

TEST_F(Database, MultipleUninstallWithAMissingPairKeepsAHandlesOnlyInterface) {
  // Removing A first would free the handle with its last interface, and
  // nothing could then put A back on it: the pairs are proven first.
  int a = 0, b = 0;
  EFI_HANDLE h = NewHandle(&kGuidA, &a);
  // An uninstall advances the counter, and so does a new handle. An unchanged value therefore
  // rules out that A was removed and put back.
  const UINT64 key = HandleKeyCounter;
  EXPECT_EQ(UninstallMultipleProtocolInterfaces(h, &kGuidA, &a, &kGuidB, &b, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(CheckHandle(h), EFI_SUCCESS);
  VOID* found = nullptr;
  EXPECT_EQ(HandleProtocol(h, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  EXPECT_EQ(HandleKeyCounter, key) << "nothing was removed, not even for a moment";
  EXPECT_EQ(UninstallMultipleProtocolInterfaces(h, &kGuidA, &a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CheckHandle(h), EFI_INVALID_PARAMETER);
}

// Each pair matches the handle when looked at alone, but the third repeats the first and would
// have nothing left to remove. The check before removal has to notice the repetition. The later
// call shows that pairs may be named in another order than they were installed.
TEST_F(Database, MultipleUninstallNamingAPairTwiceRemovesNothing) {
  int a = 0, b = 0;
  EFI_HANDLE h = NewHandle(&kGuidA, &a);
  ASSERT_EQ(InstallProtocolInterface(&h, &kGuidB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  EXPECT_EQ(UninstallMultipleProtocolInterfaces(h, &kGuidA, &a, &kGuidB, &b, &kGuidA, &a, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Locate(ByProtocol, &kGuidA), std::vector<EFI_HANDLE>{h});
  EXPECT_EQ(Locate(ByProtocol, &kGuidB), std::vector<EFI_HANDLE>{h});
  EXPECT_EQ(UninstallMultipleProtocolInterfaces(h, &kGuidB, &b, &kGuidA, &a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CountHandlesSlow(), 0u);
}

// The listener of the first pair runs only once every pair is installed.
TEST_F(Database, MultipleInstallListenersSeeEveryPairInstalled) {
  // Calls counts only the notifications that found a handle through Key, since Run returns early
  // otherwise. Key must be filled in by the registration before the first install, because Run
  // searches with it.
  struct Listener {
    VOID* Key = nullptr;
    int Calls = 0;
    bool SawB = false;
    static VOID EFIAPI Run(EFI_EVENT, VOID* context) {
      auto* self = static_cast<Listener*>(context);
      EFI_HANDLE h = nullptr;
      // There is room for one handle, which is all that one install announces.
      UINTN size = sizeof(h);
      if (LocateHandle(ByRegisterNotify, nullptr, self->Key, &size, &h) != EFI_SUCCESS) return;
      ++self->Calls;
      VOID* found = nullptr;
      self->SawB = HandleProtocol(h, &kGuidB, &found) == EFI_SUCCESS;
    }
  } listener;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Listener::Run, &listener, &event), EFI_SUCCESS);
  ASSERT_EQ(RegisterProtocolNotify(&kGuidA, event, &listener.Key), EFI_SUCCESS);
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  // A comes first on purpose: if its notification ran straight after its own install, B would be
  // missing and SawB would stay false.
  ASSERT_EQ(InstallMultipleProtocolInterfaces(&h, &kGuidA, &a, &kGuidB, &b, nullptr), EFI_SUCCESS);
  EXPECT_EQ(listener.Calls, 1);
  EXPECT_TRUE(listener.SawB) << "the listener of A ran before B was installed";
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
}

TEST_F(Database, InstallAndReinstallNotifyRegistrants) {
  int signals = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &signals, &event), EFI_SUCCESS);
  VOID* key = nullptr;
  ASSERT_EQ(RegisterProtocolNotify(&kGuidA, event, &key), EFI_SUCCESS);
  EXPECT_EQ(signals, 0) << "registering signals nothing";

  int one = 1, two = 2;
  EFI_HANDLE h = NewHandle(&kGuidA, &one);
  EXPECT_EQ(signals, 1) << "the notification ran before the install returned";
  EFI_HANDLE other = NewHandle(&kGuidB, &two);
  EXPECT_EQ(signals, 1);
  // A search by registration key hands out each announced handle once, so the same search repeated
  // finds nothing. The handle with B never appears, as the key was registered for A.
  EXPECT_EQ(Locate(ByRegisterNotify, nullptr, key), std::vector<EFI_HANDLE>{h});
  EXPECT_TRUE(Locate(ByRegisterNotify, nullptr, key).empty());

  // A reinstall announces the handle again, so the key that was already used up yields it once
  // more, now with &two. LocateProtocol consumes the announcement just as the handle search does.
  EXPECT_EQ(ReinstallProtocolInterface(h, &kGuidA, &one, &two), EFI_SUCCESS);
  EXPECT_EQ(signals, 2);
  VOID* found = nullptr;
  EXPECT_EQ(LocateProtocol(&kGuidA, key, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &two);
  EXPECT_EQ(LocateProtocol(&kGuidA, key, &found), EFI_NOT_FOUND);

  // Removal is not announced; without notification nothing is signalled.
  EXPECT_EQ(UninstallProtocolInterface(h, &kGuidA, &two), EFI_SUCCESS);
  EFI_HANDLE quiet = other;
  // The last argument, FALSE, suppresses the announcement, so the count stays at 2 although A
  // arrives on a handle that lacked it.
  EXPECT_EQ(InstallInterface(&quiet, &kGuidA, EFI_NATIVE_INTERFACE, &one, FALSE), EFI_SUCCESS);
  EXPECT_EQ(signals, 2);
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
}

// Random installs, uninstalls and reinstalls against a model of the database.
TEST_F(Database, RandomSequenceMatchesAReferenceModel) {
  EFI_GUID guids[4] = {kGuidA, kGuidB, kGuidC, kChildGuid};
  int pointees[6] = {};
  // Null is among the choices, so null interfaces go through the same sequence as the others.
  VOID* interfaces[7] = {nullptr, &pointees[0], &pointees[1], &pointees[2], &pointees[3], &pointees[4], &pointees[5]};
  std::map<EFI_HANDLE, std::map<int, VOID*>> model;
  std::mt19937 random(1234);
  auto pick = [&](int n) { return int(random() % unsigned(n)); };

  int signals = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &signals, &event), EFI_SUCCESS);
  VOID* key = nullptr;
  // Only guids[0] is watched, which is why expected_signals grows only when g is 0.
  ASSERT_EQ(RegisterProtocolNotify(&guids[0], event, &key), EFI_SUCCESS);
  int expected_signals = 0;

  for (int step = 0; step < 2000; ++step) {
    SCOPED_TRACE(step);
    const int g = pick(4);
    VOID* iface = interfaces[pick(7)];
    EFI_HANDLE target = nullptr;
    // Once handles exist, about one step in four still leaves target null. An install then makes a
    // new handle, while the other two operations skip the step.
    if (!model.empty() && pick(4) != 0) {
      auto it = model.begin();
      std::advance(it, pick(int(model.size())));
      target = it->first;
    }
    switch (pick(3)) {
      case 0: {  // install
        EFI_HANDLE h = target;
        // The null test must come first, because model[target] would otherwise add an empty entry
        // for a null handle.
        const bool dup = target != nullptr && model[target].count(g) != 0;
        const EFI_STATUS s = InstallProtocolInterface(&h, &guids[g], EFI_NATIVE_INTERFACE, iface);
        ASSERT_EQ(s, dup ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
        if (!dup) {
          // For a new handle, h now holds the address written by the install, which becomes the
          // model's key.
          model[h][g] = iface;
          if (g == 0) ++expected_signals;
        }
        break;
      }
      case 1: {  // uninstall
        if (target == nullptr) break;
        auto& m = model[target];
        const bool present = m.count(g) != 0 && m[g] == iface;
        ASSERT_EQ(UninstallProtocolInterface(target, &guids[g], iface), present ? EFI_SUCCESS : EFI_NOT_FOUND);
        if (present) {
          m.erase(g);
          // The handle died with its last interface, so its entry must go as well, or a later step
          // could pick it as a target. The reference m dangles after the erase and must not be
          // used again.
          if (m.empty()) {
            model.erase(target);
            ASSERT_EQ(CheckHandle(target), EFI_INVALID_PARAMETER);
          }
        }
        break;
      }
      default: {  // reinstall
        if (target == nullptr) break;
        auto& m = model[target];
        // When the GUID is present, about half the draws name the right old interface. The rest
        // use a random one that may still match by chance, so the expected status is worked out
        // from the model and not from the draw.
        VOID* old = m.count(g) != 0 && pick(2) == 0 ? m[g] : iface;
        const bool present = m.count(g) != 0 && m[g] == old;
        VOID* fresh = interfaces[pick(7)];
        ASSERT_EQ(ReinstallProtocolInterface(target, &guids[g], old, fresh), present ? EFI_SUCCESS : EFI_NOT_FOUND);
        if (present) {
          m[g] = fresh;
          // A reinstall is announced even if fresh happens to equal old.
          if (g == 0) ++expected_signals;
        }
        break;
      }
    }
    const char* why = "";
    ASSERT_TRUE(CheckDatabaseInvariants(&why)) << why;
    ASSERT_EQ(CountHandlesSlow(), model.size());
    ASSERT_EQ(signals, expected_signals);
    // The full comparison is costlier than the checks above, so it runs at steps 0, 50, 100 and so
    // on up to 1950.
    if (step % 50 == 0) {
      for (int k = 0; k < 4; ++k) {
        std::vector<EFI_HANDLE> want;
        for (auto& [h, m] : model) {
          if (m.count(k) != 0) want.push_back(h);
        }
        std::vector<EFI_HANDLE> got = Locate(ByProtocol, &guids[k]);
        // want comes out of the map already in address order, whereas the database's list has its
        // own order.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << "guid " << k;
      }
      for (auto& [h, m] : model) {
        for (auto& [k, p] : m) {
          // The variable's own address cannot be an installed interface, so a lookup that reports
          // success without writing the result would be caught, even where null is expected.
          VOID* found = &found;
          ASSERT_EQ(HandleProtocol(h, &guids[k], &found), EFI_SUCCESS);
          ASSERT_EQ(found, p);
        }
      }
    }
  }
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
}

}  // namespace
}  // namespace dbtest
