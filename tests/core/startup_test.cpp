// What the bring-up publishes: the decompress protocol, the vector hand-off
// table and the debugger's pointer page.
#include <cstring>

#include "common/hand_off_list.h"
#include "core_env.h"
#include "fv/decompress.h"
#include "handle/handle.h"
#include "memory/memory.h"

namespace {

using core_test::RunUntilHalt;

VOID* FindTable(const EFI_GUID& guid) {
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    if (CompareGuid(&SystemTable->ConfigurationTable[i].VendorGuid, &guid)) {
      return SystemTable->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

void BringUp(host::Machine& m) {
  void* list = m.Finish();
  ASSERT_EQ(RunUntilHalt([&] { CoreStartBringUp(list); }), "");
}

TEST(StartUp, DecompressProtocolIsInstalled) {
  host::Machine m;
  BringUp(m);
  VOID* found = nullptr;
  ASSERT_EQ(LocateProtocol(const_cast<EFI_GUID*>(&EFI_DECOMPRESS_PROTOCOL_GUID), nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &DecompressInstance);
}

TEST(StartUp, NoVectorRecordPublishesNoVectorTable) {
  host::Machine m;
  BringUp(m);
  EXPECT_EQ(FindTable(EFI_VECTOR_HANDOFF_TABLE_GUID), nullptr);
}

struct VectorCase {
  const char* Name;
  std::vector<EFI_VECTOR_HANDOFF_INFO> Rows;
  size_t Published;  // rows in the published copy; 0 for none
};

class VectorTable : public ::testing::TestWithParam<VectorCase> {};

TEST_P(VectorTable, PublishesTheRowsUpToTheEndRow) {
  host::Machine m;
  const auto& rows = GetParam().Rows;
  m.Hobs().AddGuid(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, rows.data(), rows.size() * sizeof(EFI_VECTOR_HANDOFF_INFO));
  BringUp(m);
  auto* table = static_cast<EFI_VECTOR_HANDOFF_INFO*>(FindTable(EFI_VECTOR_HANDOFF_TABLE_GUID));
  if (GetParam().Published == 0) {
    EXPECT_EQ(table, nullptr);
    return;
  }
  ASSERT_NE(table, nullptr);
  // A pool copy, not the record inside the list.
  EXPECT_NE(static_cast<VOID*>(table), static_cast<const VOID*>(rows.data()));
  EXPECT_EQ(std::memcmp(table, rows.data(), GetParam().Published * sizeof(EFI_VECTOR_HANDOFF_INFO)), 0);
  EXPECT_EQ(table[GetParam().Published - 1].Attribute, EFI_VECTOR_HANDOFF_LAST_ENTRY);
}

const EFI_GUID kOwner = MakeGuid("01020304-0506-0708-090A-0B0C0D0E0F10");

INSTANTIATE_TEST_SUITE_P(
    Core, VectorTable,
    ::testing::Values(
        VectorCase{"EndRowOnly", {{0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}}}, 1},
        VectorCase{"TwoRowsAndEnd", {{3, 1, kOwner}, {14, 2, kOwner}, {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}}}, 3},
        VectorCase{"RowsAfterTheEndAreNotCopied",
                   {{3, 1, kOwner}, {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}}, {5, 1, kOwner}},
                   2},
        VectorCase{"NoEndRowInsideTheRecord", {{3, 1, kOwner}, {4, 0, kOwner}}, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(StartUp, PointerPageKeepsOnePageOnA4MiBBoundary) {
  host::MachineOptions o;
  o.arena_size = 64ull << 20;
  host::Machine m(o);
  BringUp(m);
  ASSERT_NE(SystemTablePointer, nullptr);
  const UINT64 page = reinterpret_cast<UINT64>(SystemTablePointer);
  EXPECT_EQ(page % 0x400000, 0u);
  // The pages around it went back: a 4 MiB allocation ending just below the
  // page and one starting just above it are both possible again.
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 version = 0;
  (void)GetMemoryMap(&size, nullptr, &key, &dsize, &version);
  std::vector<UINT8> map(size + 8 * dsize);
  size = map.size();
  ASSERT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &dsize, &version),
            EFI_SUCCESS);
  UINT64 owning_pages = 0;
  for (UINTN off = 0; off < size; off += dsize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + off);
    if (page >= d->PhysicalStart && page < d->PhysicalStart + d->NumberOfPages * 4096) {
      EXPECT_EQ(d->Type, EfiBootServicesData);
      owning_pages = d->NumberOfPages;
    }
  }
  // Had the 1024 spare pages stayed allocated, the page would sit in a
  // boot-services-data range of at least 1025 pages.
  EXPECT_GT(owning_pages, 0u);
  EXPECT_LT(owning_pages, 1025u);
}

}  // namespace
