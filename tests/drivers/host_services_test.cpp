// The table of host services from the runner's side: each entry does what
// the drivers' host back-ends rely on, and the knobs dxehost and tests use
// steer and observe it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "arch/host/host_cpu.h"
#include "common/hand_off_list.h"
#include "core/core_env.h"
#include "host/host_services.h"
#include "host/host_timer.h"

namespace {

// The tests call the services through the table's entries, as a driver does, and use the host::
// functions beside them to set up or observe what lies behind those entries.
const HOST_SERVICES& T() { return host::HostServicesTable(); }

class HostServicesTest : public ::testing::Test {
 protected:
  // The state behind the table is global to the process, so each test starts from a reset
  // processor, no reset record and no console.
  void SetUp() override {
    // The timer test relies on this leaving interrupts masked: it expects no tick until it calls
    // InterruptEnable itself.
    HostCpuReset();
    host::ClearReset();
    host::SetConsoleOutput(nullptr);
    host::SetConsoleInputFd(-1);
  }
  void TearDown() override {
    // Some tests leave the timer running, such as the one with the forced period, so it is shut
    // down here before the sinks are taken away.
    host::HostTimerShutdown();
    host::ForceTimerPeriod(0);
    host::SetConsoleOutput(nullptr);
    host::SetStatusCodeSink(nullptr);
    // Stores are numbered from 0 in the order they are added, and the block store test expects
    // exactly 0 and 1.
    host::RemoveBlockStores();
  }
};

TEST_F(HostServicesTest, TheTableHasItsRevisionSizeAndEveryEntry) {
  EXPECT_EQ(T().Revision, HOST_SERVICES_REVISION);
  EXPECT_EQ(T().Size, sizeof(HOST_SERVICES));
  // Skips the 8 bytes before the first entry and reads the rest as an array of pointers. A new
  // entry is covered without a change here, as long as everything after those 8 bytes stays
  // pointer-sized.
  const auto* entries = reinterpret_cast<const void* const*>(reinterpret_cast<const UINT8*>(&T()) + 8);
  for (size_t i = 0; i < (sizeof(HOST_SERVICES) - 8) / sizeof(void*); i++) EXPECT_NE(entries[i], nullptr) << i;
}

TEST_F(HostServicesTest, TheHandOffRecordCarriesACopyOfTheTable) {
  alignas(8) static UINT8 buffer[4096];
  host::HobBuilder hobs(buffer, sizeof(buffer));
  host::AddHostServicesHob(hobs);
  void* list = hobs.End();
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(&HOST_SERVICES_GUID, list);
  ASSERT_NE(hob, nullptr);
  // At least, not exactly: hand-off records are padded to a multiple of 8 bytes, so the data may
  // come out longer than what was added.
  ASSERT_GE(GuidHobDataSize(hob), sizeof(HOST_SERVICES));
  EXPECT_EQ(std::memcmp(GuidHobData(hob), &T(), sizeof(HOST_SERVICES)), 0);
}

std::string g_console;
// The sink gets no context argument, so the bytes collect in a global that the test must clear
// first.
void Capture(const uint8_t* bytes, size_t length) { g_console.append(reinterpret_cast<const char*>(bytes), length); }

TEST_F(HostServicesTest, ConsoleBytesGoToTheSinkAndComeFromTheFeedThenTheDescriptor) {
  g_console.clear();
  host::SetConsoleOutput(&Capture);
  // The length counts bytes, not characters: the second character takes two bytes in UTF-8, and
  // both must arrive unchanged.
  ASSERT_EQ(T().ConsoleWrite("h\xc3\xa9", 3), EFI_SUCCESS);
  EXPECT_EQ(g_console, "h\xc3\xa9");
  EXPECT_EQ(T().ConsoleWrite(nullptr, 1), EFI_INVALID_PARAMETER);

  int pipe_fds[2];
  // A new pipe is in blocking mode, so a plain read from it while empty would hang the test.
  ASSERT_EQ(pipe(pipe_fds), 0);
  host::SetConsoleInputFd(pipe_fds[0]);
  char buffer[16] = {};
  // 99 is a value the call has to overwrite, which shows that the length is stored even when
  // nothing was read.
  UINTN length = 99;
  ASSERT_EQ(T().ConsoleRead(buffer, sizeof(buffer), &length), EFI_SUCCESS);
  EXPECT_EQ(length, 0u);  // nothing there: no wait
  ASSERT_TRUE(host::FeedConsoleInput("fed", 3));
  ASSERT_EQ(write(pipe_fds[1], "typed", 5), 5);
  // A two-byte buffer takes "fe" and must leave "d" queued for the next call.
  ASSERT_EQ(T().ConsoleRead(buffer, 2, &length), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, length), "fe");
  ASSERT_EQ(T().ConsoleRead(buffer, sizeof(buffer), &length), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, length), "d");  // the feed first, on its own
  ASSERT_EQ(T().ConsoleRead(buffer, sizeof(buffer), &length), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, length), "typed");
  // With its write end closed, the drained pipe reports end of file. While it was open, the same
  // emptiness was a success of length 0.
  close(pipe_fds[1]);
  EXPECT_EQ(T().ConsoleRead(buffer, sizeof(buffer), &length), EFI_END_OF_FILE);
  EXPECT_EQ(T().ConsoleRead(buffer, sizeof(buffer), nullptr), EFI_INVALID_PARAMETER);
  close(pipe_fds[0]);
}

