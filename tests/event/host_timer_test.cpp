// The signal-driven host timer: ticks interrupt only while the emulated
// interrupt flag is set, are held while it is clear, and reach the tick
// function with their summed duration.
#include <gtest/gtest.h>

#include <chrono>

#include "arch/host/host_cpu.h"
#include "host/host_timer.h"

namespace {

UINT64 g_calls = 0;
UINT64 g_elapsed = 0;
bool g_flag_seen_set = false;

VOID EFIAPI Tick(UINT64 duration) {
  g_calls++;
  g_elapsed += duration;
  if (g_HostCpu.InterruptsEnabled) g_flag_seen_set = true;
}

// Spins (without touching the interrupt flag) until `done` or the deadline.
template <typename Pred>
bool SpinUntil(Pred done, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
  }
  return true;
}

class HostTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    HostCpuReset();
    timer_ = host::HostTimerProtocol();
    ASSERT_EQ(timer_->RegisterHandler(timer_, Tick), EFI_SUCCESS);
  }
  void TearDown() override { host::HostTimerShutdown(); }
  EFI_TIMER_ARCH_PROTOCOL* timer_ = nullptr;
};

TEST_F(HostTimer, PeriodIsKeptAndSecondRegistrationRefused) {
  UINT64 period = 1;
  EXPECT_EQ(timer_->GetTimerPeriod(timer_, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 0u);
  EXPECT_EQ(timer_->RegisterHandler(timer_, Tick), EFI_ALREADY_STARTED);
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 10000), EFI_SUCCESS);
  EXPECT_EQ(timer_->GetTimerPeriod(timer_, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 10000u);
  EXPECT_EQ(timer_->GetTimerPeriod(timer_, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HostTimer, TicksInterruptWhileTheFlagIsSetWithTheFlagCleared) {
  g_HostCpu.InterruptsEnabled = true;
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 1000), EFI_SUCCESS);  // 100 us
  EXPECT_TRUE(SpinUntil([] { return __atomic_load_n(&g_calls, __ATOMIC_SEQ_CST) >= 5; }, 5000));
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 0), EFI_SUCCESS);
  EXPECT_FALSE(g_flag_seen_set) << "the tick function runs with interrupts masked";
  EXPECT_TRUE(g_HostCpu.InterruptsEnabled) << "and the flag is set again on return";
  EXPECT_EQ(g_elapsed % 1000, 0u);
  EXPECT_GE(g_elapsed, g_calls * 1000);
}

TEST_F(HostTimer, MaskedTicksAreHeldAndDeliveredWhenTheFlagIsSet) {
  g_HostCpu.InterruptsEnabled = false;
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 1000), EFI_SUCCESS);
  EXPECT_TRUE(SpinUntil([] { return host::HostTimerStatistics().Deferred >= 5; }, 5000));
  EXPECT_EQ(g_calls, 0u) << "no tick while masked";
  // Slow down to 1 s so that no more ticks come; the held ones keep the
  // period they were taken at, not the one current when they are delivered.
  constexpr UINT64 kSlow = 10000000;
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, kSlow), EFI_SUCCESS);
  const UINT64 held = host::HostTimerStatistics().Deferred;
  ArchEnableInterrupts();
  EXPECT_EQ(g_calls, 1u) << "held ticks arrive as one call when the flag is set";
  EXPECT_GE(g_elapsed, held * 1000);
  EXPECT_LE(g_elapsed, held * 1000 + kSlow) << "at most one slow tick among them";
}

TEST_F(HostTimer, StoppedTimerDeliversNothing) {
  g_HostCpu.InterruptsEnabled = true;
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 1000), EFI_SUCCESS);
  ASSERT_EQ(timer_->SetTimerPeriod(timer_, 0), EFI_SUCCESS);
  const UINT64 calls = g_calls;
  EXPECT_FALSE(SpinUntil([&] { return g_calls != calls; }, 50));
  EXPECT_EQ(timer_->GenerateSoftInterrupt(timer_), EFI_UNSUPPORTED);
}

}  // namespace
