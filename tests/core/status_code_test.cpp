// Status codes: the protocol lookup and its cache, refused types, the
// extended data block and reports after the exit from boot services.
#include <cstring>

#include "core_env.h"
#include "event/tpl.h"
#include "handle/handle.h"
#include "memory/memory.h"

namespace {

using core_test::BootedCore;
using core_test::InstallThroughTable;
using core_test::StatusCodeSink;

// Counts the lookups made through the boot services table.
UINT32 g_lookups = 0;
// Forwards to the real service, so the tests see normal results. Only calls that go through the
// boot services table are counted, not direct calls to LocateProtocol.
EFI_STATUS EFIAPI CountingLocate(EFI_GUID* guid, VOID* registration, VOID** interface) {
  ++g_lookups;
  return LocateProtocol(guid, registration, interface);
}
// Tells whether a report took its data block from the pool or built it without an allocation.
UINT32 g_pool_allocations = 0;
EFI_STATUS EFIAPI CountingAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  ++g_pool_allocations;
  return AllocatePool(type, size, buffer);
}

// Puts counting wrappers into two boot services slots. The base SetUp has to run first because it
// builds the table, and the counters are zeroed last because they keep their values from one test
// to the next.
class StatusCodes : public BootedCore {
 protected:
  void SetUp() override {
    BootedCore::SetUp();
    BootServices->LocateProtocol = CountingLocate;
    BootServices->AllocatePool = CountingAllocatePool;
    g_lookups = 0;
    g_pool_allocations = 0;
  }
};

// A failed search is not cached, so the second report searches again and finds the sink. The third
// uses the cache, which makes 1 + 1 + 0 = 2 lookups.
TEST_F(StatusCodes, DroppedBeforeTheProtocolThenDeliveredAndCached) {
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x1234, 0, &CoreFileGuid, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(g_lookups, 1u);
  EXPECT_EQ(StatusCodeProtocolCache, nullptr);

  StatusCodeSink sink;
  InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink.Protocol);
  // Instance 9 is passed in so that the 0 seen by the sink cannot be mistaken for the caller's own
  // value.
  EXPECT_EQ(ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x5678, 9, &CoreFileGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ReportStatus(EFI_DEBUG_CODE, 0x9ABC, 0, &CoreFileGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(g_lookups, 2u);  // found once, never searched again
  EXPECT_EQ(StatusCodeProtocolCache, &sink.Protocol);
  ASSERT_EQ(sink.Codes.size(), 2u);
  EXPECT_EQ(sink.Codes[0].Type, EFI_ERROR_CODE | EFI_ERROR_MAJOR);
  EXPECT_EQ(sink.Codes[0].Value, 0x5678u);
  EXPECT_EQ(sink.Codes[0].Instance, 0u);  // the instance passed on is always 0
  EXPECT_EQ(sink.Codes[1].Value, 0x9ABCu);
}

// The low byte of the type decides and the severity bits above it do not matter: 0x40000002 has
// low byte 2 and is accepted, while 0x80000004 and 0x40000104 have low byte 4 and are refused.
TEST_F(StatusCodes, OnlyProgressErrorAndDebugTypesAreAccepted) {
  StatusCodeSink sink;
  InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink.Protocol);
  const struct {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS Expected;
  } cases[] = {
      {0x00000000, EFI_UNSUPPORTED}, {0x00000001, EFI_SUCCESS},     {0x00000002, EFI_SUCCESS},
      {0x00000003, EFI_SUCCESS},     {0x00000004, EFI_UNSUPPORTED}, {0x80000004, EFI_UNSUPPORTED},
      {0x40000104, EFI_UNSUPPORTED}, {0x40000002, EFI_SUCCESS},     {0x000000FF, EFI_UNSUPPORTED},
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(ReportStatus(c.Type, 1, 0, &CoreFileGuid, nullptr), c.Expected) << std::hex << c.Type;
    if (c.Expected == EFI_SUCCESS) ++delivered;
  }
  // Refused types must not reach the protocol at all. Four of the nine cases are delivered.
  EXPECT_EQ(sink.Codes.size(), delivered);
}

struct LevelCase {
  const char* Name;
  EFI_TPL Level;
  // Whether the data block is expected to come from the pool at this level. At TPL_HIGH_LEVEL pool
  // services may not be called, so the report has to do without them.
  bool UsesPool;
};

class ProgressWithHandle : public StatusCodes, public ::testing::WithParamInterface<LevelCase> {};

