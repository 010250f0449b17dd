// dxehost's boot files and disks as a user gives them: --app with its load
// options as UCS-2 text, its exit status and exit data reported by the BDS,
// --driver started before the controllers are connected, --disk and
// --disk-rw, and the options dxehost refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "realhost/session.h"

namespace realhost_test {
namespace {

constexpr int kSeconds = 120;
constexpr int kExitUsage = 2;

struct Outcome {
  int Status;
  std::string Text;
};

// The run's text without the status-code lines that dxehost prints among
// the BDS's (errors are printed even without --status-codes).
Outcome Dxehost(const std::vector<std::string>& arguments) {
  Session session(DXEHOST, arguments);
  const int status = session.Finish(kSeconds);
  std::string text;
  const std::string all = session.Text();
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    end = end == std::string::npos ? all.size() : end + 1;
    if (all.compare(at, 13, "status code: ") != 0) text.append(all, at, end - at);
    at = end;
  }
  return {status, text};
}

std::string TempFile(const std::string& name, const std::string& bytes) {
  const std::string path = std::string("/tmp/dxe-bootfiles-") + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(BootFiles, AnApplicationGetsItsLoadOptionsAsTextAndItsFileNameAsItsPath) {
  const Outcome run = Dxehost({"--app", SHOW_OPTIONS, "--", "first", "second word", "\xc3\xa9t\xc3\xa9"});
  EXPECT_EQ(run.Status, 0) << run.Text;
  // Each word as given, joined by one space, in UCS-2 with its NUL: 22 characters.
  for (const char* line : {"bds: application ShowOptions.efi\n", "show-options: file path \"ShowOptions.efi\"\n",
                           "show-options: device handle none\n", "show-options: 44 bytes of load options\n",
                           "show-options: \"first second word \xc3\xa9t\xc3\xa9\"\n", "bds:   StartImage: Success\n"}) {
    EXPECT_NE(run.Text.find(line), std::string::npos) << line << run.Text;
  }
  // The volumes' own application does not run when an --app is given.
  EXPECT_EQ(run.Text.find("hello from an application"), std::string::npos);
}

TEST(BootFiles, AnApplicationWithoutOptionsHasNoneAndTheVolumesApplicationRunsWithoutApp) {
  const Outcome with_app = Dxehost({"--app", SHOW_OPTIONS});
  EXPECT_NE(with_app.Text.find("show-options: no load options\n"), std::string::npos) << with_app.Text;
  const Outcome without = Dxehost({});
  EXPECT_NE(without.Text.find("hello from an application\n"), std::string::npos) << without.Text;
}

TEST(BootFiles, TheExitStatusAndExitDataOfEachApplicationAreReportedInOrder) {
  const Outcome run = Dxehost({"--app", SHOW_OPTIONS, "--app", SHOW_OPTIONS, "--", "exit-with-data"});
  EXPECT_EQ(run.Status, 0) << run.Text;
  const size_t first =
      run.Text.find("show-options: no load options\nshow-options: no block device\nbds:   StartImage: Success\n");
  const size_t second = run.Text.find(
      "show-options: \"exit-with-data\"\nshow-options: no block device\nbds:   StartImage: Aborted\n"
      "bds:   exit data: stopped as the options asked\n");
  EXPECT_NE(first, std::string::npos) << run.Text;
  EXPECT_NE(second, std::string::npos) << run.Text;
  EXPECT_LT(first, second);
  // After the applications the boot goes on to the exit and the reset.
  EXPECT_NE(run.Text.find("bds: ExitBootServices: Success"), std::string::npos);
}

TEST(BootFiles, ADriverStartsBeforeTheControllersAreConnectedAndAFileThatIsNoImageFailsToLoad) {
  const std::string not_an_image = TempFile("not-an-image.efi", "this is not a PE image");
  const Outcome run = Dxehost({"--driver", not_an_image, "--driver", DISK_IO_IMAGE, "--app", SHOW_OPTIONS});
  ::unlink(not_an_image.c_str());
  EXPECT_EQ(run.Status, 0) << run.Text;
  const size_t refused = run.Text.find("bds: driver " + not_an_image.substr(not_an_image.rfind('/') + 1) +
                                       "\nbds:   LoadImage: Unsupported\n");
  const size_t started = run.Text.find("bds: driver DiskIo.efi\nbds:   StartImage: Success\n");
  const size_t connected = run.Text.find("bds: the sample boot-device selection");
  EXPECT_NE(refused, std::string::npos) << run.Text;
  EXPECT_NE(started, std::string::npos) << run.Text;
  EXPECT_LT(started, connected);
}

TEST(BootFiles, DisksAreReadOnlyUnlessDiskRwIsGiven) {
  const std::string blocks(8 * 512, 'x');
  const std::string first = TempFile("first.img", blocks);
  const std::string second = TempFile("second.img", blocks + "tail");
  const Outcome read_only = Dxehost({"--disk", first, "--disk", second, "--app", SHOW_OPTIONS, "--", "write-disks"});
  const Outcome writable =
      Dxehost({"--disk", first, "--disk-rw", "--disk", second, "--app", SHOW_OPTIONS, "--", "write-disks"});
  std::ifstream in_first(first, std::ios::binary), in_second(second, std::ios::binary);
  const std::string after_first((std::istreambuf_iterator<char>(in_first)), std::istreambuf_iterator<char>());
  const std::string after_second((std::istreambuf_iterator<char>(in_second)), std::istreambuf_iterator<char>());
  ::unlink(first.c_str());
  ::unlink(second.c_str());
  // Both disks of 8 whole blocks; the 4 bytes past the second's last block are not part of it.
  EXPECT_NE(read_only.Text.find("show-options: block device 0: 8 blocks of 512 bytes, read-only\n"
                                "show-options: write to block device 0: Write Protected\n"),
            std::string::npos)
      << read_only.Text;
  EXPECT_NE(read_only.Text.find("show-options: block device 1: 8 blocks of 512 bytes, read-only\n"),
            std::string::npos);
  for (const char* line : {"show-options: block device 0: 8 blocks of 512 bytes, writable\n"
                           "show-options: write to block device 0: Success\n",
                           "show-options: block device 1: 8 blocks of 512 bytes, writable\n"
                           "show-options: write to block device 1: Success\n"}) {
    EXPECT_NE(writable.Text.find(line), std::string::npos) << line << writable.Text;
  }
  // --disk-rw holds for every disk; the writes reached the files, and only the first block.
  const std::string marked = "written by show-options" + blocks.substr(23);
  EXPECT_EQ(after_first, marked);
  EXPECT_EQ(after_second, marked + "tail");
}

TEST(BootFiles, WrongBootFileOptionsAreRefusedWithTheUsageStatus) {
  struct Case {
    std::vector<std::string> Arguments;
    const char* Says;
  };
  const Case cases[] = {
      {{"--app", "/nonexistent/app.efi"}, "--app /nonexistent/app.efi: No such file or directory"},
      {{"--driver", "/tmp"}, "--driver /tmp: not a regular file"},
      {{"--disk", "/nonexistent.img"}, "--disk /nonexistent.img: No such file or directory"},
      {{"--", "options"}, "-- (load options) must follow an --app FILE"},
      {{"--driver", SHOW_OPTIONS, "--", "options"}, "-- (load options) must follow an --app FILE"},
      {{"--app", SHOW_OPTIONS, "--", "bad \xff byte"}, "the load options are not UTF-8 text of 16-bit characters"},
      {{"--app", SHOW_OPTIONS, "--", "\xf0\x9f\x98\x80"}, "the load options are not UTF-8 text of 16-bit characters"},
      {{"--initrd", SHOW_OPTIONS, "--initrd", SHOW_OPTIONS}, "--initrd is given once"},
  };
  for (const Case& c : cases) {
    const Outcome run = Dxehost(c.Arguments);
    EXPECT_EQ(run.Status, kExitUsage) << c.Says << "\n" << run.Text;
    EXPECT_NE(run.Text.find(c.Says), std::string::npos) << run.Text;
  }
}

}  // namespace
}  // namespace realhost_test
