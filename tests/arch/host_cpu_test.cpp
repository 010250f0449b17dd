/*
 * Tests the simulated CPU behind the Arch functions, whose state is the global g_HostCpu that
 * tests also set and inspect directly. The fixture resets that state before each test, so values,
 * counters and hooks do not carry over. The serial and halt hooks are plain function pointers, so
 * they leave their results in namespace-level variables.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>

#include "arch/host/host_cpu.h"

namespace {

class HostCpuTest : public ::testing::Test {
 protected:
  void SetUp() override { HostCpuReset(); }
};

TEST_F(HostCpuTest, RegistersReadBackWhatWasSet) {
  IA32_DESCRIPTOR idtr{0x7F, 0x40000000};
  ArchWriteIdtr(&idtr);
  IA32_DESCRIPTOR back{};
  ArchReadIdtr(&back);
  EXPECT_EQ(back.Limit, 0x7F);
  EXPECT_EQ(back.Base, 0x40000000u);

  // CR1 and CR5 to CR7 are left out because the architecture reserves them.
  for (UINT32 cr : {0u, 2u, 3u, 4u, 8u}) {
    ArchWriteCr(cr, 0x1000 + cr);
    EXPECT_EQ(ArchReadCr(cr), 0x1000u + cr) << "CR" << cr;
  }
  for (UINT32 dr = 0; dr < 8; ++dr) {
    ArchWriteDr(dr, 0xD0 + dr);
    EXPECT_EQ(ArchReadDr(dr), 0xD0u + dr) << "DR" << dr;
  }
  ArchWriteMsr(kMsrApicBase, 0xFEE00D00);
  ArchWriteMsr(kMsrX2ApicId, 7);
  // Both registers were written before either is read, so two numbers sharing one slot would fail
  // here.
  EXPECT_EQ(ArchReadMsr(kMsrApicBase), 0xFEE00D00u);
  EXPECT_EQ(ArchReadMsr(kMsrX2ApicId), 7u);
  EXPECT_EQ(ArchReadMsr(0x123), 0u);

  // 300 does not fit in a byte, so a result cut to 8 bits would be noticed.
  HostSetCpuid(0x0B, 0, CpuidResult{1, 2, 3, 300});
  const CpuidResult r = ArchCpuid(0x0B, 0);
  EXPECT_EQ(r.Edx, 300u);
  // Only subleaf 0 was set; subleaf 1 of the same leaf must still read as zero.
  EXPECT_EQ(ArchCpuid(0x0B, 1).Edx, 0u);

  g_HostCpu.Cs = 0x28;
  EXPECT_EQ(ArchReadCs(), 0x28);
}

TEST_F(HostCpuTest, TimeStampCounterIsSettableAndAdvances) {
  g_HostCpu.Tsc = 1000;
  g_HostCpu.TscStep = 5;
  // A read returns the current value and then adds TscStep, hence 1000 followed by 1005.
  EXPECT_EQ(ArchReadTsc(), 1000u);
  EXPECT_EQ(ArchReadTsc(), 1005u);
}

TEST_F(HostCpuTest, InterruptFlagTransitionsAreCounted) {
  EXPECT_FALSE(ArchInterruptsEnabled());
  ArchEnableInterrupts();
  // Interrupts are already on, so this call must not raise the enable count above 1.
  ArchEnableInterrupts();
  EXPECT_TRUE(ArchInterruptsEnabled());
  ArchDisableInterrupts();
  EXPECT_FALSE(ArchInterruptsEnabled());
  EXPECT_EQ(g_HostCpu.InterruptEnableCount, 1u);
  EXPECT_EQ(g_HostCpu.InterruptDisableCount, 1u);
}

std::string g_sink;
void Sink(UINT8 b) { g_sink.push_back(char(b)); }

TEST_F(HostCpuTest, Com1BytesAreCapturedAndLineStatusReportsEmpty) {
  EXPECT_EQ(ArchIoRead8(kCom1LineStatusPort) & kLineStatusTransmitEmpty, kLineStatusTransmitEmpty);
  g_HostCpu.SerialSink = &Sink;
  for (char c : std::string("ok\n")) ArchIoWrite8(kCom1TransmitPort, UINT8(c));
  EXPECT_EQ(g_HostCpu.Com1Length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_HostCpu.Com1), 3), "ok\n");
  EXPECT_EQ(g_sink, "ok\n");
  // An ordinary port reads back the last value written to it.
  ArchIoWrite16(0x80, 0xBEEF);
  EXPECT_EQ(ArchIoRead16(0x80), 0xBEEF);
  ArchIoWrite32(0xCF8, 0x80000010);
  EXPECT_EQ(ArchIoRead32(0xCF8), 0x80000010u);
}

TEST_F(HostCpuTest, CompareExchangeStoresOnlyOnMatch) {
  volatile UINT32 v = 5;
  // The return value is what memory held before the call, 5 both times; a caller detects success
  // by comparing it with the expected value.
  EXPECT_EQ(ArchCompareExchange32(&v, 4, 9), 5u);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(ArchCompareExchange32(&v, 5, 9), 5u);
  EXPECT_EQ(v, 9u);
  volatile UINT64 w = 1;
  EXPECT_EQ(ArchCompareExchange64(&w, 1, ~0ull), 1u);
  EXPECT_EQ(w, ~0ull);
}

const char* g_halt_reason;
std::jmp_buf g_halted;
void HaltHere(const char* reason) {
  g_halt_reason = reason;
  std::longjmp(g_halted, 1);
}

TEST_F(HostCpuTest, HaltIsObservableAndDisablesInterrupts) {
  ArchEnableInterrupts();
  g_HostCpu.HaltHandler = &HaltHere;
  // HaltHere jumps back to this setjmp, which then yields 1, so the branch is skipped and the
  // checks below run.
  if (setjmp(g_halted) == 0) {
    ArchHalt("stop here");
  }
  EXPECT_STREQ(g_halt_reason, "stop here");
  EXPECT_FALSE(ArchInterruptsEnabled());
}

}  // namespace
