// The firmware on a virtual machine: QEMU starts the stage with a volume,
// the stage loads the core, and the serial log and QEMU's exit status show
// what happened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "drivers/bare/machine_exit.h"
#include "platform/qemu/exit_codes.h"
#include "qemu/qemu_run.h"

namespace {

std::string Volume(const char* name) { return std::string(DXE_QEMU_TEST_VOLUMES) + "/" + name + ".fv"; }

std::string Describe(const qemu::Outcome& o) {
  return "exited " + std::to_string(o.Exited) + " status " + std::to_string(o.Status) + " stopped " +
         std::to_string(o.Stopped) + " timed out " + std::to_string(o.TimedOut) + "\nlog:\n" + o.Log;
}

// Offsets of `texts` in the log, each searched after the one before; npos
// from the first that is missing on.
std::vector<size_t> InOrder(const std::string& log, const std::vector<std::string>& texts) {
  std::vector<size_t> at;
  size_t from = 0;
  for (const std::string& t : texts) {
    const size_t found = from == std::string::npos ? std::string::npos : log.find(t, from);
    at.push_back(found);
    from = found == std::string::npos ? found : found + t.size();
  }
  return at;
}

void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
  const std::vector<size_t> at = InOrder(log, texts);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_NE(at[i], std::string::npos) << "missing, or out of order: \"" << texts[i] << "\"\n" << log;
    if (at[i] == std::string::npos) return;
  }
}

TEST(QemuBoot, TheCoreStartsFromTheStageAndItsHaltReasonReachesCom1) {
  const std::string halt = "DXE core halted: no boot-device selection protocol arrived\n";
  const qemu::Outcome o = qemu::Start({Volume("core_only"), {}, halt, 30});
  ASSERT_TRUE(o.Stopped) << Describe(o);
  const size_t stage = o.Log.find("stage: DXE core at ");
  ASSERT_NE(stage, std::string::npos) << o.Log;
  EXPECT_LT(stage, o.Log.find(halt));
  EXPECT_EQ(o.Log.find("stage: processor exception"), std::string::npos) << o.Log;
  EXPECT_EQ(o.Log.find("X64 Exception Type"), std::string::npos) << o.Log;
}

// --- The reset stage: the machine's flash, the first code that runs -----------

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The machine starts with our flash and nothing else: the serial log holds
// our reset stage's line from its first byte on (another firmware would
// have written its banner first), then the PVH stage's, then the core's.
TEST(QemuReset, OnlyOurStagesRunBeforeTheCoreFromTheFirstByteOfTheLog) {
  const std::vector<std::string> args = qemu::CommandLine({Volume("core_only")});
  const auto bios = std::find(args.begin(), args.end(), "-bios");
  ASSERT_NE(bios, args.end());
  ASSERT_NE(bios + 1, args.end());
  EXPECT_EQ(*(bios + 1), DXE_QEMU_RESET);
  EXPECT_EQ(FileSize(DXE_QEMU_RESET), 0x10000u) << "the flash is 64 KiB";

  const std::string halt = "DXE core halted: no boot-device selection protocol arrived\n";
  const qemu::Outcome o = qemu::Start({Volume("core_only"), {}, halt, 30});
  ASSERT_TRUE(o.Stopped) << Describe(o);
  EXPECT_EQ(o.Log.rfind("reset: PVH entry 00100000, initrd at ", 0), 0u) << o.Log;
  const size_t stage = o.Log.find("\nstage: DXE core at ");
  ASSERT_NE(stage, std::string::npos) << o.Log;
  EXPECT_EQ(o.Log.find('\n'), stage) << "one line of the reset stage, then the PVH stage:\n" << o.Log;

  // The volume went where the reset stage says, whole, as high as 256 MiB allow.
  unsigned long long address = 0, size = 0;
  ASSERT_EQ(std::sscanf(o.Log.c_str(), "reset: PVH entry 00100000, initrd at %llx (%llu bytes)", &address, &size), 2)
      << o.Log;
  EXPECT_EQ(size, FileSize(Volume("core_only")));
  EXPECT_EQ(address % 0x1000, 0u);
  EXPECT_EQ(address, 0x10000000 - ((size + 0xFFF) & ~0xFFFull));
}

