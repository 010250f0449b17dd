// A machine with memory and event services up, for tests of the protocol
// database, and recording fakes of drivers and override protocols.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "event/event.h"
#include "handle/handle.h"
#include "handle/handle_debug.h"
#include "host/machine.h"
#include "memory/memory.h"
#include "memory/memory_init.h"

namespace dbtest {


inline EFI_GUID kGuidA = MakeGuid("A0000000-0000-0000-0000-00000000000A");
inline EFI_GUID kGuidB = MakeGuid("B0000000-0000-0000-0000-00000000000B");
inline EFI_GUID kGuidC = MakeGuid("C0000000-0000-0000-0000-00000000000C");
inline EFI_GUID kImageGuid = MakeGuid("1A000000-0000-0000-0000-0000000000AA");
inline EFI_GUID kChildGuid = MakeGuid("C1000000-0000-0000-0000-0000000000C1");
inline EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
inline EFI_GUID kBindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;

// Brings up pool and events; every test ends with the database proven sound.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Machine machine;
    EFI_PHYSICAL_ADDRESS base = 0;
    UINT64 length = 0;
    ASSERT_EQ(BringUpMemory(machine.Finish(), &base, &length), EFI_SUCCESS);
    InitializeEventServices();
  }
  void TearDown() override { ExpectSound(); }

  static void ExpectSound() {
    const char* why = "";
    EXPECT_TRUE(CheckDatabaseInvariants(&why)) << why;
  }

  // A new handle carrying `guid` with `interface`.
  static EFI_HANDLE NewHandle(EFI_GUID* guid, VOID* interface = nullptr) {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(InstallProtocolInterface(&h, guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return h;
  }

  // Makes a handle of the core image, so that HandleProtocol records its opens.
  static void SetCoreImage() { OwnImageHandle = NewHandle(&kImageGuid, &OwnImageHandle); }

  static std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens(EFI_HANDLE h, EFI_GUID* guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN n = 0;
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> out;
    if (OpenProtocolInformation(h, guid, &entries, &n) != EFI_SUCCESS) return out;
    out.assign(entries, entries + n);
    EXPECT_EQ(FreePool(entries), EFI_SUCCESS);
    return out;
  }

  static std::vector<EFI_HANDLE> Locate(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid, VOID* key = nullptr) {
    EFI_HANDLE* buffer = nullptr;
    UINTN n = 0;
    std::vector<EFI_HANDLE> out;
    if (LocateHandleBuffer(type, guid, key, &n, &buffer) != EFI_SUCCESS) return out;
    out.assign(buffer, buffer + n);
    EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);
    return out;
  }
};

// One log shared by every fake, so that tests check the order of calls.
inline std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

// A driver-model driver: its binding is installed on its own image handle.
// Start opens `Consumes` on the controller by driver and makes `Children`
// child handles, each opening `Consumes` by child controller; Stop undoes
// exactly that. Every call is logged as "<name>.<call>".
struct FakeDriver;
// The binding with a way back to its fake: the fake itself is not
// standard-layout, the slot is.
struct BindingSlot {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  FakeDriver* Owner;
};
static_assert(offsetof(BindingSlot, Binding) == 0);

struct FakeDriver {
  BindingSlot Slot{{}, this};
  EFI_DRIVER_BINDING_PROTOCOL& Binding = Slot.Binding;
  std::string Name;
  EFI_GUID* Consumes = &kGuidA;
  UINTN Children = 0;
  std::vector<EFI_HANDLE> ChildHandles;
  // Overrides of the default behaviour (supported when the controller has
  // `Consumes`; Start and Stop as above).
  std::function<EFI_STATUS(EFI_HANDLE)> OnSupported;
  std::function<EFI_STATUS(EFI_HANDLE)> OnStart;
  EFI_STATUS StopResult = EFI_SUCCESS;
  UINTN ChildTags[8] = {};  // the children's interfaces

  explicit FakeDriver(std::string name, UINT32 version = 0x10) : Name(std::move(name)) {
    Binding = EFI_DRIVER_BINDING_PROTOCOL{};
    Binding.Supported = Supported;
    Binding.Start = Start;
    Binding.Stop = Stop;
    Binding.Version = version;
  }
  FakeDriver(const FakeDriver&) = delete;

  // Installs the binding on a new image handle (or on `image` when given,
  // with the binding then on a handle of its own).
  void Install(EFI_HANDLE image = nullptr) {
    EFI_HANDLE h = nullptr;
    if (image != nullptr) {
      Binding.ImageHandle = image;
    }
    ASSERT_EQ(InstallProtocolInterface(&h, &kBindingGuid, EFI_NATIVE_INTERFACE, &Slot.Binding), EFI_SUCCESS);
    Binding.DriverBindingHandle = h;
    if (image == nullptr) Binding.ImageHandle = h;
  }
  EFI_HANDLE Handle() const { return Binding.DriverBindingHandle; }

  static FakeDriver* Self(EFI_DRIVER_BINDING_PROTOCOL* p) { return reinterpret_cast<BindingSlot*>(p)->Owner; }

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL*) {
    FakeDriver* d = Self(This);
    Log().push_back(d->Name + ".Supported");
    if (d->OnSupported) return d->OnSupported(Controller);
    // A test open without agent, so that it leaves no record behind.
    return OpenProtocol(Controller, d->Consumes, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
    FakeDriver* d = Self(This);
    Log().push_back(d->Name + ".Start");
    if (d->OnStart) return d->OnStart(Controller);
    VOID* i = nullptr;
    EFI_STATUS s = OpenProtocol(Controller, d->Consumes, &i, d->Handle(), Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (s != EFI_SUCCESS) return s;
    for (UINTN n = 0; n < d->Children; ++n) {
      EFI_HANDLE child = nullptr;
      EXPECT_EQ(InstallProtocolInterface(&child, &kChildGuid, EFI_NATIVE_INTERFACE, &d->ChildTags[n]), EFI_SUCCESS);
      EXPECT_EQ(OpenProtocol(Controller, d->Consumes, &i, d->Handle(), child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
                EFI_SUCCESS);
      d->ChildHandles.push_back(child);
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count,
                                EFI_HANDLE* Children) {
    FakeDriver* d = Self(This);
    Log().push_back(d->Name + ".Stop(" + std::to_string(Count) + ")");
    if (d->StopResult != EFI_SUCCESS) return d->StopResult;
    if (Count == 0) return CloseProtocol(Controller, d->Consumes, d->Handle(), Controller);
    for (UINTN n = 0; n < Count; ++n) {
      EXPECT_EQ(CloseProtocol(Controller, d->Consumes, d->Handle(), Children[n]), EFI_SUCCESS);
      for (UINTN k = 0; k < d->ChildHandles.size(); ++k) {
        if (d->ChildHandles[k] != Children[n]) continue;
        EXPECT_EQ(UninstallProtocolInterface(Children[n], &kChildGuid, &d->ChildTags[k]), EFI_SUCCESS);
        d->ChildHandles[k] = nullptr;
      }
    }
    return EFI_SUCCESS;
  }
};

}  // namespace dbtest