// The block is a 20-byte header followed by the 8-byte handle, 28 bytes in all. Its content must
// be the same whether or not the pool was used.
TEST_P(ProgressWithHandle, CarriesA28ByteBlockWithTheHandle) {
  StatusCodeSink sink;
  InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink.Protocol);
  // Reset after the installation so that allocations made by it are not counted against the
  // report.
  g_pool_allocations = 0;
  // Not a real handle. Its eight bytes all differ, so a truncated or shifted copy would show.
  EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(0x1122334455667788ull);
  const EFI_TPL old = RaiseTPL(GetParam().Level);
  const EFI_STATUS status = ReportProgressWithHandle(EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN, handle);
  // The level is restored before any check, so a failing ASSERT cannot leave it raised.
  RestoreTPL(old);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(g_pool_allocations, GetParam().UsesPool ? 1u : 0u);

  ASSERT_EQ(sink.Codes.size(), 1u);
  const core_test::ReportedCode& code = sink.Codes[0];
  EXPECT_EQ(code.Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(code.Value, 0x03040002u);
  EXPECT_TRUE(CompareGuid(&code.CallerId, &CoreFileGuid));
  // Has to hold before the copy below, which reads a whole block from this vector.
  ASSERT_EQ(code.Data.size(), 28u);
  StatusCodeHandleData block;
  std::memcpy(&block, code.Data.data(), sizeof(block));
  EXPECT_EQ(block.Header.HeaderSize, 20u);
  EXPECT_EQ(block.Header.Size, 8u);
  EXPECT_TRUE(CompareGuid(&block.Header.Type, &EFI_STATUS_CODE_SPECIFIC_DATA_GUID));
  EFI_HANDLE carried;
  // The handle starts at offset 20, which is not a multiple of 8, so it is copied out rather than
  // read through a cast pointer.
  std::memcpy(&carried, block.Data, sizeof(carried));
  EXPECT_EQ(carried, handle);
}

INSTANTIATE_TEST_SUITE_P(Core, ProgressWithHandle,
                         ::testing::Values(LevelCase{"Application", TPL_APPLICATION, true},
                                           LevelCase{"Notify", TPL_NOTIFY, true},
                                           LevelCase{"HighLevel", TPL_HIGH_LEVEL, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// This form replaces both defaults seen in the previous test, the caller id and the data type
// GUID. A null handle is not refused but carried as eight zero bytes.
TEST_F(StatusCodes, ProgressWithHandleTakesTheCallersGuids) {
  StatusCodeSink sink;
  InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink.Protocol);
  const EFI_GUID caller = DXE_SERVICES_TABLE_GUID;
  const EFI_GUID data_guid = MakeGuid("11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(ReportProgressWithHandle(0x42, &caller, &data_guid, nullptr), EFI_SUCCESS);
  ASSERT_EQ(sink.Codes.size(), 1u);
  EXPECT_TRUE(CompareGuid(&sink.Codes[0].CallerId, &caller));
  StatusCodeHandleData block;
  std::memcpy(&block, sink.Codes[0].Data.data(), sizeof(block));
  EXPECT_TRUE(CompareGuid(&block.Header.Type, &data_guid));
  const UINT8 zeros[8] = {};
  EXPECT_EQ(std::memcmp(block.Data, zeros, 8), 0);
}

// AllocatePool is still present here. A missing FreePool alone is enough for the report to be
// refused, and nothing reaches the sink.
TEST_F(StatusCodes, ProgressWithHandleNeedsThePoolServices) {
  StatusCodeSink sink;
  InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink.Protocol);
  BootServices->FreePool = nullptr;
  EXPECT_EQ(ReportProgressWithHandle(0x42, nullptr), EFI_UNSUPPORTED);
  EXPECT_TRUE(sink.Codes.empty());
}

// No protocol was found before the exit, so the cache is empty and both kinds of report are
// refused.
TEST_F(StatusCodes, AfterExitANeverMadeLookupFails) {
  ASSERT_EQ(BootServices->ExitBootServices(nullptr, core_test::CurrentMapKey()), EFI_SUCCESS);
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 1, 0, &CoreFileGuid, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportProgressWithHandle(1, nullptr), EFI_UNSUPPORTED);
}

TEST_F(StatusCodes, AfterExitACachedProtocolStillReceives) {
  StatusCodeSink sink;
  InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink.Protocol);
  // This report fills the cache. Without it the later one would need a lookup after the exit,
  // which the previous test shows is refused.
  ASSERT_EQ(ReportStatus(EFI_PROGRESS_CODE, 1, 0, &CoreFileGuid, nullptr), EFI_SUCCESS);
  ASSERT_EQ(BootServices->ExitBootServices(nullptr, core_test::CurrentMapKey()), EFI_SUCCESS);
  EXPECT_EQ(ReportStatus(EFI_ERROR_CODE, 2, 0, &CoreFileGuid, nullptr), EFI_SUCCESS);
  // The exit's own progress code came through as well, before the last one.
  ASSERT_GE(sink.Codes.size(), 3u);
  EXPECT_EQ(sink.Count(EFI_PROGRESS_CODE, 0x03101019), 1u);
  EXPECT_EQ(sink.Codes.back().Value, 2u);
}

}  // namespace
