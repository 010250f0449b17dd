// Real operating-system loaders on the QEMU machine, with our stage, core and
// bare platform drivers: Debian's GRUB reaches its prompt on the serial
// console and runs typed commands over a RAM disk, and boots Debian's cloud
// kernel from that disk with the initrd of tests/qemu/initrd, first without
// the EFI runtime services and then with them.
//
// The programs come from Debian packages (scripts/setup.sh fetches them);
// each test skips, naming the package, when its files are not there.
#include <glob.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/bare/machine_exit.h"
#include "platform/qemu/exit_codes.h"
#include "qemu/qemu_run.h"

namespace {

constexpr char kGrubPackage[] = "grub-efi-amd64-bin";
constexpr char kKernelPackage[] = "linux-image-cloud-amd64 (its versioned linux-image-*-cloud-amd64)";
constexpr UINT32 kEfiResetCold = 0, kEfiResetShutdown = 2;
constexpr char kHelloText[] = "GRUB read this from the RAM disk\n";

bool Exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string GrubImage() {
  return std::string(DXE_PACKAGE_DIR) + "/" + kGrubPackage + "/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi";
}

// The kernel of the versioned package behind linux-image-cloud-amd64.
std::string KernelImage() {
  const std::string pattern = std::string(DXE_PACKAGE_DIR) + "/linux-image-*-cloud-amd64/boot/vmlinuz-*";
  glob_t found{};
  std::string path;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc != 0) {
    path = found.gl_pathv[found.gl_pathc - 1];
  }
  globfree(&found);
  return path;
}

// The log without the terminal's control sequences (GRUB positions the
// cursor between the characters it echoes) and without carriage returns.
std::string Plain(const std::string& log) {
  std::string text;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\x1b' && i + 1 < log.size() && log[i + 1] == '[') {
      i += 2;
      while (i < log.size() && !(log[i] >= 0x40 && log[i] <= 0x7E)) ++i;
      continue;
    }
    if (log[i] != '\r') text += log[i];
  }
  return text;
}

void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t from = 0;
  for (const std::string& p : parts) {
    const size_t at = text.find(p, from);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: \"" << p << "\"\n" << text;
    from = at + p.size();
  }
}

std::string Describe(const qemu::Outcome& o) {
  return "exited " + std::to_string(o.Exited) + " status " + std::to_string(o.Status) + " timed out " +
         std::to_string(o.TimedOut) + ", " + std::to_string(o.Replied) + " replies typed\nlog:\n" + Plain(o.Log);
}

