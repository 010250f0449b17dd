/*
 * Tests the walkers and the validity check for hand-off lists, using lists that host::HobBuilder
 * writes into a local buffer. The HobWalk tests first require CheckHandOffList to accept the list,
 * then compare what HobRange, FindGuidHob and the other finders return with the records the
 * builder placed. The malformed tests damage one property of a list and expect
 * EFI_VOLUME_CORRUPTED, nearly always with the exact reason text, so rewording a reason in the
 * checker breaks them. The bounded tests move the list to a heap buffer and also pass the address
 * where the caller's memory ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/hand_off_list.h"
#include "host/hob_builder.h"

namespace {

constexpr EFI_GUID kOther = MakeGuid("11111111-2222-3333-4444-555555555555");
constexpr EFI_GUID kModule = MakeGuid("D6A2CB7F-6A18-4E2F-B43B-9920A733700A");

// The list is built in place, so pointers to its records stay good only while this buffer lives.
// The alignment matters because the checker refuses a list that does not start on an 8-byte
// boundary.
struct ListBuffer {
  alignas(8) UINT8 bytes[4096] = {};
};

// A list with the two records start-up requires, then whatever `extra` adds.
void* Build(ListBuffer& buf, const std::function<void(host::HobBuilder&)>& extra, bool cpu = true,
            bool module = true) {
  // The module record comes first, then the CPU record, then the caller's own. Tests that compare
  // the order of types, or expect the first module record to win, depend on this.
  host::HobBuilder b(buf.bytes, sizeof(buf.bytes));
  if (module) b.AddModuleAllocation(0x100000, 0x20000, EfiBootServicesCode, kModule, 0x101000);
  if (cpu) b.AddCpu(36, 16);
  extra(b);
  return b.End();
}

TEST(HobWalk, EndRightAfterPhitEndsEveryWalk) {
  ListBuffer buf;
  host::HobBuilder b(buf.bytes, sizeof(buf.bytes));
  void* list = b.End();
  EXPECT_EQ(CheckHandOffList(list, nullptr), EFI_SUCCESS);
  int seen = 0;
  // Starting at the record after the PHIT leaves nothing but the end record, which the range does
  // not yield, so the count stays 0.
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(NextHob(list))) {
    (void)h;
    ++seen;
  }
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(FindGuidHob(&kOther, list), nullptr);
  EXPECT_EQ(FindModuleAllocationHob(list), nullptr);
}

TEST(HobWalk, UnusedAndUnknownTypesAreSteppedOver) {
  ListBuffer buf;
  EFI_HOB_GUID_TYPE* wanted = nullptr;
  void* list = Build(buf, [&](host::HobBuilder& b) {
    // None of these three types is one the finder looks for, so reaching the GUID record behind
    // them proves that the walk advances by each record's length, whatever its type.
    b.AddRaw(EFI_HOB_TYPE_UNUSED, 40);
    b.AddRaw(0x1234, 16);
    b.AddRaw(EFI_HOB_TYPE_MEMORY_POOL, 24);
    const UINT32 data = 7;
    wanted = b.AddGuid(kOther, &data, sizeof(data));
  });
  ASSERT_EQ(CheckHandOffList(list, nullptr), EFI_SUCCESS);
  EXPECT_EQ(FindGuidHob(&kOther, list), wanted);
  std::vector<UINT16> types;
  // This walk starts at the PHIT itself, so the hand-off type heads the expected list. The end
  // record is absent from it.
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(list)) types.push_back(h->HobType);
  EXPECT_EQ(types, (std::vector<UINT16>{EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_MEMORY_ALLOCATION, EFI_HOB_TYPE_CPU,
                                        EFI_HOB_TYPE_UNUSED, 0x1234, EFI_HOB_TYPE_MEMORY_POOL,
                                        EFI_HOB_TYPE_GUID_EXTENSION}));
}

TEST(HobWalk, FindGuidHobReturnsFirstAndResumesAfterIt) {
  ListBuffer buf;
  EFI_HOB_GUID_TYPE* first = nullptr;
  EFI_HOB_GUID_TYPE* second = nullptr;
  void* list = Build(buf, [&](host::HobBuilder& b) {
    // Each row takes 24 bytes: two 32-bit fields and a 16-byte GUID.
    EFI_VECTOR_HANDOFF_INFO rows[2] = {{3, EFI_VECTOR_HANDOFF_HOOK_BEFORE, {}}, {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}}};
    first = b.AddGuid(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, rows, sizeof(rows));
    b.AddGuid(kOther, rows, 8);
    second = b.AddGuid(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, rows, sizeof(rows));
  });
  ASSERT_EQ(CheckHandOffList(list, nullptr), EFI_SUCCESS);
  EXPECT_EQ(FindGuidHob(&EFI_VECTOR_HANDOFF_INFO_PPI_GUID, list), first);
  // The search includes the record it is given, so resuming takes NextHob; passing `first` again
  // would return `first`. The kOther record between the two must be skipped on the way.
  EXPECT_EQ(FindGuidHob(&EFI_VECTOR_HANDOFF_INFO_PPI_GUID, NextHob(first)), second);
  EXPECT_EQ(FindGuidHob(&EFI_VECTOR_HANDOFF_INFO_PPI_GUID, NextHob(second)), nullptr);
  // The data size leaves out the record header and the GUID: two rows of 24 bytes make 48.
  EXPECT_EQ(GuidHobDataSize(first), 48u);
}

TEST(HobWalk, ModuleAndCpuRecordsAreFound) {
  ListBuffer buf;
  void* list = Build(buf, [](host::HobBuilder& b) {
    b.AddModuleAllocation(0x900000, 0x1000, EfiBootServicesCode, kOther, 0);  // a later one is not taken
  });
  ASSERT_EQ(CheckHandOffList(list, nullptr), EFI_SUCCESS);
  EFI_HOB_MEMORY_ALLOCATION_MODULE* m = FindModuleAllocationHob(list);
  ASSERT_NE(m, nullptr);
  // 0x100000 is the base of the record Build adds; the later one has 0x900000.
  EXPECT_EQ(m->MemoryAllocationHeader.MemoryBaseAddress, 0x100000u);
  EXPECT_TRUE(CompareGuid(&m->ModuleName, &kModule));
  auto* cpu = reinterpret_cast<EFI_HOB_CPU*>(FindHobOfType(EFI_HOB_TYPE_CPU, list));
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->SizeOfMemorySpace, 36);
  EXPECT_EQ(cpu->SizeOfIoSpace, 16);
}

struct MalformedCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold only letters,
  // digits and underscores, as googletest requires.
  const char* name;
  std::function<void(host::HobBuilder&)> extra;
  // The checker's reason, compared word for word. A length of 4 is also no multiple of 8, yet the
  // expected reason is the one for lengths below 8, so that check has to come first.
  std::string reason;
};

class MalformedList : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedList, IsRefusedWithReason) {
  ListBuffer buf;
  // Poison what follows the list so that a walk that ran on would find garbage.
  std::fill(std::begin(buf.bytes), std::end(buf.bytes), 0xA5);
  void* list = Build(buf, GetParam().extra);
  HobListFault fault;
  EXPECT_EQ(CheckHandOffList(list, &fault), EFI_VOLUME_CORRUPTED);
  ASSERT_NE(fault.Reason, nullptr);
  EXPECT_EQ(std::string(fault.Reason), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedList,
    ::testing::Values(
        MalformedCase{"ZeroLength", [](host::HobBuilder& b) { b.AddRaw(0x0042, 0); },
                      "hand-off record with a length below 8"},
        MalformedCase{"LengthFour", [](host::HobBuilder& b) { b.AddRaw(0x0042, 4); },
                      "hand-off record with a length below 8"},
        MalformedCase{"CrossesBound", [](host::HobBuilder& b) { b.AddRaw(0x0042, 16)->HobLength = 0x2000; },
                      "hand-off record crosses EfiFreeMemoryBottom"},
        MalformedCase{"ShortResource", [](host::HobBuilder& b) { b.AddRaw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 16); },
                      "hand-off record too short for its type"},
        MalformedCase{"ShortGuid", [](host::HobBuilder& b) { b.AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, 16); },
                      "hand-off record too short for its type"},
        // A length of 12 would leave the next record's 64-bit fields misaligned.
        MalformedCase{"LengthNotMultipleOf8", [](host::HobBuilder& b) { b.AddRaw(0x0042, 12); },
                      "hand-off record length is not a multiple of 8"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST(MalformedList, BoundBeforeEndRecordIsRefused) {
  ListBuffer buf;
  host::HobBuilder b(buf.bytes, sizeof(buf.bytes));
  // The PHIT takes 56 bytes and the CPU record 16, so the end record covers offsets 72 to 79. The
  // bound given below is offset 76, in the middle of it.
  b.AddCpu(36, 16);
  // The PHIT claims the list ends before its end record.
  void* list = b.End(reinterpret_cast<UINT64>(buf.bytes) + 56 + 16 + 4);
  HobListFault fault;
  EXPECT_EQ(CheckHandOffList(list, &fault), EFI_VOLUME_CORRUPTED);
  EXPECT_STREQ(fault.Reason, "hand-off list has no end record before EfiFreeMemoryBottom");
}

TEST(MalformedList, FirstRecordMustBeAPhit) {
  ListBuffer buf;
  host::HobBuilder b(buf.bytes, sizeof(buf.bytes));
  void* list = b.End();
  // The type still says PHIT; only the length is wrong, 16 instead of 56. The type alone must not
  // be enough for the checker to go on to the later fields.
  b.Phit()->Header.HobLength = 16;
  HobListFault fault;
  EXPECT_EQ(CheckHandOffList(list, &fault), EFI_VOLUME_CORRUPTED);
  EXPECT_STREQ(fault.Reason, "hand-off list does not start with a PHIT record");
  // A null list has to be reported as corrupted, not dereferenced.
  EXPECT_EQ(CheckHandOffList(nullptr, &fault), EFI_VOLUME_CORRUPTED);
}

// The bounded check over a list held in a heap buffer of exactly `owned`
// bytes, so that any read past the caller's buffer is caught by the sanitizer.
struct BoundedCase {
  const char* name;
  std::function<void(host::HobBuilder&)> extra;
  // A value below the full length cuts the copy short: 72 keeps the PHIT and CPU record of an
  // 80-byte list but drops its end record.
  size_t owned;           // bytes the caller owns from the list's start; 0: the whole list
  UINT64 bound_offset;    // EfiFreeMemoryBottom relative to the list; 0: just past the end record
  const char* reason;     // null: the list is accepted
};

class BoundedList : public ::testing::TestWithParam<BoundedCase> {};

TEST_P(BoundedList, NeverReadsPastTheBuffer) {
  const BoundedCase& c = GetParam();
  ListBuffer staging;
  host::HobBuilder b(staging.bytes, sizeof(staging.bytes));
  c.extra(b);
  void* built = b.End();
  // After End() without an argument the bound lies just past the end record, so the difference is
  // the list's full length: 56 + 16 + 8 = 80 with one CPU record.
  const size_t whole = size_t(b.Phit()->EfiFreeMemoryBottom - reinterpret_cast<UINT64>(built));
  const size_t owned = c.owned != 0 ? c.owned : whole;
  // Rounding up to whole words means a size such as 76 would get 80 bytes, and a read of the last
  // 4 would go unnoticed. The sizes used here, 40, 72 and 80, are multiples of 8 and leave no such
  // slack.
  std::vector<UINT64> heap((owned + 7) / 8);  // 8-byte aligned; only `owned` bytes are handed over
  auto* list = reinterpret_cast<UINT8*>(heap.data());
  std::memcpy(list, staging.bytes, std::min(owned, whole));
  // The bound is an absolute address and still points into `staging` after the copy, so it is set
  // again for the heap copy. With 40 bytes owned the PHIT is incomplete and is left alone, since
  // the full structure does not fit in the buffer.
  if (owned >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list)->EfiFreeMemoryBottom =
        reinterpret_cast<UINT64>(list) + (c.bound_offset != 0 ? c.bound_offset : whole);
  }
  HobListFault fault;
  // The second argument is the end address of the caller's memory, not a length. The list's own
  // bound may equal it but not exceed it: with 80 bytes owned, 80 passes and 81 is refused.
  const EFI_STATUS status = CheckHandOffList(list, reinterpret_cast<UINTN>(list) + owned, &fault);
  if (c.reason == nullptr) {
    EXPECT_EQ(status, EFI_SUCCESS) << (fault.Reason ? fault.Reason : "");
  } else {
    EXPECT_EQ(status, EFI_VOLUME_CORRUPTED);
    EXPECT_STREQ(fault.Reason, c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedList,
    ::testing::Values(
        // PHIT and a CPU record, no end record in the buffer, and a bound far
        // beyond it: without the limit the walk would read past the 72 bytes.
        BoundedCase{"BoundFarBeyondBuffer", [](host::HobBuilder& b) { b.AddCpu(36, 16); }, 72, 0x10000,
                    "PHIT EfiFreeMemoryBottom lies beyond the hand-off list's buffer"},
        BoundedCase{"BoundOneBytePastBuffer", [](host::HobBuilder& b) { b.AddCpu(36, 16); }, 0, 80 + 1,
                    "PHIT EfiFreeMemoryBottom lies beyond the hand-off list's buffer"},
        BoundedCase{"BoundAtBufferEnd", [](host::HobBuilder& b) { b.AddCpu(36, 16); }, 0, 0, nullptr},
        BoundedCase{"BufferShorterThanPhit", [](host::HobBuilder&) {}, 40, 0,
                    "hand-off list buffer is too short for a PHIT record"},
        BoundedCase{"LimitKeepsTheEndRecordOut", [](host::HobBuilder& b) { b.AddCpu(36, 16); }, 0, 72,
                    "hand-off list has no end record before EfiFreeMemoryBottom"}),
    [](const ::testing::TestParamInfo<BoundedCase>& info) { return std::string(info.param.name); });

TEST(MalformedList, MisalignedListIsRefusedBeforeItsPhitIsRead) {
  ListBuffer buf;
  // Building 8 bytes in keeps the original aligned and leaves room to move it down to offset 1.
  // The 64 bytes moved are the PHIT (56) and the end record (8); source and destination overlap,
  // hence memmove.
  host::HobBuilder b(buf.bytes + 8, sizeof(buf.bytes) - 8);
  b.End();
  HobListFault fault;
  // The same bytes one byte further on: every 64-bit field would be misaligned.
  std::memmove(buf.bytes + 1, buf.bytes + 8, 64);
  EXPECT_EQ(CheckHandOffList(buf.bytes + 1, &fault), EFI_VOLUME_CORRUPTED);
  EXPECT_STREQ(fault.Reason, "hand-off list is not 8-byte aligned");
}

}  // namespace
