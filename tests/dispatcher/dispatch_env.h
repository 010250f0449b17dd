// Shared set-up of the dispatcher tests: volumes written by fvtool from
// manifest text whose driver files all hold the probe driver, a booted core
// that publishes them, and the probe protocol through which every started
// driver reports to the test and does what the test asks of its file.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/arch_slots.h"
#include "common/table_pointers.h"
#include "core/core_env.h"
#include "core/service_tables.h"
#include "core/start.h"
#include "dispatcher/dispatcher.h"
#include "efi/protocol/firmware_volume_block.h"
#include "handle/handle.h"
#include "host/machine.h"
#include "image/device_path.h"
#include "image/image.h"
#include "memory/memory.h"
#include "tools/fvtool/fvtool.h"

inline bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return CompareGuid(&a, &b); }
inline bool operator<(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(a)) < 0; }
inline void PrintTo(const EFI_GUID& g, std::ostream* out) { *out << fvtool::GuidToString(g); }

namespace dispatch_test {

using Bytes = std::vector<uint8_t>;

inline constexpr EFI_GUID kProbeProtocolGuid = MakeGuid("5D0F6A3E-8C21-4B7A-9E44-1F2A3B4C5D6E");

struct PROBE_PROTOCOL {
  EFI_STATUS(EFIAPI* Started)(EFI_HANDLE ImageHandle, UINT32* Fault);
};

// Files are named by a letter: File('A') is 00000041-D15A-4A7C-8E11-0000000000F0,
// written ${A} in manifests. Protocols the probes install are numbered:
// Protocol(1) is 00000001-D15A-4A7C-8E11-0000000000AB, written ${P1}.
inline EFI_GUID NumberedGuid(UINT32 n, UINT8 last) {
  EFI_GUID g = MakeGuid("00000000-D15A-4A7C-8E11-000000000000");
  g.Data1 = n;
  g.Data4[7] = last;
  return g;
}
inline EFI_GUID File(char letter) { return NumberedGuid(UINT32(UINT8(letter)), 0xF0); }
inline std::string FileText(char letter) { return fvtool::GuidToString(File(letter)); }
inline EFI_GUID Protocol(unsigned n) { return NumberedGuid(n, 0xAB); }
inline std::string ProtocolText(unsigned n) { return fvtool::GuidToString(Protocol(n)); }

// What a file's driver does when it starts.
struct Action {
  std::vector<EFI_GUID> Install;  // installed together on a new handle
  EFI_STATUS Result = EFI_SUCCESS;
  bool Fault = false;
  std::function<void(EFI_HANDLE image)> Run;  // anything more, before the installs
};

struct Start {
  EFI_GUID File;
  EFI_HANDLE Image;
};

// The probe protocol: the host side of every probe driver.
class Probe {
 public:
  static Probe*& Current() {
    static Probe* current = nullptr;
    return current;
  }
  Probe() {
    protocol_.Started = &Started;
    Current() = this;
  }
  ~Probe() { Current() = nullptr; }
  PROBE_PROTOCOL* Protocol() { return &protocol_; }

  std::map<EFI_GUID, Action> Actions;
  std::vector<Start> Starts;

  std::vector<EFI_GUID> Order() const {
    std::vector<EFI_GUID> files;
    for (const Start& s : Starts) files.push_back(s.File);
    return files;
  }

  // The file a probe was loaded from: its loaded image's path is the
  // firmware-file node of the volume it came from.
  static EFI_GUID FileOf(EFI_HANDLE image) {
    VOID* interface = nullptr;
    EXPECT_EQ(HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &interface), EFI_SUCCESS);
    const auto* info = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
    EFI_GUID file{};
    if (info == nullptr || info->FilePath == nullptr) return file;
    const auto* node = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(info->FilePath);
    EXPECT_EQ(node->Header.Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(node->Header.SubType, MEDIA_PIWG_FW_FILE_DP);
    std::memcpy(&file, &node->FvFileName, sizeof(file));
    return file;
  }

 private:
  static EFI_STATUS EFIAPI Started(EFI_HANDLE image, UINT32* fault) {
    Probe* self = Current();
    const EFI_GUID file = FileOf(image);
    self->Starts.push_back({file, image});
    auto it = self->Actions.find(file);
    if (it == self->Actions.end()) return EFI_SUCCESS;
    const Action& action = it->second;
    if (action.Run) action.Run(image);
    for (const EFI_GUID& guid : action.Install) {
      EFI_HANDLE handle = nullptr;
      EXPECT_EQ(BootServices->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&guid), EFI_NATIVE_INTERFACE,
                                                       &interface_),
                EFI_SUCCESS);
    }
    *fault = action.Fault ? 1 : 0;
    return action.Result;
  }
  static inline UINT64 interface_ = 0;
  PROBE_PROTOCOL protocol_{};
};

// Every required architectural protocol but the ones named, as fakes that
// drivers would install; the core wires them in as they arrive.
struct ArchFakes {
  core_test::FakeCpu Cpu;
  core_test::FakeTimer Timer;
  core_test::FakeMetronome Metronome;
  core_test::FakeWatchdog Watchdog;
  core_test::FakeSecurity Security;
  core_test::FakeRuntime Runtime;
  core_test::FakeBds Bds;
  core_test::PresenceOnly Presence[6];

  void InstallAllBut(std::vector<EFI_GUID> left_out) {
    for (const ArchProtocolSlot* row = RequiredArchProtocols; row->ProtocolGuid != nullptr; ++row) {
      bool skip = false;
      for (const EFI_GUID& g : left_out) skip |= CompareGuid(&g, row->ProtocolGuid);
      if (!skip) core_test::InstallThroughTable(*row->ProtocolGuid, InterfaceFor(*row->ProtocolGuid));
    }
  }

