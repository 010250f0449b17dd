#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "arch/host/host_cpu.h"
#include "diag/debug.h"

namespace {

std::string Captured() {
  return std::string(reinterpret_cast<const char*>(g_HostCpu.Com1), g_HostCpu.Com1Length);
}

class DebugPortTest : public ::testing::Test {
 protected:
  void SetUp() override { HostCpuReset(); }
};

TEST_F(DebugPortTest, MessageGoesToCom1WithLineEnds) {
  EXPECT_EQ(SerialDebugPrint("value %d at %016lx\n", 7, UINT64(0x1234)), 29u);
  EXPECT_EQ(Captured(), "value 7 at 0000000000001234\r\n");
}

TEST_F(DebugPortTest, LongMessageIsCutTo255Characters) {
  const std::string text(300, 'm');
  EXPECT_EQ(SerialDebugPrint("%a", text.c_str()), 255u);
  EXPECT_EQ(Captured(), std::string(255, 'm'));
}

TEST_F(DebugPortTest, EveryByteReachesTheSinkInOrder) {
  static std::string sunk;
  sunk.clear();
  g_HostCpu.SerialSink = [](UINT8 b) { sunk.push_back(char(b)); };
  std::string text;
  for (int i = 0; i < 40; ++i) text.push_back(char('A' + i % 26));  // several FIFO bursts
  EXPECT_EQ(WriteDebugPort(reinterpret_cast<const UINT8*>(text.data()), text.size()), text.size());
  EXPECT_EQ(sunk, text);
  EXPECT_EQ(Captured(), text);
}

TEST_F(DebugPortTest, EmptyOrNullWriteTouchesNoPort) {
  // With the transmitter reported busy, a poll would never end: returning at
  // once shows that no port was read either.
  g_HostCpu.Ports[kCom1LineStatusPort] = 0;
  const UINT8 byte = 'x';
  EXPECT_EQ(WriteDebugPort(&byte, 0), 0u);
  EXPECT_EQ(WriteDebugPort(nullptr, 5), 5u);
  EXPECT_EQ(g_HostCpu.Com1Length, 0u);
  EXPECT_EQ(SerialDebugPrint("%a", ""), 0u);
  EXPECT_EQ(g_HostCpu.Com1Length, 0u);
}

TEST_F(DebugPortTest, RefusedFormatWritesNothing) {
  // A long message first leaves its text in the stack area the next call's
  // message buffer occupies; a refused format must not send that text.
  const std::string text(300, 'm');
  ASSERT_EQ(SerialDebugPrint("%a", text.c_str()), 255u);
  g_HostCpu.Com1Length = 0;
  EXPECT_EQ(SerialDebugPrint(nullptr), 0u);
  EXPECT_EQ(g_HostCpu.Com1Length, 0u) << Captured().substr(0, 40);
}

struct ApicCase {
  const char* name;
  UINT32 family;
  UINT64 apic_base_msr;
  UINT32 max_leaf;
  UINT32 leaf_b_edx;
  UINT32 leaf1_ebx;
  UINT32 x2apic_id_msr;
  UINT32 mmio_id;  // value of the xAPIC ID register
  UINT32 expected;
};

class ApicIdCases : public ::testing::TestWithParam<ApicCase> {};

// The xAPIC register page: the test points IA32_APIC_BASE at it.
alignas(4096) UINT32 g_ApicPage[1024];

TEST_P(ApicIdCases, ReadsTheRightSource) {
  const ApicCase& c = GetParam();
  HostCpuReset();
  const UINT64 page = reinterpret_cast<UINT64>(g_ApicPage);
  HostSetCpuid(0, 0, CpuidResult{c.max_leaf, 0, 0, 0});
  HostSetCpuid(1, 0, CpuidResult{c.family << 8, c.leaf1_ebx, 0, 0});
  HostSetCpuid(0x0B, 0, CpuidResult{0, 0, 0, c.leaf_b_edx});
  HostSetMsr(kMsrApicBase, c.apic_base_msr | page);
  HostSetMsr(kMsrX2ApicId, c.x2apic_id_msr);
  g_ApicPage[0x20 / 4] = c.mmio_id;
  EXPECT_EQ(ReadProcessorApicId(), c.expected);
}

const ApicCase kApicCases[] = {
    {"X2ApicFromMsr", 6, 0xD00, 0x16, 3, 0, 0x12345, 0, 0x12345},
    {"XApicLeafBAbove255", 6, 0x900, 0x16, 300, 0, 0x99, 0x05000000, 300},
    {"XApicSmallIdFromRegister", 6, 0x900, 0x16, 5, 0, 0x99, 0x05000000, 5},
    {"XApicLeaf1WhenNoLeafB", 6, 0x900, 0x0A, 400, 0x07000000, 0, 0x07000000, 7},
    {"RegisterWinsForSmallIds", 6, 0x900, 0x16, 9, 0, 0, 0x2A000000, 0x2A},
    // Families 4 and 5 have no APIC base MSR: its x2APIC bit means nothing.
    {"Family5IgnoresMsr", 5, 0xD00, 0x16, 300, 0, 0x77, 0, 300},
};

INSTANTIATE_TEST_SUITE_P(Modes, ApicIdCases, ::testing::ValuesIn(kApicCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadCpuid, StoresOnlyRequestedRegisters) {
  HostCpuReset();
  HostSetCpuid(7, 1, CpuidResult{1, 2, 3, 4});
  UINT32 eax = 0xEE, edx = 0xEE;
  ReadCpuid(7, 1, &eax, nullptr, nullptr, &edx);
  EXPECT_EQ(eax, 1u);
  EXPECT_EQ(edx, 4u);
}

}  // namespace
