// An image that faults while it runs: the exception report names it and the
// run stops with the report's reason.
#include "host/host_exceptions.h"
#include "image/pe_loader.h"
#include "image_services/image_services_env.h"

namespace image_services_test {
namespace {

// Starts an image that reads through a null pointer and checks the exception report captured from
// the serial port. The base, PDB name and entry are gathered before the start, because the run
// ends in a halt instead of returning. TearDown switches host exceptions off again, even when an
// assertion ended the test early.
class FaultTest : public ImageServicesTest {
 protected:
  void TearDown() override { host::DisableHostExceptions(); }
};

TEST_F(FaultTest, FaultingImageIsNamedWithItsBaseAndTheRunStops) {
  EFI_HANDLE image = MustLoad(ReadFileBytes(FAULTING_IMAGE));
  EFI_LOADED_IMAGE_PROTOCOL* info = LoadedImageOf(image);
  ASSERT_NE(info, nullptr);
  const uint64_t base = reinterpret_cast<uint64_t>(info->ImageBase);
  const CHAR8* pdb = FindPdbName(info->ImageBase);
  ASSERT_NE(pdb, nullptr);
  EXPECT_NE(std::string(pdb).find("image_services_faulting.pdb"), std::string::npos) << pdb;
  const uint64_t entry = reinterpret_cast<uint64_t>(RecordFromHandle(image)->Entry);

  // Drops earlier output, so the report must begin at offset 0.
  g_HostCpu.Com1Length = 0;
  host::EnableHostExceptions();
  const std::string reason =
      core_test::RunUntilHalt([&] { (void)BootServices->StartImage(image, nullptr, nullptr); });
  EXPECT_EQ(reason, "processor exception");
  const std::string out(reinterpret_cast<const char*>(g_HostCpu.Com1), g_HostCpu.Com1Length);
  EXPECT_EQ(out.rfind("!!!! X64 Exception Type - 0E(#PF - Page-Fault)", 0), 0u) << out;
  // The image reads element 1 of a null UINT64 array, hence address 8.
  EXPECT_NE(out.find("CR2 - 0000000000000008"), std::string::npos) << out;
  char line[512];
  std::snprintf(line, sizeof(line), "!!!! Find PE image %s (ImageBase=%016llX, EntryPoint=%016llX) !!!!\r\n", pdb,
                static_cast<unsigned long long>(base), static_cast<unsigned long long>(entry));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  // The faulting instruction lies inside the named image.
  const size_t rip_at = out.find("RIP  - ");
  ASSERT_NE(rip_at, std::string::npos);
  // The label is 7 characters long and 16 hex digits follow it.
  const uint64_t rip = std::stoull(out.substr(rip_at + 7, 16), nullptr, 16);
  EXPECT_GE(rip, base);
  EXPECT_LT(rip, base + info->ImageSize);
}

}  // namespace
}  // namespace image_services_test
