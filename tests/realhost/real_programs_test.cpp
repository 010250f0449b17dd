// Programs that others wrote for real firmware, run under the core in
// dxehost as a firmware engineer runs them: GRUB at its prompt with commands
// typed on standard input, rEFInd's file-system drivers over disk images
// made here with the file systems' own tools (checked from inside by the
// fscheck application), and the kernel's EFI stub up to the point where the
// kernel takes the machine over. Each test skips, naming what is missing,
// only when a package or an image tool cannot be had.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "realhost/pattern.h"
#include "realhost/session.h"

namespace realhost_test {
namespace {

namespace fs = std::filesystem;

// Under the sanitizers a boot takes a few seconds; these bounds are far above.
constexpr int kBootSeconds = 120;
constexpr int kCommandSeconds = 60;

std::string PackageFile(const std::string& package, const std::string& path) {
  return std::string(DXE_PACKAGE_DIR) + "/" + package + "/" + path;
}

bool Exists(const std::string& path) { return fs::exists(path); }

// A tool by name, from PATH or the system folders that a plain user's PATH
// may lack; empty when it is not installed.
std::string Tool(const std::string& name) {
  std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = folders.find(':', start);
    const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return folder + "/" + name;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// Runs a command line quietly; true when it exits with 0.
bool RunTool(const std::vector<std::string>& command, std::string* output) {
  std::string line;
  for (const std::string& word : command) line += "'" + word + "' ";
  line += "2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) != 0) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder of the test's own, removed at the end.
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/dxe-realhost-XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> TextBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Whether one line of `text` holds each of `parts`, in this order.
bool LineWith(const std::string& text, std::initializer_list<std::string> parts) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    size_t at = 0;
    bool all = true;
    for (const std::string& part : parts) {
      at = line.find(part, at);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      at += part.size();
    }
    if (all) return true;
    start = end + 1;
  }
  return false;
}

// The part of a transcript from the BDS on, for failure messages.
std::string Tail(const std::string& text) {
  const size_t at = text.find("bds: the sample boot-device selection");
  return at == std::string::npos ? text : text.substr(at);
}

// The exit status dxehost gives when the operating system took the machine over.
constexpr int kExitOperatingSystem = 5;

// --- GRUB ------------------------------------------------------------------------------

TEST(Grub, ReachesItsPromptRunsTypedCommandsOnTheDiskAndResetsTheMachine) {
  const std::string grub = PackageFile("grub-efi-amd64-bin", "usr/lib/grub/x86_64-efi/monolithic/grubx64.efi");
  if (!Exists(grub)) GTEST_SKIP() << "package grub-efi-amd64-bin is missing: " << grub;
  const std::string mke2fs = Tool("mke2fs");
  if (mke2fs.empty()) GTEST_SKIP() << "mke2fs is not installed (package e2fsprogs, scripts/setup.sh)";
  Scratch scratch;
  fs::create_directories(scratch / "root/docs");
  WriteFile(scratch / "root/greeting.txt", TextBytes("greetings from an ext2 image\n"));
  WriteFile(scratch / "root/docs/second.txt", TextBytes("a second file, in a folder\n"));
  std::string output;
  ASSERT_TRUE(RunTool({mke2fs, "-q", "-F", "-t", "ext2", "-d", scratch / "root", scratch / "disk.img", "8M"}, &output))
      << output;

  Session grub_run(DXEHOST, {"--status-codes", "--disk", scratch / "disk.img", "--app", grub});
  ASSERT_TRUE(grub_run.WaitFor("grub> ", kBootSeconds)) << Tail(grub_run.Text());
  grub_run.Type("echo typed on standard input\n");
  EXPECT_TRUE(grub_run.WaitFor("echo typed on standard input\ntyped on standard input\ngrub> ", kCommandSeconds))
      << Tail(grub_run.Text());
  grub_run.Type("ls\n");
  EXPECT_TRUE(grub_run.WaitFor("(hd0)", kCommandSeconds)) << Tail(grub_run.Text());
  EXPECT_TRUE(grub_run.WaitFor("grub> ", kCommandSeconds));
  grub_run.Type("ls (hd0)/\n");
  EXPECT_TRUE(grub_run.WaitFor("lost+found/", kCommandSeconds)) << Tail(grub_run.Text());
  EXPECT_TRUE(grub_run.WaitFor("grub> ", kCommandSeconds));
  grub_run.Type("cat (hd0)/greeting.txt\n");
  EXPECT_TRUE(grub_run.WaitFor("greetings from an ext2 image\n", kCommandSeconds)) << Tail(grub_run.Text());
  grub_run.Type("cat (hd0)/docs/second.txt\n");
  EXPECT_TRUE(grub_run.WaitFor("a second file, in a folder\n", kCommandSeconds)) << Tail(grub_run.Text());
  grub_run.Type("reboot\n");
  const int status = grub_run.Finish(kCommandSeconds);
  const std::string text = grub_run.Text();
  EXPECT_EQ(status, 0) << Tail(text);
  // Both names of the root listing, and the load and start of GRUB by name.
  EXPECT_NE(text.find("greeting.txt"), std::string::npos);
  EXPECT_NE(text.find("docs/"), std::string::npos);
  EXPECT_TRUE(LineWith(text, {"status code: progress EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_PC_LOAD ", " data 0x",
                              " (grubx64.efi)"}))
      << Tail(text);
  EXPECT_TRUE(LineWith(text, {"status code: progress EFI_SOFTWARE_DXE_CORE | EFI_SW_PC_INIT_BEGIN ", " data 0x",
                              " (grubx64.efi)"}));
  EXPECT_NE(text.find("dxehost: the core stopped: ResetSystem: cold, status Success\n"), std::string::npos) << Tail(text);
  EXPECT_EQ(text.find("processor exception"), std::string::npos) << Tail(text);
  EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos) << Tail(text);
}

// --- rEFInd's file-system drivers --------------------------------------------------------------

struct FileSystemCase {
  const char* Name;
  const char* Driver;  // in drivers_x64 of the refind package
  const char* Tool;
  const char* ToolPackage;
};

const FileSystemCase kFileSystems[] = {
    {"ext4", "ext4_x64.efi", "mke2fs", "e2fsprogs"},
    {"btrfs", "btrfs_x64.efi", "mkfs.btrfs", "btrfs-progs"},
    {"iso9660", "iso9660_x64.efi", "xorriso", "xorriso"},
};

class FileSystemDriver : public ::testing::TestWithParam<FileSystemCase> {};

// Makes the image of `kind` from the folder `root` with the file system's own tool.
bool MakeImage(const FileSystemCase& kind, const std::string& tool, const std::string& root, const std::string& image,
               std::string* output) {
  const std::string name = kind.Name;
  if (name == "ext4") return RunTool({tool, "-q", "-F", "-t", "ext4", "-L", "realhost", "-d", root, image, "16M"}, output);
  if (name == "btrfs") {
    // The smallest volume mkfs.btrfs makes; the file stays sparse.
    if (!RunTool({"truncate", "-s", "128M", image}, output)) return false;
    return RunTool({tool, "-q", "-f", "-L", "realhost", "--rootdir", root, image}, output);
  }
  return RunTool({tool, "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "REALHOST", "-o", image, root}, output);
}

// The bytes fscheck printed for `path`: the hex lines after its "file"
// line, each starting with its offset.
std::vector<uint8_t> PrintedBytes(const std::string& text, const std::string& path, bool* found) {
  std::vector<uint8_t> bytes;
  const std::string marker = "fscheck:   file " + path + ": ";
  const std::string prefix = "fscheck:     ";
  size_t at = text.find(marker);
  *found = at != std::string::npos;
  if (!*found) return bytes;
  at = text.find('\n', at);
  while (at != std::string::npos && text.compare(at + 1, prefix.size(), prefix) == 0) {
    const size_t end = text.find('\n', at + 1);
    const std::string row = text.substr(at + 1 + prefix.size(), end == std::string::npos ? std::string::npos
                                                                                         : end - at - 1 - prefix.size());
    if (row.size() < 7 || row[6] != ' ' || std::stoul(row.substr(0, 6), nullptr, 16) != bytes.size()) break;
    for (size_t i = 7; i + 1 < row.size(); i += 2) bytes.push_back(uint8_t(std::stoul(row.substr(i, 2), nullptr, 16)));
    at = end;
  }
  return bytes;
}

// The pages fscheck says the memory map took over the connection cycles, or
// a large number when it did not say.
int PagesTaken(const std::string& text) {
  const std::string marker = "more times: the memory map took ";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return 1 << 20;
  return std::atoi(text.c_str() + at + marker.size());
}

TEST_P(FileSystemDriver, ServesItsVolumeByteForByteAndLeavesNothingWhenUnloaded) {
  const FileSystemCase& kind = GetParam();
  const std::string driver = PackageFile("refind", std::string("usr/share/refind/refind/drivers_x64/") + kind.Driver);
  if (!Exists(driver)) GTEST_SKIP() << "package refind is missing: " << driver;
  const std::string tool = Tool(kind.Tool);
  if (tool.empty()) {
    GTEST_SKIP() << kind.Tool << " is not installed (package " << kind.ToolPackage << ", scripts/setup.sh)";
  }
  Scratch scratch;
  fs::create_directories(scratch / "root/sub");
  // More than one block and not a multiple of one, so that reads end inside blocks.
  const std::vector<uint8_t> data = PatternBytes(70001, 0x5eed);
  const std::vector<uint8_t> note = TextBytes(std::string("a note in a folder of the ") + kind.Name + " volume\n");
  WriteFile(scratch / "root/data.bin", data);
  WriteFile(scratch / "root/sub/note.txt", note);
  std::string output;
  ASSERT_TRUE(MakeImage(kind, tool, scratch / "root", scratch / "volume.img", &output)) << output;

  Session run(DXEHOST, {"--status-codes", "--disk", scratch / "volume.img", "--driver", driver, "--app", FS_CHECK,
                        "--", "\\data.bin", "\\sub\\note.txt"});
  const int status = run.Finish(kBootSeconds);
  const std::string text = run.Text();
  ASSERT_EQ(status, 0) << Tail(text);

  EXPECT_NE(text.find("fscheck: 1 volumes\n"), std::string::npos) << Tail(text);
  EXPECT_NE(text.find("fscheck:   data.bin 70001 bytes\n"), std::string::npos) << Tail(text);
  EXPECT_TRUE(LineWith(text, {"fscheck:   sub/ ", " bytes"})) << Tail(text);
  bool found = false;
  EXPECT_EQ(PrintedBytes(text, "\\data.bin", &found), data) << "the bytes of data.bin as the driver read them";
  EXPECT_TRUE(found) << Tail(text);
  EXPECT_EQ(PrintedBytes(text, "\\sub\\note.txt", &found), note);
  EXPECT_TRUE(found) << Tail(text);
  // The file-system driver first, then the disk I/O driver under it.
  const size_t ours = text.find("fscheck: driver \"Disk I/O over block I/O\"");
  ASSERT_NE(ours, std::string::npos) << Tail(text);
  const std::string theirs_part = text.substr(0, ours), ours_part = text.substr(ours);
  for (const std::string* part : {&theirs_part, &ours_part}) {
    for (const char* step : {"fscheck:   disconnected: the volume is gone, and no driver-model open by the driver is "
                             "left on ",
                             "fscheck:   \\data.bin: the same 70001 bytes again\n",
                             "fscheck:   \\sub\\note.txt: the same "}) {
      EXPECT_NE(part->find(step), std::string::npos) << step << "\n" << Tail(text);
    }
  }
  // rEFInd's drivers have no Unload function, so the core must refuse to
  // unload them and leave them working; ours has one and must go whole.
  EXPECT_NE(theirs_part.find("fscheck:   the driver has no Unload function: UnloadImage refuses it (Unsupported)\n"
                             "fscheck:   \\data.bin: the same 70001 bytes again\n"),
            std::string::npos)
      << Tail(text);
  EXPECT_NE(theirs_part.find("fscheck:   and it serves its volume as before\n"), std::string::npos);
  EXPECT_NE(ours_part.find("fscheck:   unloaded: its pages are free and nothing else was taken\n"
                           "fscheck:   no handle, interface or open of the driver is left on "),
            std::string::npos)
      << Tail(text);
  // Five more connections take no page. rEFInd 0.13.2's iso9660 driver
  // keeps one 8-byte pool block of each connection (seen by tracking its
  // allocations through the boot services table): five of them may need a
  // fresh pool page and one more page of memory-map records, no more.
  const int tolerated = std::string(kind.Name) == "iso9660" ? 2 : 0;
  EXPECT_LE(PagesTaken(theirs_part), tolerated) << Tail(text);
  EXPECT_LE(PagesTaken(ours_part), tolerated) << Tail(text);
  EXPECT_NE(text.find("fscheck: all checks passed\n"), std::string::npos) << Tail(text);
  EXPECT_NE(text.find("bds:   StartImage: Success\n"), std::string::npos) << Tail(text);
  EXPECT_EQ(text.find("fscheck: FAIL"), std::string::npos) << Tail(text);
  // The driver and the application, each loaded by the BDS and started by the core.
  for (const std::string& image : {std::string(kind.Driver), std::string("FsCheck.efi")}) {
    EXPECT_TRUE(LineWith(text, {"EFI_SW_PC_LOAD ", " data 0x", " (" + image + ")"})) << image;
    EXPECT_TRUE(LineWith(text, {"EFI_SW_PC_INIT_BEGIN ", " data 0x", " (" + image + ")"})) << image;
  }
  EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos) << Tail(text);
}

INSTANTIATE_TEST_SUITE_P(Refind, FileSystemDriver, ::testing::ValuesIn(kFileSystems),
                         [](const ::testing::TestParamInfo<FileSystemCase>& info) {
                           return std::string(info.param.Name);
                         });

// --- The kernel's EFI stub -------------------------------------------------------------------

// The kernel of the package behind linux-image-cloud-amd64, whatever its version.
std::string Kernel() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(DXE_PACKAGE_DIR, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("linux-image-", 0) != 0 || name.size() < 11 || !entry.is_directory()) continue;
    if (name.find("-cloud-amd64") == std::string::npos) continue;
    for (const auto& file : fs::directory_iterator(entry.path() / "boot", error)) {
      if (file.path().filename().string().rfind("vmlinuz-", 0) == 0) return file.path().string();
    }
  }
  return "";
}