TEST_F(HostServicesTest, ClocksFollowTheHost) {
  HOST_WALL_CLOCK clock{};
  // The two calls of time() bracket the service's reading, so no fixed date is needed.
  const time_t before = time(nullptr);
  ASSERT_EQ(T().WallClock(&clock), EFI_SUCCESS);
  EXPECT_GE(clock.Seconds, before);
  EXPECT_LE(clock.Seconds, time(nullptr));
  EXPECT_LT(clock.Nanoseconds, 1000000000u);
  EXPECT_EQ(T().WallClock(nullptr), EFI_INVALID_PARAMETER);
  const UINT64 first = T().MonotonicNanoseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const UINT64 second = T().MonotonicNanoseconds();
  // The sleep lasts at least 20 ms, which is 20,000,000 ns. A clock counting microseconds would
  // show about 20,000 and fail here; the wide upper bound of 2 s allows for a busy machine.
  EXPECT_GE(second - first, 20000000u);
  EXPECT_LT(second - first, 2000000000u);
}

// Atomic because the callback can run while the test sleeps or polls these counters.
std::atomic<uint64_t> g_ticks{0};
std::atomic<uint64_t> g_elapsed{0};
// Checks its context on each tick, so a test that really starts the timer with this callback has
// to pass &g_ticks.
VOID EFIAPI CountTick(UINT64 elapsed, VOID* context) {
  g_ticks++;
  g_elapsed += elapsed;
  EXPECT_EQ(context, &g_ticks);
  EXPECT_FALSE(g_HostCpu.InterruptsEnabled);  // interrupt context
}

// Polls until the count is reached and gives up after 5 s, so a timer that does not tick fails the
// test instead of hanging it.
bool WaitForTicks(uint64_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_ticks < count) {
    if (std::chrono::steady_clock::now() > end) return false;
  }
  return true;
}