// One memory descriptor as a map print shows it.
struct Range {
  UINT32 Type;
  UINT64 Start, End;
  bool Runtime;
  bool operator==(const Range&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Range& r) {
  char line[80];
  std::snprintf(line, sizeof(line), "type %u %016" PRIx64 "-%016" PRIx64 "%s", r.Type, r.Start, r.End,
                r.Runtime ? " runtime" : "");
  return os << line;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The map the exit-map test driver printed at ExitBootServices.
std::vector<Range> FirmwareExitMap(const std::string& text) {
  std::vector<Range> map;
  for (const std::string& line : Lines(text)) {
    const size_t at = line.find("exit-map: type ");
    if (at == std::string::npos) continue;
    unsigned type = 0;
    unsigned long long start = 0, end = 0, attributes = 0;
    if (std::sscanf(line.c_str() + at, "exit-map: type %u %llx-%llx attributes %llx", &type, &start, &end,
                    &attributes) == 4) {
      map.push_back({type, start, end, (attributes >> 63) != 0});
    }
  }
  return map;
}

// The map the kernel printed with efi=debug when it took over: the first run
// of "efi: memNN:" lines (a later run is its runtime map).
std::vector<Range> KernelMap(const std::string& text) {
  static const char* const kNames[] = {"Reserved",     "Loader Code",  "Loader Data",  "Boot Code",
                                       "Boot Data",    "Runtime Code", "Runtime Data", "Conventional",
                                       "Unusable",     "ACPI Reclaim", "ACPI Mem NVS", "MMIO",
                                       "MMIO Port",    "PAL Code",     "Persistent"};
  std::vector<Range> map;
  for (const std::string& line : Lines(text)) {
    // efi: mem07: [Conventional|   |  |...|UC] range=[0x0000000000914000-0x00000000017fffff] (14MB)
    const size_t at = line.find("efi: mem");
    if (at == std::string::npos) continue;
    unsigned index = 0;
    if (std::sscanf(line.c_str() + at, "efi: mem%u:", &index) != 1 || index != map.size()) break;
    const size_t open = line.find('[', at), bar = line.find('|', at), range = line.find("range=[0x", at);
    if (open == std::string::npos || bar == std::string::npos || range == std::string::npos) break;
    std::string name = line.substr(open + 1, bar - open - 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    UINT32 type = 0xFFFF;
    for (UINT32 t = 0; t < sizeof(kNames) / sizeof(kNames[0]); ++t) {
      if (name == kNames[t]) type = t;
    }
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str() + range, "range=[0x%llx-0x%llx]", &start, &end) != 2) break;
    map.push_back({type, start, end, line.compare(bar + 1, 3, "RUN") == 0});
  }
  return map;
}

// Builds what a boot needs in a scratch folder: the volume with GRUB or the
// kernel, and the RAM disk with a text file, the kernel and the initrd.
class QemuOsBoot : public testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testing::TempDir() + "qemu_os_boot_" + std::to_string(getpid());
    ASSERT_EQ(qemu::RunProgram({"mkdir", "-p", scratch_}, &tool_log_), 0) << tool_log_;
  }

  // Builds volumes/<manifest>.fvm with the core, the platform volume, the
  // exit-map driver and `files` (NAME=PATH definitions).
  void BuildVolume(const std::string& manifest, const std::vector<std::string>& files) {
    volume_ = scratch_ + "/" + manifest + ".fv";
    std::vector<std::string> args = {DXE_FVTOOL, "build", std::string(DXE_QEMU_MANIFESTS) + "/" + manifest + ".fvm",
                                     "-o", volume_, "-D", std::string("DxeCore=") + DXE_QEMU_CORE, "-D",
                                     std::string("Platform=") + DXE_QEMU_PLATFORM_VOLUME, "-D",
                                     std::string("QemuExitMap=") + DXE_QEMU_EXIT_MAP_DRIVER};
    for (const std::string& f : files) args.insert(args.end(), {"-D", f});
    ASSERT_EQ(qemu::RunProgram(args, &tool_log_), 0) << tool_log_;
  }

  void BuildGrubVolume() {
    const std::string grub = GrubImage();
    if (!Exists(grub)) GTEST_SKIP() << "Debian's GRUB is not there: fetch the package " << kGrubPackage;
    BuildVolume("grub", {"Grub=" + grub});
  }

  // Finds the kernel and the initrd; what is missing, or empty.
  std::string MissingLinux() {
    kernel_ = KernelImage();
    if (kernel_.empty()) return std::string("Debian's cloud kernel is not there: fetch the package ") + kKernelPackage;
    if (!Exists(DXE_TEST_INITRD)) return "the test initrd was not built: it needs cpio (package cpio)";
    return "";
  }

  void TearDown() override {
    if (!scratch_.empty()) {
      std::string ignored;
      qemu::RunProgram({"rm", "-rf", scratch_}, &ignored);
    }
  }

  // The RAM disk: hello.txt, and the kernel and the initrd when `with_linux`.
  void MakeDisk(bool with_linux) {
    const std::string hello = scratch_ + "/hello.txt";
    std::ofstream(hello) << kHelloText;
    std::vector<std::string> args = {"python3", DXE_QEMU_MAKE_DISK, scratch_ + "/disk.img", "hello.txt=" + hello};
    if (with_linux) {
      const std::string missing = MissingLinux();
      if (!missing.empty()) GTEST_SKIP() << missing;
      args.push_back("boot/vmlinuz=" + kernel_);
      args.push_back(std::string("boot/initrd.img=") + DXE_TEST_INITRD);
    }
    ASSERT_EQ(qemu::RunProgram(args, &tool_log_), 0) << tool_log_;
    disk_ = scratch_ + "/disk.img";
  }

  // The disk is a RAM disk, or with `virtio` a virtio disk on PCI.
  qemu::Outcome Boot(std::vector<qemu::Reply> replies, double seconds, const std::string& append = "",
                     bool virtio = false) {
    qemu::Run run{volume_, {}, "", seconds, ""};
    if (!disk_.empty() && !virtio) run.Extra = {"-fw_cfg", "name=opt/dxecore/disk0,file=" + disk_};
    if (!disk_.empty() && virtio) run.Extra = {"-drive", "file=" + disk_ + ",format=raw,if=virtio"};
    if (!append.empty()) run.Extra.insert(run.Extra.end(), {"-append", append});
    run.Replies = std::move(replies);
    return qemu::Start(run);
  }

  // GRUB's commands that load the kernel with `arguments` and the initrd, and boot.
  static std::vector<qemu::Reply> LinuxFromGrub(const std::string& arguments) {
    return {{"grub> ", "linux (hd0,msdos1)/boot/vmlinuz " + arguments + "\r"},
            {"grub> ", "initrd (hd0,msdos1)/boot/initrd.img\r"},
            {"grub> ", "boot\r"}};
  }

  std::string scratch_, volume_, disk_, kernel_, tool_log_;
};