// The machine the kernel needs: room for its decompressed image.
constexpr const char* kKernelArena = "256";

TEST(KernelStub, GetsTheMemoryMapExitsBootServicesAndTheKernelTakesOver) {
  const std::string kernel = Kernel();
  if (kernel.empty()) {
    GTEST_SKIP() << "no vmlinuz in " << DXE_PACKAGE_DIR
                 << "/linux-image-*-cloud-amd64 (the package behind linux-image-cloud-amd64, scripts/setup.sh)";
  }
  Session run(DXEHOST, {"--arena-size", kKernelArena, "--status-codes", "--app", kernel, "--", "console=ttyS0",
                        "efi=noruntime"});
  const int status = run.Finish(kBootSeconds);
  const std::string text = run.Text();
  EXPECT_EQ(status, kExitOperatingSystem) << Tail(text);
  const size_t started = text.find("bds: application vmlinuz-");
  ASSERT_NE(started, std::string::npos) << Tail(text);
  EXPECT_TRUE(LineWith(text.substr(started),
                       {"status code: progress EFI_SOFTWARE_EFI_BOOT_SERVICE | EFI_SW_BS_PC_EXIT_BOOT_SERVICES "}))
      << Tail(text);
  EXPECT_NE(text.find("dxehost: the core stopped: the operating system took over after ExitBootServices\n"),
            std::string::npos)
      << Tail(text);
  // The stub had all it asked for, and no exception report was printed.
  EXPECT_EQ(text.find("EFI stub: ERROR"), std::string::npos) << Tail(text);
  EXPECT_EQ(text.find("EFI stub: WARNING"), std::string::npos) << Tail(text);
  EXPECT_EQ(text.find("X64 Exception Type"), std::string::npos) << Tail(text);
  // After the exit the BDS is not back: the kernel never returned.
  EXPECT_EQ(text.find("bds:   StartImage"), std::string::npos) << Tail(text);
  EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos) << Tail(text);
}