// A machine whose fw_cfg has no DMA interface: the data port brings the same.
TEST(QemuReset, WithoutTheDmaInterfaceTheDataPortBringsTheSame) {
  const std::string halt = "DXE core halted: no boot-device selection protocol arrived\n";
  for (const bool dma : {true, false}) {
    qemu::Run run{Volume("core_only"), {}, halt, 30};
    if (!dma) run.Extra = {"-global", "fw_cfg_io.dma_enabled=off"};
    const qemu::Outcome o = qemu::Start(run);
    ASSERT_TRUE(o.Stopped) << Describe(o);
    ExpectInOrder(o.Log, {dma ? "memory ranges, fw_cfg by DMA" : "memory ranges, fw_cfg by its data port",
                          "stage: DXE core at "});
  }
}

// The proof that no prebuilt firmware runs, or could: QEMU runs where every
// folder it takes firmware files from (SeaBIOS's, its option ROMs') is empty,
// and the boot reaches the core all the same.
TEST(QemuReset, TheBootNeedsNoFirmwareFileOfQemu) {
  qemu::Run run{Volume("core_only"), {}, "DXE core halted: no boot-device selection protocol arrived\n", 30};
  run.HideFirmware = true;
  const qemu::Outcome o = qemu::Start(run);
  if (o.CouldNotHide) GTEST_SKIP() << "this machine allows no mount namespace for QEMU: " << o.Log;
  const bool seabios_hidden = std::any_of(o.HiddenFolders.begin(), o.HiddenFolders.end(), [](const std::string& f) {
    return FileSize(f + "/bios-256k.bin") != 0;
  });
  EXPECT_TRUE(seabios_hidden) << "no hidden folder holds SeaBIOS's bios-256k.bin";
  ASSERT_TRUE(o.Stopped) << Describe(o);
  ExpectInOrder(o.Log, {"reset: PVH entry ", "stage: DXE core at ", "DXE core halted"});
  EXPECT_EQ(o.Log.find("SeaBIOS"), std::string::npos) << o.Log;
}

// The reset stage's failures: its reason on COM1 as the log's first line,
// its own exit status, and neither stage after it.
enum class Initrd { kNone, kCoreOnly, kTooLarge };

struct ResetFailure {
  const char* name;
  const char* kernel;  // null: the PVH stage; empty: none
  Initrd initrd;
  std::vector<std::string> extra;
  ResetExit code;
  const char* reason;
};

void PrintTo(const ResetFailure& f, std::ostream* os) { *os << f.name; }

// 2.5 MiB: less than QEMU lets an initrd be on a 3 MiB machine, more than
// its RAM holds beside the stage.
std::string TooLargeInitrd() {
  const std::string path = std::string(DXE_QEMU_TEST_VOLUMES) + "/too_large_initrd.bin";
  if (FileSize(path) != 0x280000) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(0x280000, '\0');
  }
  return path;
}

class QemuResetFailure : public testing::TestWithParam<ResetFailure> {};

TEST_P(QemuResetFailure, PrintsItsReasonFirstAndExitsWithItsOwnStatus) {
  const ResetFailure& f = GetParam();
  qemu::Run run;
  run.Kernel = f.kernel == nullptr ? DXE_QEMU_STAGE : f.kernel;
  if (f.initrd == Initrd::kCoreOnly) run.Volume = Volume("core_only");
  if (f.initrd == Initrd::kTooLarge) run.Volume = TooLargeInitrd();
  run.Extra = f.extra;
  const qemu::Outcome o = qemu::Start(run);
  ASSERT_TRUE(o.Exited) << Describe(o);
  EXPECT_EQ(o.Status, QemuExitStatus(f.code)) << o.Log;
  EXPECT_EQ(o.Log.rfind(std::string("reset: ") + f.reason, 0), 0u) << o.Log;
  EXPECT_EQ(o.Log.find("stage: "), std::string::npos) << "the PVH stage must not have started:\n" << o.Log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QemuResetFailure,
    testing::Values(
        ResetFailure{"NoKernel", "", Initrd::kNone, {}, kResetNoKernel, "no kernel was passed (-kernel stage.elf)"},
        ResetFailure{"NoInitrd", nullptr, Initrd::kNone, {}, kResetNoInitrd, "no initrd was passed (-initrd main.fv)"},
        // QEMU takes a PE image for a Linux kernel of the oldest kind; it
        // refuses an ELF without a PVH note, or an initrd beside either, itself.
        ResetFailure{"KernelNotAnElfImage", DXE_CORE_IMAGE, Initrd::kNone, {}, kResetBadKernel,
                     "the kernel is not an ELF image"},
        ResetFailure{"KernelOutsideRam", nullptr, Initrd::kCoreOnly, {"-m", "1M"}, kResetNoMemory,
                     "a segment of the kernel does not lie in RAM (at 0x100000)"},
        ResetFailure{"NoRoomForTheInitrd", nullptr, Initrd::kTooLarge, {"-m", "3M"}, kResetNoMemory,
                     "RAM below 4 GiB has no room for the initrd beside the kernel"},
        ResetFailure{"NoLongMode", nullptr, Initrd::kCoreOnly, {"-cpu", "qemu32"}, kResetNoLongMode,
                     "the processor cannot run 64-bit code (no long mode)"},
        ResetFailure{"CommandLineTooLong", nullptr, Initrd::kCoreOnly, {"-append", std::string(4096, 'x')},
                     kResetCommandLineTooLong, "the command line (-append) is longer than 4095 bytes"}),
    [](const testing::TestParamInfo<ResetFailure>& info) { return std::string(info.param.name); });

