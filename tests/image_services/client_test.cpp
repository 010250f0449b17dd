// Real boot programs from Debian loaded through LoadImage and unloaded:
// their images are placed and rebased, and the memory map comes back.
#include "image_services/image_services_env.h"

namespace image_services_test {
namespace {

struct ClientCase {
  const char* Name;
  const char* Package;
  const char* Path;  // inside the package folder
};

class ClientImageTest : public ImageServicesTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientImageTest, LoadsAndUnloadsLeavingTheMapAsBefore) {
  const std::string path = std::string(DXE_PACKAGE_DIR) + "/" + GetParam().Path;
  if (!std::ifstream(path).good()) GTEST_SKIP() << "package " << GetParam().Package << " not fetched: " << path;
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  const uint64_t loader_pages = PagesOfType(EfiLoaderCode);

  EFI_HANDLE image = MustLoad(bytes);
  EFI_LOADED_IMAGE_PROTOCOL* info = LoadedImageOf(image);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ImageCodeType, EfiLoaderCode);
  const uint64_t base = reinterpret_cast<uint64_t>(info->ImageBase);
  EXPECT_EQ(MapTypeAt(base), EfiLoaderCode);
  EXPECT_GE(PagesOfType(EfiLoaderCode), loader_pages + (info->ImageSize + 4095) / 4096);
  // The headers in memory carry the placed base after rebasing.
  const auto* dos = reinterpret_cast<const EFI_IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const EFI_IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  EXPECT_EQ(nt->OptionalHeader.ImageBase, base);
  ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(PagesOfType(EfiLoaderCode), loader_pages);

  // With the pool at its steady state, a second round leaves the map exactly as it was.
  const auto map = MemoryMap();
  image = MustLoad(bytes);
  ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(MemoryMap(), map);
  EXPECT_FALSE(HandleExists(image));
  ExpectCoreInvariants();
}

INSTANTIATE_TEST_SUITE_P(
    Debian, ClientImageTest,
    ::testing::Values(
        ClientCase{"Grub", "grub-efi-amd64-bin", "grub-efi-amd64-bin/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi"},
        ClientCase{"Shim", "shim-unsigned", "shim-unsigned/usr/lib/shim/shimx64.efi"},
        ClientCase{"Ipxe", "ipxe", "ipxe/boot/ipxe.efi"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace image_services_test