// The stub prints nothing on a plain boot. Given an initial RAM disk the way
// a boot manager gives one (LoadFile2 on Linux's initrd media path), it
// loads it and says so through the console.
TEST(KernelStub, LoadsItsInitialRamDiskAndSaysSoThroughTheConsole) {
  const std::string kernel = Kernel();
  if (kernel.empty()) GTEST_SKIP() << "no vmlinuz in " << DXE_PACKAGE_DIR << "/linux-image-*-cloud-amd64";
  Scratch scratch;
  WriteFile(scratch / "initrd", PatternBytes(300001, 7));
  Session run(DXEHOST, {"--arena-size", kKernelArena, "--initrd", scratch / "initrd", "--app", kernel, "--",
                        "console=ttyS0", "efi=noruntime"});
  const int status = run.Finish(kBootSeconds);
  const std::string text = run.Text();
  EXPECT_EQ(status, kExitOperatingSystem) << Tail(text);
  // Offered before the application starts (the ready-to-boot line may come between).
  const size_t offered = text.find("bds: initial RAM disk of 300001 bytes offered\n");
  const size_t started = text.find("bds: application vmlinuz-");
  EXPECT_NE(offered, std::string::npos) << Tail(text);
  EXPECT_LT(offered, started) << Tail(text);
  EXPECT_NE(text.find("\nEFI stub: Loaded initrd from LINUX_EFI_INITRD_MEDIA_GUID device path\n"), std::string::npos)
      << Tail(text);
  EXPECT_NE(text.find("dxehost: the core stopped: the operating system took over after ExitBootServices\n"),
            std::string::npos);
  EXPECT_EQ(text.find("EFI stub: ERROR"), std::string::npos) << Tail(text);
}

}  // namespace
}  // namespace realhost_test