TEST_F(QemuOsBoot, GrubReachesItsPromptOnTheSerialConsoleAndReadsTheRamDisk) {
  BuildGrubVolume();
  if (IsSkipped() || HasFatalFailure()) return;
  MakeDisk(false);
  if (IsSkipped() || HasFatalFailure()) return;
  const qemu::Outcome o = Boot({{"grub> ", "ls\r"},
                                {"grub> ", "ls (hd0,msdos1)/\r"},
                                {"grub> ", "cat (hd0,msdos1)/hello.txt\r"},
                                {"grub> ", "halt\r"}},
                               60);
  ASSERT_TRUE(o.Exited) << Describe(o);
  const std::string text = Plain(o.Log);
  ExpectInOrder(text, {"bds: application Grub", "GNU GRUB  version 2.06", "grub> ls\n", "(hd0) (hd0,msdos1)",
                       "grub> ls (hd0,msdos1)/\n", "hello.txt", "grub> cat (hd0,msdos1)/hello.txt\n", kHelloText,
                       "grub> halt"});
  // GRUB's halt is ResetSystem(EfiResetShutdown) through the reset driver.
  EXPECT_EQ(o.Status, QemuExitStatus(ResetExitValue(kEfiResetShutdown))) << Describe(o);
  EXPECT_EQ(text.find("X64 Exception Type"), std::string::npos) << text;
}

TEST_F(QemuOsBoot, GrubReadsAVirtioDiskOnPciAsWell) {
  BuildGrubVolume();
  if (IsSkipped() || HasFatalFailure()) return;
  MakeDisk(false);
  const qemu::Outcome o =
      Boot({{"grub> ", "ls\r"}, {"grub> ", "cat (hd0,msdos1)/hello.txt\r"}, {"grub> ", "halt\r"}}, 60, "", true);
  ASSERT_TRUE(o.Exited) << Describe(o);
  const std::string text = Plain(o.Log);
  ExpectInOrder(text, {"grub> ls\n", "(hd0) (hd0,msdos1)", "grub> cat (hd0,msdos1)/hello.txt\n", kHelloText,
                       "grub> halt"});
  EXPECT_EQ(o.Status, QemuExitStatus(ResetExitValue(kEfiResetShutdown))) << Describe(o);
}

TEST_F(QemuOsBoot, GrubBootsLinuxToTheInitrdsInitWithoutRuntimeServices) {
  BuildGrubVolume();
  if (IsSkipped() || HasFatalFailure()) return;
  MakeDisk(true);
  if (IsSkipped() || HasFatalFailure()) return;
  const qemu::Outcome o = Boot(LinuxFromGrub("console=ttyS0 efi=noruntime reboot=efi panic=-1"), 120);
  ASSERT_TRUE(o.Exited) << Describe(o);
  const std::string text = Plain(o.Log);
  ExpectInOrder(text, {"bds: application Grub", "grub> boot", "Linux version 6.",
                       "Command line: BOOT_IMAGE=(hd0,msdos1)/boot/vmlinuz console=ttyS0 efi=noruntime reboot=efi",
                       "Run /init as init process", "dxe-init: Linux started /init from the initrd",
                       "dxe-init: EFI runtime services: off", "dxe-init: restarting", "reboot: Restarting system",
                       "reset: entered again without a reset of the machine; resetting it"});
  // Without the runtime services the kernel's last way to restart is a jump
  // to the reset vector; the reset stage sees that it ran before and resets
  // the machine through port 0xCF9, which ends QEMU (-no-reboot) with status 0.
  EXPECT_EQ(o.Status, 0) << Describe(o);
  EXPECT_EQ(text.find("Kernel panic"), std::string::npos) << text;
}