struct StageFailure {
  const char* name;
  std::string volume;
  std::vector<std::string> extra;
  StageExit code;
  const char* reason;
};

void PrintTo(const StageFailure& f, std::ostream* os) { *os << f.name; }

class QemuStageFailure : public testing::TestWithParam<StageFailure> {};

TEST_P(QemuStageFailure, PrintsItsReasonAndExitsWithItsOwnStatus) {
  const StageFailure& f = GetParam();
  const qemu::Outcome o = qemu::Start({f.volume, f.extra, "", 30});
  ASSERT_TRUE(o.Exited) << Describe(o);
  EXPECT_EQ(o.Status, QemuExitStatus(f.code)) << o.Log;
  EXPECT_NE(o.Log.find(std::string("stage: ") + f.reason), std::string::npos) << o.Log;
  EXPECT_EQ(o.Log.find("stage: DXE core at"), std::string::npos) << "the core must not have started:\n" << o.Log;
  EXPECT_EQ(o.Log.find("DXE core halted"), std::string::npos) << o.Log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QemuStageFailure,
    testing::Values(
        StageFailure{"NotAVolume", std::string(DXE_QEMU_TEST_VOLUMES) + "/../CTestTestfile.cmake", {},
                     kStageBadVolume, "the module is not a firmware volume"},
        StageFailure{"NoCoreFile", Volume("no_core"), {}, kStageNoCoreFile, "the volume holds no DXE core file"},
        StageFailure{"CoreFileWithoutImage", Volume("core_without_image"), {}, kStageBadCoreImage,
                     "the core file has no PE32 or TE section"},
        StageFailure{"CoreImageRefused", Volume("core_not_an_image"), {}, kStageBadCoreImage,
                     "the loader refused the core's image headers"},
        StageFailure{"TooLittleMemory", Volume("core_only"), {"-m", "8M"}, kStageNoMemory,
                     "the memory map leaves no room for the stage's window"}),
    [](const testing::TestParamInfo<StageFailure>& info) { return std::string(info.param.name); });

}  // namespace

// --- The platform: the bare drivers, the sample BDS and the test drivers ------

namespace {

// The boots of the platform need the core's dispatcher to start the drivers.
class DispatchingCore : public testing::Test {
 protected:
  void SetUp() override {
    if (!DXE_CORE_DISPATCHES) GTEST_SKIP() << "the core's dispatcher is not in this tree yet: nothing starts the drivers";
  }
};

qemu::Outcome Platform(const std::string& append, const std::string& stop_at = "", double seconds = 60,
                       const std::string& mark = "") {
  qemu::Run run{Volume("platform_tests"), {}, stop_at, seconds, mark};
  if (!append.empty()) run.Extra = {"-append", append};
  return qemu::Start(run);
}

constexpr UINT32 kEfiResetCold = 0, kEfiResetShutdown = 2;

class QemuPlatform : public DispatchingCore {};
class QemuFaultPage : public DispatchingCore {};
class QemuFaultHandled : public DispatchingCore {};
class QemuPreemption : public DispatchingCore {};
class QemuWatchdog : public DispatchingCore {};

}  // namespace

