// Privileged instructions of images on the host: run for real in the arena,
// they fault in the runner's process and the fault bridge performs them on
// the emulated processor and board while boot services run; after
// ExitBootServices the first one ends the run as the operating system's.
// And the board's timer channel 2 and port 0x61, through the port model.
#include <time.h>

#include <cstring>
#include <vector>

#include "arch/host/host_cpu.h"
#include "common/table_pointers.h"
#include "drivers/platform_env.h"
#include "host/host_exceptions.h"
#include "host/port_io.h"
#include "host/privileged.h"

namespace realhost_test {
namespace {

using platform_test::PlatformTest;

void SleepMs(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// --- The board ---------------------------------------------------------------------

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { host::ResetPortDevices(); }
  // Channel 2, low then high byte, in `mode`, loaded with `count`.
  static void Program(uint8_t mode, uint16_t count) {
    host::WritePort(0x43, 1, 0xB0 | uint32_t(mode) << 1);
    host::WritePort(0x42, 1, count & 0xFF);
    host::WritePort(0x42, 1, count >> 8);
  }
  static bool Output() { return (host::ReadPort(0x61, 1) & 0x20) != 0; }
  static uint16_t Latched() {
    host::WritePort(0x43, 1, 0x80);  // latch channel 2
    const uint32_t low = host::ReadPort(0x42, 1);
    return uint16_t(low | host::ReadPort(0x42, 1) << 8);
  }
};

TEST_F(BoardTest, ChannelTwoCountsDownWhileItsGateIsHighAndRaisesItsOutputAtTheEnd) {
  // The calibration loop of a boot loader: mode 0 with the longest count, about 55 ms.
  Program(0, 0xFFFF);
  host::WritePort(0x61, 1, 0x01);
  EXPECT_EQ(host::ReadPort(0x61, 1) & 0x0F, 0x01u);
  EXPECT_FALSE(Output());
  const uint16_t first = Latched();
  SleepMs(5);
  const uint16_t later = Latched();
  EXPECT_LT(later, first);
  // 5 ms are about 5966 counts; scheduling may add to that, never take away.
  EXPECT_GE(first - later, 5900);
  SleepMs(80);
  EXPECT_TRUE(Output());
}

TEST_F(BoardTest, ALowGateHoldsTheCountAndWritesToTheControlRestartTheChannel) {
  Program(0, 0xFFFF);
  host::WritePort(0x61, 1, 0x01);
  SleepMs(2);
  host::WritePort(0x61, 1, 0x00);
  const uint16_t held = Latched();
  SleepMs(3);
  EXPECT_EQ(Latched(), held);
  // A latch holds its value until both bytes are read.
  host::WritePort(0x43, 1, 0x80);
  host::WritePort(0x61, 1, 0x01);
  SleepMs(2);
  EXPECT_EQ(host::ReadPort(0x42, 1) | host::ReadPort(0x42, 1) << 8, uint32_t(held));
  // A new mode word stops the channel until a count is loaded.
  host::WritePort(0x43, 1, 0xB0);
  EXPECT_EQ(Latched(), 0u);
}

TEST_F(BoardTest, ASquareWaveSpendsHalfOfEachPeriodHigh) {
  Program(3, 1193);  // 1 ms periods
  host::WritePort(0x61, 1, 0x01);
  int high = 0;
  for (int i = 0; i < 2000; i++) {
    high += Output() ? 1 : 0;
    timespec t{0, 13000};
    nanosleep(&t, nullptr);
  }
  EXPECT_GT(high, 500);
  EXPECT_LT(high, 1500);
}

TEST_F(BoardTest, TheRefreshBitTogglesAndOtherPortsAreTheProcessorsPortModel) {
  bool seen[2] = {false, false};
  for (int i = 0; i < 1000 && !(seen[0] && seen[1]); i++) {
    seen[(host::ReadPort(0x61, 1) >> 4) & 1] = true;
    timespec t{0, 5000};
    nanosleep(&t, nullptr);
  }
  EXPECT_TRUE(seen[0] && seen[1]);
  g_HostCpu.Com1Length = 0;
  host::WritePort(0x3F8, 1, 'Q');
  ASSERT_EQ(g_HostCpu.Com1Length, 1u);
  EXPECT_EQ(g_HostCpu.Com1[0], 'Q');
  host::WritePort(0x80, 4, 0x11223344);
  EXPECT_EQ(host::ReadPort(0x80, 4), 0x11223344u);
  EXPECT_EQ(host::ReadPort(0x82, 2), 0x1122u);
}

// --- Instructions in the arena ------------------------------------------------------------

class PrivilegedTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    host::ResetPortDevices();
    ASSERT_EQ(BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesCode, 1, &code_), EFI_SUCCESS);
    host::EnableHostExceptions();
  }
  void TearDown() override {
    host::DisableHostExceptions();
    ExitBootServicesDone = FALSE;
    PlatformTest::TearDown();
  }
  // Runs the bytes as a function of one argument (RDI) returning RAX.
  uint64_t Call(const std::vector<uint8_t>& bytes, uint64_t argument = 0) {
    std::memcpy(reinterpret_cast<void*>(code_), bytes.data(), bytes.size());
    auto* function = reinterpret_cast<uint64_t (*)(uint64_t)>(code_);
    uint64_t result = 0;
    halt_ = core_test::RunUntilHalt([&] { result = function(argument); });
    return result;
  }
  EFI_PHYSICAL_ADDRESS code_ = 0;
  std::string halt_;
};