 private:
  VOID* InterfaceFor(const EFI_GUID& guid) {
    const std::pair<EFI_GUID, VOID*> known[] = {
        {EFI_CPU_ARCH_PROTOCOL_GUID, &Cpu.Protocol},         {EFI_TIMER_ARCH_PROTOCOL_GUID, &Timer.Protocol},
        {EFI_METRONOME_ARCH_PROTOCOL_GUID, &Metronome.Protocol}, {EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, &Watchdog.Protocol},
        {EFI_SECURITY_ARCH_PROTOCOL_GUID, &Security.Protocol}, {EFI_RUNTIME_ARCH_PROTOCOL_GUID, &Runtime.Protocol},
        {EFI_BDS_ARCH_PROTOCOL_GUID, &Bds.Protocol},
    };
    for (const auto& k : known) {
      if (CompareGuid(&k.first, &guid)) return k.second;
    }
    return &Presence[next_presence_++ % 6];
  }
  size_t next_presence_ = 0;
};

// Builds a manifest in which ${PROBE} is the probe driver's image and the
// names ${A} .. ${Z} and ${P1} .. ${P9} stand for File() and Protocol()
// GUIDs (replaced here: the manifest reader takes definitions only inside
// strings).
inline Bytes BuildVolume(std::string manifest) {
  auto replace = [&manifest](const std::string& from, const std::string& to) {
    for (size_t at = manifest.find(from); at != std::string::npos; at = manifest.find(from, at + to.size())) {
      manifest.replace(at, from.size(), to);
    }
  };
  for (char c = 'A'; c <= 'Z'; ++c) replace("${" + std::string(1, c) + "}", FileText(c));
  for (unsigned n = 1; n <= 9; ++n) replace("${P" + std::to_string(n) + "}", ProtocolText(n));
  fvtool::Volume volume;
  std::string error;
  Bytes out;
  EXPECT_TRUE(fvtool::ParseManifest(manifest, ".", {{"PROBE", PROBE_DRIVER}}, &volume, &error)) << error;
  EXPECT_TRUE(fvtool::BuildVolume(volume, &out, &error)) << error;
  return out;
}

inline size_t HandlesWith(const EFI_GUID& guid) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&guid), nullptr, &count, &handles) != EFI_SUCCESS) {
    return 0;
  }
  (void)FreePool(handles);
  return count;
}

// A driver file holding the probe, with an expression or none.
inline std::string DriverFile(char name, const std::string& depex = "", const std::string& type = "driver") {
  std::string text = "file " + type + " ${" + std::string(1, name) + "} { ";
  if (!depex.empty()) text += "depex \"" + depex + "\" ";
  return text + "pe32 file \"${PROBE}\" }\n";
}

// A core brought up to where the dispatcher runs, with the volumes given to
// WithVolume() in its hand-off list and the probe protocol installed.
class DispatchTest : public ::testing::Test {
 protected:
  void WithVolume(const std::string& manifest) { volumes_.push_back(BuildVolume(manifest)); }
  // A record the hand-off list carries besides the volumes.
  void WithHobs(std::function<void(host::HobBuilder&)> add) { add_hobs_ = std::move(add); }

  void Boot() {
    machine_ = std::make_unique<host::Machine>();
    for (const Bytes& v : volumes_) {
      const uint64_t at = machine_->Place(v.data(), v.size(), 0x10000);
      machine_->Hobs().AddFv(at, v.size());
      volume_bases_.push_back(at);
    }
    if (add_hobs_) add_hobs_(machine_->Hobs());
    void* list = machine_->Finish();
    ASSERT_EQ(core_test::RunUntilHalt([&] { CoreStartBringUp(list); }), "");
    core_test::InstallThroughTable(kProbeProtocolGuid, probe_.Protocol());
  }

  // Dispatch, with a halt of the core (a fault) turned into a failure.
  EFI_STATUS RunDispatch() {
    EFI_STATUS status = EFI_NOT_STARTED;
    EXPECT_EQ(core_test::RunUntilHalt([&] { status = DxeServicesTable.Dispatch(); }), "");
    const char* why = "";
    EXPECT_TRUE(CheckDriverListInvariants(&why)) << why;
    return status;
  }

  // The record of a file (in any volume), or null.
  static DriverRecord* RecordOf(const EFI_GUID& file) {
    for (DriverRecord* d : LIST_RANGE(&DriverList, DriverRecord, Link)) {
      if (CompareGuid(&d->FileName, &file)) return d;
    }
    return nullptr;
  }

  // The handle of the volume published from the n-th hand-off volume.
  EFI_HANDLE VolumeHandle(size_t n) const {
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    EFI_HANDLE found = nullptr;
    if (LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID), nullptr,
                           &count, &handles) != EFI_SUCCESS) {
      return nullptr;
    }
    for (UINTN i = 0; i < count; ++i) {
      EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = nullptr;
      EFI_PHYSICAL_ADDRESS base = 0;
      if (HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID),
                         reinterpret_cast<VOID**>(&fvb)) == EFI_SUCCESS &&
          fvb->GetPhysicalAddress(fvb, &base) == EFI_SUCCESS && base == volume_bases_.at(n)) {
        found = handles[i];
      }
    }
    (void)FreePool(handles);
    return found;
  }

  Probe probe_;
  std::vector<Bytes> volumes_;
  std::vector<uint64_t> volume_bases_;
  std::function<void(host::HobBuilder&)> add_hobs_;
  std::unique_ptr<host::Machine> machine_;
};

}  // namespace dispatch_test