TEST_F(QemuPlatform, BootsThroughTheDriversAndTheBdsToAShutdownByTheResetDriver) {
  const qemu::Outcome o = Platform("");
  ASSERT_TRUE(o.Exited) << Describe(o);
  EXPECT_EQ(o.Status, QemuExitStatus(ResetExitValue(kEfiResetShutdown))) << o.Log;
  // The a priori drivers first, in their order (the status-code driver is
  // first of all, so the start of no image before its own is reported);
  // then the order the dependency expressions ask for.
  ExpectInOrder(o.Log, {"image Crc32", "image Runtime", "image Security", "image Cpu"});
  ExpectInOrder(o.Log, {"image Cpu", "image Timer", "image Watchdog"});
  ExpectInOrder(o.Log, {"image Variable", "image VariableWrite", "image Bds"});
  ExpectInOrder(o.Log, {"image Console", "image Bds"});
  ExpectInOrder(o.Log, {"bds: memory map, ", "  Conventional ", "bds: application Hello", "hello from an application",
                        "bds: ExitBootServices: Success", "bds: GetTime after ExitBootServices: 20",
                        "bds: ResetSystem(EfiResetShutdown)"});
  EXPECT_EQ(o.Log.find("X64 Exception Type"), std::string::npos) << o.Log;
  EXPECT_EQ(o.Log.find("DXE core halted"), std::string::npos) << o.Log;
}