TEST_F(HostServicesTest, TheTimerTicksWhileInterruptsAreOnAndStopsForGood) {
  g_ticks = 0;
  g_elapsed = 0;
  UINT64 actual = 0;
  // Periods are in units of 100 ns: 10000 of them make 1 ms.
  ASSERT_EQ(T().TimerStart(10000, CountTick, &g_ticks, &actual), EFI_SUCCESS);  // 1 ms
  EXPECT_GE(actual, 10000u);
  // Masked: no tick reaches the callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_ticks, 0u);
  T().InterruptEnable();
  ASSERT_TRUE(WaitForTicks(5));
  // Five ticks of 10000 less one period of slack: at least 40000 units, or 4 ms.
  EXPECT_GE(g_elapsed, 5 * 10000u - 10000u);
  ASSERT_EQ(T().TimerStop(), EFI_SUCCESS);
  // Read after TimerStop has returned. The 20 ms that follow would hold about 20 periods, so a
  // tick still arriving would change the count.
  const uint64_t stopped = g_ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_ticks, stopped);
  EXPECT_EQ(T().TimerStart(0, CountTick, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(T().TimerStart(10000, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HostServicesTest, AForcedPeriodReplacesTheDriversOwn) {
  // The driver asks for 100000 units (10 ms) and must be told it got the forced 20000 (2 ms). No
  // tick is needed, so interrupts stay masked.
  host::ForceTimerPeriod(20000);
  UINT64 actual = 0;
  ASSERT_EQ(T().TimerStart(100000, CountTick, &g_ticks, &actual), EFI_SUCCESS);
  EXPECT_EQ(actual, 20000u);
}

TEST_F(HostServicesTest, TheInterruptFlagIsTheEmulatedProcessors) {
  T().InterruptDisable();
  EXPECT_FALSE(g_HostCpu.InterruptsEnabled);
  EXPECT_EQ(T().InterruptEnabled(), FALSE);
  T().InterruptEnable();
  EXPECT_TRUE(g_HostCpu.InterruptsEnabled);
  EXPECT_EQ(T().InterruptEnabled(), TRUE);
}

TEST_F(HostServicesTest, ResetEndsTheRunAndKeepsWhatItWasGiven) {
  // Text with a non-ASCII character, then binary data after the NUL.
  std::vector<UINT8> data;
  for (char16_t c : std::u16string(u"f\u00e4hrt herunter")) {
    // Low byte first, as UTF-16 lies in memory: U+00E4 becomes E4 00.
    data.push_back(UINT8(c));
    data.push_back(UINT8(c >> 8));
  }
  // The two zero bytes are the text's NUL. The two after it must be kept in the record but stay
  // out of the reason text.
  data.insert(data.end(), {0, 0, 0xAB, 0xCD});
  // RunUntilHalt returns the text of the halt that ended the lambda, or an empty string if it ran
  // to its end.
  EXPECT_EQ(core_test::RunUntilHalt([&] { T().Reset(EfiResetWarm, EFI_ABORTED, data.size(), data.data()); }),
            "ResetSystem: warm, status Aborted");
  const host::ResetRecord& reset = host::LastReset();
  ASSERT_TRUE(reset.Happened);
  EXPECT_EQ(reset.Type, EfiResetWarm);
  EXPECT_EQ(reset.Status, EFI_ABORTED);
  EXPECT_EQ(reset.DataSize, data.size());
  EXPECT_EQ(reset.Data[data.size() - 1], 0xCD);
  EXPECT_EQ(host::ResetReason(reset), "f\xc3\xa4hrt herunter");
  EXPECT_EQ(host::ResetTypeName(EfiResetShutdown), "shutdown");
  // A type without a name is shown as its number.
  EXPECT_EQ(host::ResetTypeName(9), "9");
  // Data larger than the record keeps its first part and its true size.
  std::vector<UINT8> big(host::kResetDataCapacity + 100, 0);
  // Setting every second byte gives the character 'A' (41 00) throughout, with no NUL. The text
  // must therefore stop at the record's capacity, which holds one character per two bytes.
  for (size_t i = 0; i < big.size(); i += 2) big[i] = 'A';
  host::ClearReset();
  EXPECT_EQ(core_test::RunUntilHalt([&] { T().Reset(12, EFI_SUCCESS, big.size(), big.data()); }),
            "ResetSystem: type 12, status Success");
  EXPECT_EQ(host::LastReset().DataSize, big.size());
  EXPECT_EQ(host::ResetReason(host::LastReset()).size(), host::kResetDataCapacity / 2);
}

struct SeenCode {
  uint32_t Type, Value, Instance;
  EFI_GUID Caller;
  size_t Size;
};
std::vector<SeenCode> g_codes;
// Stores a missing caller as an all-zero GUID and keeps just the size of the data, not its bytes.
void SeeCode(uint32_t type, uint32_t value, uint32_t instance, const EFI_GUID* caller, const void*, size_t size) {
  g_codes.push_back({type, value, instance, caller != nullptr ? *caller : EFI_GUID{}, size});
}

TEST_F(HostServicesTest, StatusCodesReachTheSinkRaw) {
  g_codes.clear();
  EXPECT_EQ(T().StatusCode(1, 2, 3, nullptr, nullptr, 50), EFI_SUCCESS);  // dropped without a sink
  host::SetStatusCodeSink(&SeeCode);
  const EFI_GUID caller = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
  const UINT8 data[28] = {20, 0, 8, 0};
  ASSERT_EQ(T().StatusCode(EFI_ERROR_CODE, 0x03041000, 5, &caller, data, sizeof(data)), EFI_SUCCESS);
  ASSERT_EQ(T().StatusCode(EFI_PROGRESS_CODE, 0x03040002, 0, nullptr, nullptr, 50), EFI_SUCCESS);
  // Two and not three: the code sent before the sink was set must not turn up later.
  ASSERT_EQ(g_codes.size(), 2u);
  EXPECT_EQ(g_codes[0].Value, 0x03041000u);
  EXPECT_EQ(g_codes[0].Instance, 5u);
  EXPECT_TRUE(CompareGuid(&g_codes[0].Caller, &caller));
  EXPECT_EQ(g_codes[0].Size, 28u);
  EXPECT_EQ(g_codes[1].Size, 0u);  // no data, whatever the size says
}

TEST_F(HostServicesTest, BlockStoresReadAndWriteTheirFilesWithinBounds) {
  // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's.
  char path[] = "/tmp/dxe-block-store-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string contents(8192, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before repeating. A read at a wrong
  // offset shows unless it is off by a multiple of 256.
  for (size_t i = 0; i < contents.size(); i++) contents[i] = char(i * 31);
  ASSERT_EQ(write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
  close(fd);
  std::string error;
  // The same file is opened as two stores, so that a write through store 0 can be checked through
  // the read-only store 1.
  const int rw = host::AddBlockStore(path, true, &error);
  const int ro = host::AddBlockStore(path, false, &error);
  ASSERT_EQ(rw, 0) << error;
  ASSERT_EQ(ro, 1) << error;
  HOST_BLOCK_STORE_INFO info{};
  ASSERT_EQ(T().BlockStoreInfo(0, &info), EFI_SUCCESS);
  EXPECT_EQ(info.Size, 8192u);
  EXPECT_EQ(info.Writable, TRUE);
  ASSERT_EQ(T().BlockStoreInfo(1, &info), EFI_SUCCESS);
  EXPECT_EQ(info.Writable, FALSE);
  EXPECT_EQ(T().BlockStoreInfo(2, &info), EFI_NOT_FOUND);

  char buffer[600];
  // 7000 + 600 = 7600 lies within the 8192 bytes; the next read would end at 8400.
  ASSERT_EQ(T().BlockStoreRead(1, 7000, sizeof(buffer), buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), contents.substr(7000, sizeof(buffer)));
  EXPECT_EQ(T().BlockStoreRead(1, 7800, sizeof(buffer), buffer), EFI_INVALID_PARAMETER);  // past the end
  // Offset plus length wraps around 64 bits to 9, so a bounds check that merely adds the two would
  // let this through.
  EXPECT_EQ(T().BlockStoreRead(1, ~0ull - 10, 20, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(T().BlockStoreWrite(1, 0, 4, "abcd"), EFI_WRITE_PROTECTED);
  // Ends exactly at 8192, the last write that fits. The later one at 8190 would end two bytes past
  // it.
  ASSERT_EQ(T().BlockStoreWrite(0, 8188, 4, "wxyz"), EFI_SUCCESS);
  ASSERT_EQ(T().BlockStoreFlush(0), EFI_SUCCESS);
  ASSERT_EQ(T().BlockStoreRead(1, 8188, 4, buffer), EFI_SUCCESS);  // the same file, seen by the other store
  EXPECT_EQ(std::string(buffer, 4), "wxyz");
  EXPECT_EQ(T().BlockStoreWrite(0, 8190, 4, "wxyz"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(T().BlockStoreRead(5, 0, 4, buffer), EFI_NOT_FOUND);
  unlink(path);

  EXPECT_EQ(host::AddBlockStore("/nonexistent/dxe-store", false, &error), -1);
  EXPECT_NE(error.find("/nonexistent/dxe-store"), std::string::npos);
  // A directory exists and can be opened for reading, yet it must not become a store.
  EXPECT_EQ(host::AddBlockStore("/tmp", false, &error), -1);
}

TEST_F(HostServicesTest, RandomBytesDiffer) {
  UINT8 a[64] = {}, b[64] = {};
  ASSERT_EQ(T().RandomBytes(a, sizeof(a)), EFI_SUCCESS);
  ASSERT_EQ(T().RandomBytes(b, sizeof(b)), EFI_SUCCESS);
  // Two equal draws of 64 random bytes are too unlikely to make this test flaky.
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
  // A null buffer is accepted for length 0 and refused as soon as there is something to write.
  EXPECT_EQ(T().RandomBytes(nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(T().RandomBytes(nullptr, 4), EFI_INVALID_PARAMETER);
}

}  // namespace