TEST_F(QemuOsBoot, GrubBootsLinuxWhichMapsTheRuntimeServicesAndRestartsThroughResetSystem) {
  BuildGrubVolume();
  if (IsSkipped() || HasFatalFailure()) return;
  MakeDisk(true);
  if (IsSkipped() || HasFatalFailure()) return;
  const qemu::Outcome o = Boot(LinuxFromGrub("console=ttyS0 efi=debug reboot=efi panic=-1"), 120, "exit-map");
  ASSERT_TRUE(o.Exited) << Describe(o);
  const std::string text = Plain(o.Log);
  ExpectInOrder(text, {"bds: application Grub", "grub> boot", "exit-map: ", "Linux version 6.",
                       "efi: mem00: ", "Run /init as init process", "dxe-init: Linux started /init from the initrd",
                       "dxe-init: EFI runtime services: on", "dxe-init: restarting"});
  // With reboot=efi the kernel restarts through ResetSystem, a runtime
  // service it calls at the virtual address it gave the reset driver; the
  // driver's cold reset ends QEMU with its own status.
  EXPECT_EQ(o.Status, QemuExitStatus(ResetExitValue(kEfiResetCold))) << Describe(o);
  // The kernel was handed the map the firmware had at ExitBootServices.
  const std::vector<Range> firmware = FirmwareExitMap(text);
  const std::vector<Range> kernel = KernelMap(text);
  ASSERT_GE(firmware.size(), 20u) << "a map of a booted machine has dozens of descriptors\n" << text;
  EXPECT_EQ(kernel, firmware);
  EXPECT_EQ(text.find("Kernel panic"), std::string::npos) << text;
}

// The kernel's EFI stub straight from the BDS: the platform's boot option
// (from the QEMU command line) names the kernel's file in the volume, its
// load options are the kernel's command line, and its further path names
// the initrd, which the BDS serves through the load-file-2 protocol.
TEST_F(QemuOsBoot, TheBdsStartsTheKernelsStubFromALoadOptionWithItsCommandLineAndInitrd) {
  const std::string missing = MissingLinux();
  if (!missing.empty()) GTEST_SKIP() << missing;
  BuildVolume("linux", {"Linux=" + kernel_, std::string("Initrd=") + DXE_TEST_INITRD});
  if (HasFatalFailure()) return;
  const std::string arguments = "console=ttyS0 efi=debug reboot=efi panic=-1";
  const qemu::Outcome o = Boot({}, 120,
                               "exit-map boot=7D3B2A91-5C4E-4F18-B6A0-E29D41C8F357 "
                               "initrd=2A8E6D14-B3C7-4E59-9F02-6C1D7A4B8E93 -- " +
                                   arguments);
  ASSERT_TRUE(o.Exited) << Describe(o);
  const std::string text = Plain(o.Log);
  ExpectInOrder(text, {"bds: Boot0000 \"Linux\"", "bds:   initrd of ", "EFI stub: Loaded initrd from LINUX_EFI_INITRD_MEDIA_GUID device path",
                       "exit-map: ", "Linux version 6.", "Command line: " + arguments + "\n", "efi: mem00: ",
                       "dxe-init: Linux started /init from the initrd", "dxe-init: EFI runtime services: on",
                       "dxe-init: restarting"});
  EXPECT_EQ(text.find("bds: application"), std::string::npos) << "the volume's applications must wait:\n" << text;
  EXPECT_EQ(o.Status, QemuExitStatus(ResetExitValue(kEfiResetCold))) << Describe(o);
  const std::vector<Range> firmware = FirmwareExitMap(text);
  ASSERT_GE(firmware.size(), 20u) << text;
  EXPECT_EQ(KernelMap(text), firmware);
  EXPECT_EQ(text.find("Kernel panic"), std::string::npos) << text;
}

}  // namespace
