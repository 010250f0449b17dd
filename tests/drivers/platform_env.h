// Shared set-up of the platform driver tests: a core brought up on the host
// machine with the table of host services in its hand-off list, the console
// and status codes of the host captured, and the drivers' real images loaded
// and started through the boot services, as the dispatcher will.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "arch/host/host_cpu.h"
#include "common/table_pointers.h"
#include "core/core_env.h"
#include "core/start.h"
#include "efi/protocol/arch.h"
#include "efi/protocol/status_code.h"
#include "host/host_services.h"
#include "host/host_timer.h"
#include "host/machine.h"
#include "handle/handle.h"
#include "image/image.h"

namespace platform_test {

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing image " << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One status code as the host received it.
struct HostStatusCode {
  uint32_t Type;
  uint32_t Value;
  uint32_t Instance;
  EFI_GUID Caller;
  std::vector<uint8_t> Data;
};

// What reached the host while a test ran.
struct HostCapture {
  std::string Console;
  std::vector<HostStatusCode> StatusCodes;
  static HostCapture& Current() {
    static HostCapture capture;
    return capture;
  }
  static void OnConsole(const uint8_t* bytes, size_t length) {
    Current().Console.append(reinterpret_cast<const char*>(bytes), length);
  }
  static void OnStatusCode(uint32_t type, uint32_t value, uint32_t instance, const EFI_GUID* caller, const void* data,
                           size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    Current().StatusCodes.push_back(
        {type, value, instance, caller != nullptr ? *caller : EFI_GUID{}, std::vector<uint8_t>(p, p + size)});
  }
};

class PlatformTest : public ::testing::Test {
 protected:
  // Records a test adds to the hand-off list before it is finished.
  virtual void AddHobs(host::HobBuilder&) {}
  // Whether the runner's table of host services goes into the list.
  virtual bool WithHostServices() const { return true; }

  void SetUp() override {
    HostCapture::Current() = HostCapture{};
    host::SetConsoleOutput(&HostCapture::OnConsole);
    host::SetConsoleInputFd(-1);
    host::SetStatusCodeSink(&HostCapture::OnStatusCode);
    host::ClearReset();
    machine_ = std::make_unique<host::Machine>();
    if (WithHostServices()) host::AddHostServicesHob(machine_->Hobs());
    AddHobs(machine_->Hobs());
    list_ = machine_->Finish();
    ASSERT_EQ(core_test::RunUntilHalt([&] { CoreStartBringUp(list_); }), "");
    ASSERT_NE(BootServices, nullptr);
  }

  void TearDown() override {
    host::HostTimerShutdown();
    host::SetConsoleOutput(nullptr);
    host::SetStatusCodeSink(nullptr);
  }

  // Loads a driver image from its bytes and starts it; returns StartImage's
  // status (or LoadImage's when the load fails).
  EFI_STATUS Start(const char* path, EFI_HANDLE* image_out = nullptr) {
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    EFI_HANDLE image = nullptr;
    EFI_STATUS status = BootServices->LoadImage(FALSE, OwnImageHandle, nullptr, const_cast<uint8_t*>(bytes.data()),
                                                bytes.size(), &image);
    if (EFI_ERROR(status)) return status;
    if (image_out != nullptr) *image_out = image;
    std::string halt = core_test::RunUntilHalt([&] { status = BootServices->StartImage(image, nullptr, nullptr); });
    EXPECT_EQ(halt, "") << path;
    return status;
  }
  void MustStart(const char* path) { ASSERT_EQ(Start(path), EFI_SUCCESS) << path; }

  template <typename T>
  T* Locate(const EFI_GUID& guid) {
    VOID* interface = nullptr;
    if (BootServices->LocateProtocol(const_cast<EFI_GUID*>(&guid), nullptr, &interface) != EFI_SUCCESS) return nullptr;
    return static_cast<T*>(interface);
  }

  // ExitBootServices with a key fetched just before, as an OS loader calls it.
  EFI_STATUS ExitBootServicesNow() {
    const UINTN key = core_test::CurrentMapKey();
    EFI_STATUS status = EFI_NOT_STARTED;
    EXPECT_EQ(core_test::RunUntilHalt([&] { status = BootServices->ExitBootServices(OwnImageHandle, key); }), "");
    return status;
  }

  const std::string& Console() const { return HostCapture::Current().Console; }
  std::vector<HostStatusCode>& StatusCodes() { return HostCapture::Current().StatusCodes; }

  std::unique_ptr<host::Machine> machine_;
  void* list_ = nullptr;
};

}  // namespace platform_test
