// Locate services, registrations and protocol notification.
#include <cstring>

#include "db_fixture.h"
#include "handle/handle_internal.h"
#include "memory/memory.h"

namespace dbtest {
namespace {

using Locating = DatabaseTest;

VOID EFIAPI CountSignal(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

VOID* Register(EFI_GUID* guid, int* counter, EFI_EVENT* event_out = nullptr) {
  EFI_EVENT event = nullptr;
  EXPECT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, counter, &event), EFI_SUCCESS);
  VOID* key = nullptr;
  EXPECT_EQ(RegisterProtocolNotify(guid, event, &key), EFI_SUCCESS);
  if (event_out != nullptr) *event_out = event;
  return key;
}

EFI_HANDLE NextRegistered(VOID* key, EFI_STATUS* status) {
  EFI_HANDLE h = nullptr;
  UINTN size = sizeof(h);
  *status = LocateHandle(ByRegisterNotify, nullptr, key, &size, &h);
  return h;
}

TEST_F(Locating, AllHandlesInCreationOrderAndTheSizeItNeeds) {
  int x = 0;
  EFI_HANDLE h[3] = {NewHandle(&kGuidB, &x), NewHandle(&kGuidA, &x), NewHandle(&kGuidB, nullptr)};
  UINTN size = 0;
  EXPECT_EQ(LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3 * sizeof(EFI_HANDLE));
  // A short buffer receives the handles that fit.
  EFI_HANDLE buffer[3] = {};
  size = 2 * sizeof(EFI_HANDLE);
  EXPECT_EQ(LocateHandle(AllHandles, nullptr, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3 * sizeof(EFI_HANDLE));
  EXPECT_EQ(buffer[0], h[0]);
  EXPECT_EQ(buffer[1], h[1]);
  EXPECT_EQ(buffer[2], nullptr);
  EXPECT_EQ(Locate(AllHandles, nullptr), std::vector<EFI_HANDLE>(h, h + 3));
  EXPECT_EQ(Locate(ByProtocol, &kGuidB), (std::vector<EFI_HANDLE>{h[0], h[2]}));
}

TEST_F(Locating, ArgumentErrors) {
  int x = 0;
  NewHandle(&kGuidA, &x);
  EFI_HANDLE buffer[2];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateHandle(AllHandles, nullptr, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateHandle(ByProtocol, nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateHandle(ByRegisterNotify, nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(3), &kGuidA, nullptr, &size, buffer),
            EFI_INVALID_PARAMETER);
  // A registration key is trusted only by its tag.
  UINT64 bogus[8] = {Tag64("prtX")};
  EXPECT_EQ(LocateHandle(ByRegisterNotify, nullptr, bogus, &size, buffer), EFI_INVALID_PARAMETER);
  VOID* i = nullptr;
  EXPECT_EQ(LocateProtocol(&kGuidA, bogus, &i), EFI_NOT_FOUND);
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateProtocol(nullptr, nullptr, &i), EFI_NOT_FOUND);
  UINTN n = 0;
  EFI_HANDLE* list = nullptr;
  EXPECT_EQ(LocateHandleBuffer(AllHandles, nullptr, nullptr, nullptr, &list), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateHandleBuffer(ByProtocol, nullptr, nullptr, &n, &list), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterProtocolNotify(&kGuidA, nullptr, &i), EFI_INVALID_PARAMETER);
}

TEST_F(Locating, ByProtocolFindsNothingForUnusedOrEmptiedGuids) {
  int x = 0;
  EFI_HANDLE h = NewHandle(&kGuidA, &x);
  ASSERT_EQ(InstallProtocolInterface(&h, &kGuidB, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);
  ASSERT_EQ(UninstallProtocolInterface(h, &kGuidB, &x), EFI_SUCCESS);
  for (EFI_GUID* guid : {&kGuidC, &kGuidB}) {
    EFI_HANDLE buffer[1] = {};
    UINTN size = sizeof(buffer);
    EXPECT_EQ(LocateHandle(ByProtocol, guid, nullptr, &size, buffer), EFI_NOT_FOUND);
    EXPECT_EQ(size, sizeof(buffer)) << "the size is left alone";
    UINTN n = 5;
    EFI_HANDLE* list = buffer;
    EXPECT_EQ(LocateHandleBuffer(ByProtocol, guid, nullptr, &n, &list), EFI_NOT_FOUND);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(list, nullptr);
    VOID* i = &i;
    EXPECT_EQ(LocateProtocol(guid, nullptr, &i), EFI_NOT_FOUND);
    EXPECT_EQ(i, nullptr);
  }
}

TEST_F(Locating, ByProtocolListsAHandleOnceEvenIfItCarriesTheGuidTwice) {
  int x = 0, y = 0;
  EFI_HANDLE h = NewHandle(&kGuidA, &x);
  EFI_HANDLE other = NewHandle(&kGuidA, &y);
  // The services never put one GUID on a handle twice; the records allow it,
  // so the second interface is linked in by hand as a loader would leave it.
  AcquirePriorityLock(&DatabaseLock);
  auto* extra = static_cast<InterfaceRecord*>(AllocateClearedPool(EfiBootServicesData, sizeof(InterfaceRecord)));
  ASSERT_NE(extra, nullptr);
  extra->Signature = kInterfaceTag;
  extra->Handle = AsHandle(h);
  extra->Protocol = FindProtocolRecord(&kGuidA, FALSE);
  extra->Interface = &y;
  InitializeListHead(&extra->OpenEntries);
  InsertHeadList(&AsHandle(h)->InstalledList, &extra->HandleLink);
  InsertTailList(&extra->Protocol->Interfaces, &extra->ProtocolLink);
  ReleasePriorityLock(&DatabaseLock);
  ExpectSound();

  EXPECT_EQ(Locate(ByProtocol, &kGuidA), (std::vector<EFI_HANDLE>{h, other}));
  VOID* found = nullptr;
  EXPECT_EQ(HandleProtocol(h, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &y) << "the newest interface of the GUID on the handle";
  EFI_GUID** guids = nullptr;
  UINTN n = 0;
  ASSERT_EQ(ProtocolsPerHandle(h, &guids, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(FreePool(guids), EFI_SUCCESS);
  // Only the (GUID, interface) pair is told apart on removal.
  EXPECT_EQ(UninstallProtocolInterface(h, &kGuidA, &y), EFI_SUCCESS);
  EXPECT_EQ(HandleProtocol(h, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &x);
}

TEST_F(Locating, ARegistrationReportsOlderInterfacesOldestFirstThenNewOnes) {
  int x = 0, y = 0, z = 0, signals = 0;
  EFI_HANDLE first = NewHandle(&kGuidA, &x);
  EFI_HANDLE second = NewHandle(&kGuidA, &y);
  VOID* key = Register(&kGuidA, &signals);
  EFI_STATUS s;
  EXPECT_EQ(NextRegistered(key, &s), first);
  EXPECT_EQ(s, EFI_SUCCESS);
  EXPECT_EQ(NextRegistered(key, &s), second);
  EXPECT_EQ(s, EFI_SUCCESS);
  NextRegistered(key, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  EXPECT_EQ(signals, 0);

  EFI_HANDLE third = NewHandle(&kGuidA, &z);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(NextRegistered(key, &s), third);
  EXPECT_EQ(s, EFI_SUCCESS);
}

TEST_F(Locating, ATooSmallBufferConsumesNothing) {
  int x = 0, signals = 0;
  VOID* key = Register(&kGuidA, &signals);
  EFI_HANDLE h = NewHandle(&kGuidA, &x);
  UINTN size = 0;
  EXPECT_EQ(LocateHandle(ByRegisterNotify, nullptr, key, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EFI_STATUS s;
  EXPECT_EQ(NextRegistered(key, &s), h);
  EXPECT_EQ(s, EFI_SUCCESS);
}

TEST_F(Locating, RemovingTheLastReportedInterfaceSkipsNothing) {
  int x = 0, y = 0, z = 0, signals = 0;
  VOID* key = Register(&kGuidA, &signals);
  EFI_HANDLE a = NewHandle(&kGuidA, &x);
  EFI_STATUS s;
  EXPECT_EQ(NextRegistered(key, &s), a);
  ASSERT_EQ(UninstallProtocolInterface(a, &kGuidA, &x), EFI_SUCCESS);
  ExpectSound();
  EFI_HANDLE b = NewHandle(&kGuidA, &y);
  EFI_HANDLE c = NewHandle(&kGuidA, &z);
  EXPECT_EQ(NextRegistered(key, &s), b);
  EXPECT_EQ(NextRegistered(key, &s), c);
  VOID* i = nullptr;
  EXPECT_EQ(LocateProtocol(&kGuidA, key, &i), EFI_NOT_FOUND);
}

TEST_F(Locating, LocateProtocolGivesTheOldestInterfaceOrTheNextRegistered) {
  int x = 0, y = 0, signals = 0;
  VOID* key = Register(&kGuidA, &signals);
  NewHandle(&kGuidA, &x);
  NewHandle(&kGuidA, &y);
  VOID* i = nullptr;
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &x);
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &x) << "without a registration nothing is consumed";
  EXPECT_EQ(LocateProtocol(&kGuidB, key, &i), EFI_SUCCESS) << "the GUID only has to be given";
  EXPECT_EQ(i, &x);
  EXPECT_EQ(LocateProtocol(&kGuidA, key, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &y);
  EXPECT_EQ(LocateProtocol(&kGuidA, key, &i), EFI_NOT_FOUND);
  EXPECT_EQ(i, nullptr);
}

TEST_F(Locating, LocateProtocolWhileTheDatabaseIsLockedFindsNothing) {
  int x = 0;
  NewHandle(&kGuidA, &x);
  VOID* i = nullptr;
  AcquirePriorityLock(&DatabaseLock);
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, &i), EFI_NOT_FOUND);
  ReleasePriorityLock(&DatabaseLock);
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &x);
}

struct WatchCounter {
  int calls = 0;
  std::vector<EFI_HANDLE> seen;
  VOID* key = nullptr;
};

VOID EFIAPI OnWatched(EFI_EVENT, VOID* context) {
  auto* w = static_cast<WatchCounter*>(context);
  ++w->calls;
  for (;;) {
    EFI_HANDLE h = nullptr;
    UINTN size = sizeof(h);
    if (LocateHandle(ByRegisterNotify, nullptr, w->key, &size, &h) != EFI_SUCCESS) break;
    w->seen.push_back(h);
  }
}

TEST_F(Locating, WatchProtocolRunsAtOnceForExistingInterfacesAndLaterForNewOnes) {
  int x = 0, y = 0;
  EFI_HANDLE old = NewHandle(&kGuidA, &x);
  WatchCounter w;
  EFI_EVENT event = WatchProtocol(&kGuidA, TPL_CALLBACK, OnWatched, &w, &w.key);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.seen, std::vector<EFI_HANDLE>{old});
  EFI_HANDLE fresh = NewHandle(&kGuidA, &y);
  EXPECT_EQ(w.calls, 2);
  EXPECT_EQ(w.seen, (std::vector<EFI_HANDLE>{old, fresh}));

  // Closing the event drops its registration.
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
  AcquirePriorityLock(&DatabaseLock);
  EXPECT_TRUE(IsListEmpty(&FindProtocolRecord(&kGuidA, FALSE)->Watchers));
  ReleasePriorityLock(&DatabaseLock);
  NewHandle(&kGuidA, nullptr);
  EXPECT_EQ(w.calls, 2);
}

// Paths of memory-mapped nodes: node k covers bytes [k, k+1).
std::vector<UINT8> MemPath(std::initializer_list<UINT64> starts, UINT8 end_subtype = 0xFF) {
  std::vector<UINT8> p;
  for (UINT64 s : starts) {
    UINT8 node[24] = {1, 3, 24, 0};
    std::memcpy(node + 8, &s, 8);
    UINT64 e = s + 1;
    std::memcpy(node + 16, &e, 8);
    p.insert(p.end(), node, node + 24);
  }
  const UINT8 end[4] = {0x7F, end_subtype, 4, 0};
  p.insert(p.end(), end, end + 4);
  if (end_subtype != 0xFF) p.insert(p.end(), {0x7F, 0xFF, 4, 0});
  return p;
}

TEST_F(Locating, LocateDevicePathPicksTheLongestPrefixAndAdvances) {
  auto one = MemPath({1});
  auto two = MemPath({1, 2});
  auto other = MemPath({9});
  auto asked = MemPath({1, 2, 3});
  int x = 0;
  NewHandle(&kDevicePathGuid, other.data());
  EFI_HANDLE h1 = NewHandle(&kDevicePathGuid, one.data());
  EFI_HANDLE h2 = NewHandle(&kDevicePathGuid, two.data());
  ASSERT_EQ(InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);

  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(asked.data());
  EFI_HANDLE device = nullptr;
  EXPECT_EQ(LocateDevicePath(&kDevicePathGuid, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, h2);
  EXPECT_EQ(reinterpret_cast<UINT8*>(path), asked.data() + 48);

  // Among handles with protocol A only h1 is a candidate.
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(asked.data());
  EXPECT_EQ(LocateDevicePath(&kGuidA, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, h1);
  EXPECT_EQ(reinterpret_cast<UINT8*>(path), asked.data() + 24);

  // The size stops at an end-of-instance node too.
  auto instance = MemPath({1}, 0x01);
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(instance.data());
  EXPECT_EQ(LocateDevicePath(&kDevicePathGuid, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, h1);

  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(asked.data());
  EXPECT_EQ(LocateDevicePath(&kDevicePathGuid, &path, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(reinterpret_cast<UINT8*>(path), asked.data());
  auto unrelated = MemPath({5});
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(unrelated.data());
  EXPECT_EQ(LocateDevicePath(&kDevicePathGuid, &path, &device), EFI_NOT_FOUND);
  EXPECT_EQ(LocateDevicePath(&kGuidC, &path, &device), EFI_NOT_FOUND);
  EXPECT_EQ(LocateDevicePath(&kDevicePathGuid, nullptr, &device), EFI_INVALID_PARAMETER);
  EFI_DEVICE_PATH_PROTOCOL* none = nullptr;
  EXPECT_EQ(LocateDevicePath(&kDevicePathGuid, &none, &device), EFI_INVALID_PARAMETER);
}

TEST_F(Locating, LocateDevicePathGivesATieToTheEarlierHandle) {
  // Two handles with equal paths (in different memory): the first installed wins.
  auto first = MemPath({1, 2});
  auto second = MemPath({1, 2});
  auto asked = MemPath({1, 2, 3});
  EFI_HANDLE h1 = NewHandle(&kDevicePathGuid, first.data());
  NewHandle(&kDevicePathGuid, second.data());
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(asked.data());
  EFI_HANDLE device = nullptr;
  EXPECT_EQ(LocateDevicePath(&kDevicePathGuid, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, h1);
  EXPECT_EQ(reinterpret_cast<UINT8*>(path), asked.data() + 48);
}

TEST_F(Locating, LocateDevicePathRefusesMalformedPathsAndSkipsMalformedInstalledOnes) {
  // A zero-length node would make a naive walk spin forever.
  UINT8 spin[] = {1, 3, 0, 0, 0x7F, 0xFF, 4, 0};
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(spin);
  EFI_HANDLE device = nullptr;
  EXPECT_EQ(LocateDevicePath(&kDevicePathGuid, &path, &device), EFI_INVALID_PARAMETER);

  // An installed path with a bad end node matches nothing, not even the
  // empty prefix.
  UINT8 bad_end[] = {0x7F, 0xFF, 5, 0, 0};
  NewHandle(&kDevicePathGuid, bad_end);
  auto asked = MemPath({1});
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(asked.data());
  EXPECT_EQ(LocateDevicePath(&kDevicePathGuid, &path, &device), EFI_NOT_FOUND);
  // An installed empty path is a prefix of everything.
  UINT8 empty[] = {0x7F, 0xFF, 4, 0};
  EFI_HANDLE root = NewHandle(&kDevicePathGuid, empty);
  EXPECT_EQ(LocateDevicePath(&kDevicePathGuid, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, root);
  EXPECT_EQ(reinterpret_cast<UINT8*>(path), asked.data());
}


TEST_F(Locating, RegistrationsOfOneEventOnTwoGuidsKeepTheirOwnPlaceAndCloseTogether) {
  int x = 0, y = 0, z = 0, signals = 0;
  EFI_EVENT event = nullptr;
  VOID* key_a = Register(&kGuidA, &signals, &event);
  VOID* key_b = nullptr;
  ASSERT_EQ(RegisterProtocolNotify(&kGuidB, event, &key_b), EFI_SUCCESS);
  ASSERT_NE(key_a, key_b);
  EFI_HANDLE a1 = NewHandle(&kGuidA, &x);
  EFI_HANDLE b1 = NewHandle(&kGuidB, &y);
  EFI_HANDLE a2 = NewHandle(&kGuidA, &z);
  EXPECT_EQ(signals, 3);
  // Through the buffer service each search hands out one handle.
  EXPECT_EQ(Locate(ByRegisterNotify, nullptr, key_a), std::vector<EFI_HANDLE>{a1});
  EXPECT_EQ(Locate(ByRegisterNotify, nullptr, key_b), std::vector<EFI_HANDLE>{b1});
  EXPECT_EQ(Locate(ByRegisterNotify, nullptr, key_a), std::vector<EFI_HANDLE>{a2});
  EXPECT_TRUE(Locate(ByRegisterNotify, nullptr, key_b).empty());
  // Replacing a1's interface puts it after a2: the registration sees it again.
  int w = 0;
  ASSERT_EQ(ReinstallProtocolInterface(a1, &kGuidA, &x, &w), EFI_SUCCESS);
  EXPECT_EQ(Locate(ByRegisterNotify, nullptr, key_a), std::vector<EFI_HANDLE>{a1});
  EXPECT_TRUE(Locate(ByRegisterNotify, nullptr, key_a).empty());

  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
  AcquirePriorityLock(&DatabaseLock);
  EXPECT_TRUE(IsListEmpty(&FindProtocolRecord(&kGuidA, FALSE)->Watchers));
  EXPECT_TRUE(IsListEmpty(&FindProtocolRecord(&kGuidB, FALSE)->Watchers));
  ReleasePriorityLock(&DatabaseLock);
  EFI_HANDLE h = nullptr;
  UINTN size = sizeof(h);
  EXPECT_EQ(LocateHandle(ByRegisterNotify, nullptr, key_a, &size, &h), EFI_INVALID_PARAMETER)
      << "a dropped registration's key is refused";
}

TEST_F(Locating, RemovingAnInterfaceBeforeTheCursorOrAfterItSkipsNothing) {
  int v[4] = {}, signals = 0;
  VOID* key = Register(&kGuidA, &signals);
  EFI_HANDLE h[4];
  for (int k = 0; k < 4; ++k) h[k] = NewHandle(&kGuidA, &v[k]);
  EFI_STATUS s;
  EXPECT_EQ(NextRegistered(key, &s), h[0]);
  EXPECT_EQ(NextRegistered(key, &s), h[1]);
  // One before the cursor, the one at it, and the next one unreported.
  ASSERT_EQ(UninstallProtocolInterface(h[0], &kGuidA, &v[0]), EFI_SUCCESS);
  ASSERT_EQ(UninstallProtocolInterface(h[1], &kGuidA, &v[1]), EFI_SUCCESS);
  ASSERT_EQ(UninstallProtocolInterface(h[2], &kGuidA, &v[2]), EFI_SUCCESS);
  ExpectSound();
  EXPECT_EQ(NextRegistered(key, &s), h[3]);
  EXPECT_EQ(s, EFI_SUCCESS);
  NextRegistered(key, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
}

}  // namespace
}  // namespace dbtest

namespace dbtest {
namespace {

// GUIDs that differ in one byte only, at each place a GUID can differ, so
// that many share the chain of their lookup index.
std::vector<EFI_GUID> OneByteApart(UINT8 salt) {
  std::vector<EFI_GUID> guids;
  for (int at = 0; at < 16; ++at) {
    for (int value = 1; value <= 24; ++value) {
      EFI_GUID g = MakeGuid("6B3D0000-4E2A-4C19-8A77-000000000000");
      UINT8& byte = reinterpret_cast<UINT8*>(&g)[at];
      if (byte == UINT8(value * 7 + salt)) continue;  // that would be the base GUID again
      byte = UINT8(value * 7 + salt);
      guids.push_back(g);
    }
  }
  return guids;
}

TEST_F(Locating, ManyProtocolsSharingLookupChainsAreEachFoundAndOthersAreNot) {
  const std::vector<EFI_GUID> installed = OneByteApart(0);
  const std::vector<EFI_GUID> absent = OneByteApart(3);
  std::vector<UINT64> interfaces(installed.size());
  std::vector<EFI_HANDLE> handles;
  for (size_t i = 0; i < installed.size(); ++i) {
    EFI_GUID g = installed[i];
    handles.push_back(NewHandle(&g, &interfaces[i]));
  }
  for (size_t i = 0; i < installed.size(); ++i) {
    EFI_GUID g = installed[i];
    VOID* found = nullptr;
    ASSERT_EQ(LocateProtocol(&g, nullptr, &found), EFI_SUCCESS) << i;
    EXPECT_EQ(found, &interfaces[i]) << i;
  }
  for (size_t i = 0; i < absent.size(); ++i) {
    EFI_GUID g = absent[i];
    bool also_installed = false;
    for (const EFI_GUID& h : installed) also_installed |= CompareGuid(&g, &h);
    if (also_installed) continue;
    VOID* found = &found;
    EXPECT_EQ(LocateProtocol(&g, nullptr, &found), EFI_NOT_FOUND) << i;
    EXPECT_EQ(found, nullptr);
  }
  // An emptied protocol is found no more, and again once it is back.
  EFI_GUID g = installed[100];
  ASSERT_EQ(UninstallProtocolInterface(handles[100], &g, &interfaces[100]), EFI_SUCCESS);
  VOID* found = nullptr;
  EXPECT_EQ(LocateProtocol(&g, nullptr, &found), EFI_NOT_FOUND);
  NewHandle(&g, &interfaces[100]);
  EXPECT_EQ(LocateProtocol(&g, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interfaces[100]);
  ExpectSound();
}

}  // namespace
}  // namespace dbtest