constexpr uint8_t kRet = 0xC3;

TEST_F(PrivilegedTest, InAndOutReachTheBoardAndKeepTheRestOfRax) {
  host::WritePort(0x61, 1, 0x03);
  const uint64_t before = host::EmulatedInstructions();
  // mov rax, -1; in al, 0x61 (bit 4, the refresh bit, toggles by itself)
  EXPECT_EQ(Call({0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xE4, 0x61, kRet}) & ~0x10ull, 0xFFFFFFFFFFFFFF03ull);
  EXPECT_EQ(halt_, "");
  // mov rax, -1; in eax, 0x61: a 32-bit result clears the upper half.
  EXPECT_EQ(Call({0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xE5, 0x61, kRet}) >> 32, 0u);
  // mov rax, -1; mov edx, 0x80; in ax, dx (with the operand-size prefix)
  host::WritePort(0x80, 2, 0xBEEF);
  EXPECT_EQ(Call({0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xBA, 0x80, 0, 0, 0, 0x66, 0xED, kRet}),
            0xFFFFFFFFFFFFBEEFull);
  // mov edx, 0x3F8; mov al, 'Z'; out dx, al
  g_HostCpu.Com1Length = 0;
  Call({0xBA, 0xF8, 0x03, 0, 0, 0xB0, 'Z', 0xEE, kRet});
  ASSERT_EQ(g_HostCpu.Com1Length, 1u);
  EXPECT_EQ(g_HostCpu.Com1[0], 'Z');
  // mov eax, 0x12345678; out 0x84, eax
  Call({0xB8, 0x78, 0x56, 0x34, 0x12, 0xE7, 0x84, kRet});
  EXPECT_EQ(host::ReadPort(0x84, 4), 0x12345678u);
  EXPECT_EQ(host::EmulatedInstructions() - before, 5u);
}

TEST_F(PrivilegedTest, ControlAndDebugRegistersMoveThroughTheEmulatedProcessor) {
  // mov rax, cr0
  EXPECT_EQ(Call({0x0F, 0x20, 0xC0, kRet}), ArchReadCr(0));
  // mov cr3, rdi
  Call({0x0F, 0x22, 0xDF, kRet}, 0x123000);
  EXPECT_EQ(ArchReadCr(3), 0x123000u);
  // mov r8, cr4; mov rax, r8 (REX.B names r8)
  EXPECT_EQ(Call({0x41, 0x0F, 0x20, 0xE0, 0x4C, 0x89, 0xC0, kRet}), ArchReadCr(4));
  // mov dr7, rdi; mov rax, dr7
  EXPECT_EQ(Call({0x0F, 0x23, 0xFF, 0x0F, 0x21, 0xF8, kRet}, 0x401), 0x401u);
  EXPECT_EQ(ArchReadDr(7), 0x401u);
  EXPECT_EQ(halt_, "");
}

TEST_F(PrivilegedTest, CliAndStiSetTheEmulatedInterruptFlag) {
  ArchEnableInterrupts();
  Call({0xFA, kRet});
  EXPECT_FALSE(ArchInterruptsEnabled());
  Call({0xFB, kRet});
  EXPECT_TRUE(ArchInterruptsEnabled());
  ArchDisableInterrupts();
}

TEST_F(PrivilegedTest, AnInstructionThatIsNotEmulatedIsAProcessorException) {
  g_HostCpu.Com1Length = 0;
  // hlt, and mov cr1, rax (which no processor has)
  for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{0xF4, kRet}, std::vector<uint8_t>{0x0F, 0x22, 0xC8, kRet}}) {
    Call(bytes);
    EXPECT_EQ(halt_, "processor exception");
  }
  const std::string out(reinterpret_cast<const char*>(g_HostCpu.Com1), g_HostCpu.Com1Length);
  EXPECT_NE(out.find("!!!! X64 Exception Type - 0D(#GP - General Protection)"), std::string::npos) << out;
}

TEST_F(PrivilegedTest, AfterExitBootServicesTheFirstFaultIsTheOperatingSystemsTakeover) {
  ExitBootServicesDone = TRUE;
  const uint64_t before = host::EmulatedInstructions();
  // in al, 0x61: no longer emulated.
  Call({0xE4, 0x61, kRet});
  EXPECT_EQ(halt_, host::kOperatingSystemTookOver);
  EXPECT_EQ(host::EmulatedInstructions(), before);
  // A jump to memory the host does not have: mov eax, 0x1000; jmp rax
  Call({0xB8, 0x00, 0x10, 0x00, 0x00, 0xFF, 0xE0});
  EXPECT_EQ(halt_, host::kOperatingSystemTookOver);
}

}  // namespace
}  // namespace realhost_test