struct Fault {
  const char* name;
  const char* append;
  const char* exception;
  bool error_code;
  std::vector<std::string> before;  // lines that come before the report
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class QemuFault : public DispatchingCore, public testing::WithParamInterface<Fault> {};

TEST_P(QemuFault, TheBareEntryStubsReportItWithTheFaultingImage) {
  const Fault& f = GetParam();
  const std::string halt = "DXE core halted: processor exception\n";
  const qemu::Outcome o = Platform(f.append, halt, 60);
  ASSERT_TRUE(o.Stopped) << Describe(o);
  std::vector<std::string> expected = f.before;
  expected.insert(expected.end(), {std::string("!!!! X64 Exception Type - ") + f.exception, "RIP  - ", "RAX  - ",
                                   "CR0  - ", "FXSAVE_STATE - ", "!!!! Find PE image ", "QemuFault.pdb",
                                   "(ImageBase=", halt});
  ExpectInOrder(o.Log, expected);
  EXPECT_EQ(o.Log.find("ExceptionData - ") != std::string::npos, f.error_code) << o.Log;
  EXPECT_EQ(o.Log.find("bds: "), std::string::npos) << "the boot must have stopped:\n" << o.Log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QemuFault,
    testing::Values(
        Fault{"DivideError", "fault=divide", "00(#DE - Divide Error)", false, {"fault driver: dividing by zero"}},
        Fault{"InvalidOpcode", "fault=opcode", "06(#UD - Invalid Opcode)", false,
              {"fault driver: executing an invalid opcode"}},
        Fault{"PageFaultAtAnUnmappedAddress", "fault=page", "0E(#PF - Page-Fault)", true,
              {"fault driver: reading 0000008000000000"}},
        // Vector 3 is HOOK_AFTER in the stage's vector hand-off rows: the
        // stage's handler runs and returns first, then the core reports.
        Fault{"BreakpointAfterTheStagesHandler", "fault=breakpoint", "03(#BP - Breakpoint)", false,
              {"fault driver: breakpoint", "stage: the earlier breakpoint handler ran"}}),
    [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST_F(QemuFaultPage, TheReportHoldsTheAddressThatFaulted) {
  const qemu::Outcome o = Platform("fault=page", "DXE core halted: processor exception\n", 60);
  ASSERT_TRUE(o.Stopped) << Describe(o);
  EXPECT_NE(o.Log.find("CR2 - 0000008000000000"), std::string::npos) << o.Log;
}

// SetMemoryAttributes of the CPU driver writes the stage's page tables: a
// read-protected page can be opened again and read, and faults once it is
// protected again, at its own address.
TEST_F(QemuFaultPage, APageTheCpuDriverReadProtectedFaultsAtItsAddress) {
  const qemu::Outcome o = Platform("fault=read-protected", "DXE core halted: processor exception\n", 60);
  ASSERT_TRUE(o.Stopped) << Describe(o);
  ExpectInOrder(o.Log, {"fault driver: read 5AFE after the protection was lifted",
                        "fault driver: reading the read-protected page ", "0E(#PF - Page-Fault)"});
  const size_t line = o.Log.find("fault driver: reading the read-protected page ");
  ASSERT_NE(line, std::string::npos) << o.Log;
  const std::string page = o.Log.substr(line + std::strlen("fault driver: reading the read-protected page "), 16);
  EXPECT_NE(o.Log.find("CR2 - " + page), std::string::npos) << page << "\n" << o.Log;
  EXPECT_EQ(o.Log.find("fault driver: read 5AFE\n"), std::string::npos) << o.Log;
}

TEST_F(QemuFaultHandled, ABreakpointHandlerRegisteredWithTheCpuDriverReturnsAndTheBootGoesOn) {
  const qemu::Outcome o = Platform("fault=breakpoint-handled");
  ASSERT_TRUE(o.Exited) << Describe(o);
  EXPECT_EQ(o.Status, QemuExitStatus(ResetExitValue(kEfiResetShutdown))) << o.Log;
  ExpectInOrder(o.Log, {"fault driver: breakpoint with a handler registered", "fault driver: breakpoint handler ran",
                        "fault driver: the boot goes on after 1 breakpoint(s)", "bds: ExitBootServices: Success"});
  EXPECT_EQ(o.Log.find("X64 Exception Type"), std::string::npos) << o.Log;
}

TEST_F(QemuPreemption, TimerTicksArriveAcrossStallAndInterruptABusyLoop) {
  const qemu::Outcome o = Platform("ticks");
  ASSERT_TRUE(o.Exited) << Describe(o);
  const size_t line = o.Log.find("ticks: driver at TPL ");
  ASSERT_NE(line, std::string::npos) << o.Log;
  unsigned long driver_level = 0, stall = 0, busy = 0, interrupting = 0, notify_level = 0;
  ASSERT_EQ(std::sscanf(o.Log.c_str() + line,
                        "ticks: driver at TPL %lu, %lu ticks across Stall(100 ms), %lu across a 100 ms busy loop, "
                        "%lu of them interrupting it, notified at TPL %lu",
                        &driver_level, &stall, &busy, &interrupting, &notify_level),
            5)
      << o.Log.substr(line, 200);
  EXPECT_EQ(driver_level, 4u);  // TPL_APPLICATION
  EXPECT_EQ(notify_level, 8u);  // TPL_CALLBACK
  // The 10 ms timer gives about 10 ticks per 100 ms. Under TCG on a loaded
  // host QEMU drops ticks the processor could not take in time (3 were seen
  // at a load of 24 on 15 cores), so the lower bound asks only for a timer
  // that keeps ticking; more than 20 would be a timer at the wrong rate.
  EXPECT_GE(stall, 2u);
  EXPECT_LE(stall, 20u);
  EXPECT_GE(busy, 2u);
  EXPECT_LE(busy, 20u);
  EXPECT_EQ(interrupting, busy);
}

TEST_F(QemuWatchdog, SetToOneSecondItFiresAndResetsThroughTheResetDriver) {
  const qemu::Outcome o = Platform("watchdog", "", 60, "watchdog: armed for 1 s");
  ASSERT_TRUE(o.Exited) << Describe(o);
  EXPECT_EQ(o.Status, QemuExitStatus(ResetExitValue(kEfiResetCold))) << o.Log;
  EXPECT_EQ(o.Log.find("did not fire"), std::string::npos) << o.Log;
  ASSERT_GE(o.MarkSeconds, 0) << o.Log;
  const double fired_after = o.Elapsed - o.MarkSeconds;
  EXPECT_GE(fired_after, 0.8) << "fired too early";
  EXPECT_LE(fired_after, 4.0) << "fired too late";
}

namespace {

class QemuDisks : public DispatchingCore {};

std::string Scratch(const std::string& name, size_t size) {
  const std::string path = testing::TempDir() + "qemu_disks_" + std::to_string(getpid()) + "_" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  const std::vector<char> zeros(size, 0);
  if (size != 0) std::fwrite(zeros.data(), 1, zeros.size(), f);
  std::fclose(f);
  return path;
}

std::vector<char> Read(const std::string& path) {
  std::vector<char> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), f)) != 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

}  // namespace

// A RAM disk from the configuration device and a virtio disk on PCI, both
// through the disk driver's block protocol: each takes a write at its last
// block and reads it back, and refuses the block past its end; the virtio
// disk writes through to its image file, the RAM disk only to its copy.
TEST_F(QemuDisks, ARamDiskAndAVirtioDiskTakeWritesAndOnlyTheVirtioDiskKeepsThem) {
  const std::string ram = Scratch("ram.img", 64 * 1024);
  const std::string virtio = Scratch("virtio.img", 128 * 1024);
  ASSERT_FALSE(ram.empty());
  ASSERT_FALSE(virtio.empty());
  qemu::Run run{Volume("platform_tests"),
                {"-append", "disk-check", "-fw_cfg", "name=opt/dxecore/disk0,file=" + ram, "-drive",
                 "file=" + virtio + ",format=raw,if=virtio"},
                "",
                60,
                ""};
  const qemu::Outcome o = qemu::Start(run);
  ASSERT_TRUE(o.Exited) << Describe(o);
  EXPECT_EQ(o.Status, QemuExitStatus(ResetExitValue(kEfiResetShutdown))) << o.Log;
  ExpectInOrder(o.Log, {"disk-check: disk 0: 128 blocks of 512 bytes, writable",
                        "disk-check: disk 0: write, flush and read of the last block: Success, the same bytes",
                        "disk-check: disk 0: the block past the end: Invalid Parameter",
                        "disk-check: disk 1: 256 blocks of 512 bytes, writable",
                        "disk-check: disk 1: write, flush and read of the last block: Success, the same bytes",
                        "disk-check: disk 1: the block past the end: Invalid Parameter", "bds: ExitBootServices: Success"});
  const std::vector<char> virtio_bytes = Read(virtio);
  ASSERT_EQ(virtio_bytes.size(), 128u * 1024);
  const std::string mark = "dxe disk check: the last block of disk 1";
  EXPECT_EQ(std::string(virtio_bytes.end() - 512, virtio_bytes.end() - 512 + mark.size()), mark);
  EXPECT_EQ(std::count(virtio_bytes.begin(), virtio_bytes.end() - 512, 0), 128 * 1024 - 512)
      << "only the last block was written";
  const std::vector<char> ram_bytes = Read(ram);
  EXPECT_EQ(std::count(ram_bytes.begin(), ram_bytes.end(), 0), 64 * 1024) << "the RAM disk's file stays as it was";
  std::remove(ram.c_str());
  std::remove(virtio.c_str());
}

// An empty file among the RAM disks holds no block: it is left out, and the
// disks after it (the next RAM disk, the virtio disk) are there as ever.
TEST_F(QemuDisks, AnEmptyRamDiskFileIsLeftOutAndTheOtherDisksStay) {
  const std::string empty = Scratch("empty.img", 0);
  const std::string ram = Scratch("ram1.img", 64 * 1024);
  const std::string virtio = Scratch("virtio1.img", 128 * 1024);
  ASSERT_FALSE(empty.empty());
  ASSERT_FALSE(ram.empty());
  ASSERT_FALSE(virtio.empty());
  qemu::Run run{Volume("platform_tests"),
                {"-append", "disk-check", "-fw_cfg", "name=opt/dxecore/disk0,file=" + empty, "-fw_cfg",
                 "name=opt/dxecore/disk1,file=" + ram, "-drive", "file=" + virtio + ",format=raw,if=virtio"},
                "",
                60,
                ""};
  const qemu::Outcome o = qemu::Start(run);
  ASSERT_TRUE(o.Exited) << Describe(o);
  EXPECT_EQ(o.Status, QemuExitStatus(ResetExitValue(kEfiResetShutdown))) << o.Log;
  ExpectInOrder(o.Log, {"disk-check: disk 0: 128 blocks of 512 bytes, writable",
                        "disk-check: disk 0: write, flush and read of the last block: Success, the same bytes",
                        "disk-check: disk 1: 256 blocks of 512 bytes, writable",
                        "disk-check: disk 1: write, flush and read of the last block: Success, the same bytes",
                        "bds: ExitBootServices: Success"});
  std::remove(empty.c_str());
  std::remove(ram.c_str());
  std::remove(virtio.c_str());
}
