// The boot files of the table of host services from the runner's side: what
// a BDS reads of them, and the bounds it is held to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/host_services.h"

namespace realhost_test {
namespace {

// Registers a ten-byte temporary file as one or more boot files through the host functions and
// reads it back through the service table, checking sizes, texts, ranges and refusals. The
// registry outlives a single test, so the fixture empties it before and after each one and the
// indexes begin at 0 again. Within a test the order is to add files, then set options by index,
// then read.
class HostBootFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::RemoveBootFiles();
    path_ = "/tmp/dxe-host-boot-" + std::to_string(getpid()) + "-loader.efi";
    // Digits make offsets visible: the byte at offset n is the digit n. The temporary stream
    // closes at the end of this statement, so the bytes are in the file before a test registers
    // it.
    std::ofstream(path_, std::ios::binary) << "0123456789";
  }
  void TearDown() override {
    host::RemoveBootFiles();
    ::unlink(path_.c_str());
  }
  const HOST_SERVICES& T() { return host::HostServicesTable(); }
  std::string path_;
};

TEST_F(HostBootFilesTest, InfoNameAndOptionsAreWhatTheRunnerWasGiven) {
  std::string error;
  ASSERT_EQ(host::AddBootFile(path_, HOST_BOOT_FILE_DRIVER, &error), 0) << error;
  ASSERT_EQ(host::AddBootFile(path_, HOST_BOOT_FILE_APPLICATION, &error), 1) << error;
  ASSERT_TRUE(host::SetBootFileOptions(1, "a \xc3\xa9", &error)) << error;
  HOST_BOOT_FILE_INFO info{};
  ASSERT_EQ(T().BootFileInfo(0, &info), EFI_SUCCESS);
  EXPECT_EQ(info.Kind, HOST_BOOT_FILE_DRIVER);
  EXPECT_EQ(info.Size, 10u);
  const std::string name = path_.substr(path_.rfind('/') + 1);
  // The name is stored without its directory, as two bytes for each character plus the NUL.
  EXPECT_EQ(info.NameSize, (name.size() + 1) * 2);
  EXPECT_EQ(info.OptionsSize, 0u);
  CHAR16 text[64] = {};
  // A file that was given no options answers "not found", in line with its OptionsSize of 0.
  EXPECT_EQ(T().BootFileText(0, HOST_BOOT_FILE_OPTIONS, text, sizeof(text)), EFI_NOT_FOUND);
  ASSERT_EQ(T().BootFileText(0, HOST_BOOT_FILE_NAME, text, sizeof(text)), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), std::u16string(name.begin(), name.end()));

  ASSERT_EQ(T().BootFileInfo(1, &info), EFI_SUCCESS);
  EXPECT_EQ(info.Kind, HOST_BOOT_FILE_APPLICATION);
  EXPECT_EQ(info.OptionsSize, 8u);  // "a é" and the NUL
  // One byte short of the 8 needed: the size is counted in bytes and includes the NUL.
  EXPECT_EQ(T().BootFileText(1, HOST_BOOT_FILE_OPTIONS, text, 7), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(T().BootFileText(1, HOST_BOOT_FILE_OPTIONS, text, 8), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"a \u00e9");
  EXPECT_EQ(T().BootFileText(1, 7, text, sizeof(text)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(T().BootFileText(1, HOST_BOOT_FILE_NAME, nullptr, sizeof(text)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(T().BootFileInfo(2, &info), EFI_NOT_FOUND);
  EXPECT_EQ(T().BootFileInfo(0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HostBootFilesTest, ReadsMustLieInsideTheFile) {
  std::string error;
  ASSERT_EQ(host::AddBootFile(path_, HOST_BOOT_FILE_APPLICATION, &error), 0) << error;
  char bytes[16] = {};
  struct Case {
    UINT64 Offset;
    UINTN Length;
    EFI_STATUS Status;
  };
  // The file ends at 10, so an empty read is accepted at 10 but not at 11. The last two cases
  // wrap: ~0 + 2 and 2 + ~0 both come to 1, which a check of the sum alone would let through.
  const Case cases[] = {{0, 10, EFI_SUCCESS},           {9, 1, EFI_SUCCESS},
                        {10, 0, EFI_SUCCESS},           {10, 1, EFI_INVALID_PARAMETER},
                        {11, 0, EFI_INVALID_PARAMETER}, {~0ull, 2, EFI_INVALID_PARAMETER},
                        {2, ~UINTN(0), EFI_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    EXPECT_EQ(T().BootFileRead(0, c.Offset, c.Length, bytes), c.Status) << c.Offset << "+" << c.Length;
  }
  ASSERT_EQ(T().BootFileRead(0, 3, 4, bytes), EFI_SUCCESS);
  EXPECT_EQ(std::string(bytes, 4), "3456");
  EXPECT_EQ(T().BootFileRead(0, 0, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(T().BootFileRead(1, 0, 1, bytes), EFI_NOT_FOUND);
}

TEST_F(HostBootFilesTest, OptionsMustBeUtf8OfSixteenBitCharactersAndFilesMustBeRegular) {
  std::string error;
  ASSERT_EQ(host::AddBootFile(path_, HOST_BOOT_FILE_APPLICATION, &error), 0);
  // In turn: a byte UTF-8 never uses, two sequences cut short, an overlong NUL, a surrogate, a
  // valid character above 16 bits, and a continuation byte with no lead.
  for (const char* bad : {"\xff", "\xc3", "\xe2\x82", "\xc0\x80", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "a\x80"}) {
    EXPECT_FALSE(host::SetBootFileOptions(0, bad, &error)) << bad;
  }
  // Three-byte sequences are accepted, as their characters still fit in 16 bits.
  EXPECT_TRUE(host::SetBootFileOptions(0, "\xe2\x82\xac \xef\xbf\xbd", &error)) << error;
  EXPECT_FALSE(host::SetBootFileOptions(5, "x", &error));
  EXPECT_EQ(host::AddBootFile("/tmp", HOST_BOOT_FILE_DRIVER, &error), -1);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_EQ(host::AddBootFile("/nonexistent/x.efi", HOST_BOOT_FILE_DRIVER, &error), -1);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
}  // namespace realhost_test
