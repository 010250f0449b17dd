// The table itself: published at ready-to-boot with the runtime descriptors
// of the split map, republished after runtime allocations, left alone after
// ExitBootServices, withdrawn when the feature is switched off.
#include "attributes_env.h"

#include <functional>

namespace attributes_test {
namespace {

// Compared by address alone; the tests never read through it. All ones also differs from nullptr,
// which stands for no table installed.
VOID* const kPlaceholder = reinterpret_cast<VOID*>(~uintptr_t{0});

using AttributesTable = AttributesTest;

// The runtime descriptors of the split map with the attributes the table keeps.
std::vector<Piece> ExpectedEntries() {
  // The map is read afresh on every call, so call this after the change under test. Entries keep
  // map order, and comparing them with the table's entries therefore checks order as well as
  // content.
  std::vector<Piece> entries;
  for (Piece p : TableMemoryMap()) {
    if (p.Type != EfiRuntimeServicesCode && p.Type != EfiRuntimeServicesData) continue;
    // Cacheability and other bits are dropped: a descriptor with EFI_MEMORY_WB, EFI_MEMORY_RUNTIME
    // and EFI_MEMORY_XP is expected in the table with the last two alone.
    p.Attribute &= EFI_MEMORY_RUNTIME | EFI_MEMORY_RO | EFI_MEMORY_XP;
    entries.push_back(p);
  }
  return entries;
}

TEST_F(AttributesTable, ReadyToBootPublishesTheRuntimeDescriptorsOfTheSplitMap) {
  const uint64_t base = BaseOf(Load(LAYOUT_THREE));
  EXPECT_EQ(InstalledTable(), nullptr);
  SignalReadyToBoot();
  const auto* table = static_cast<const EFI_MEMORY_ATTRIBUTES_TABLE*>(InstalledTable());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table, PublishedAttributesTable);
  EXPECT_TRUE(MemoryAttributesTableLive);
  EXPECT_EQ(table->Version, 1u);
  // A descriptor structure takes 40 bytes, so a reader must step through the entries by
  // DescriptorSize and not by sizeof.
  EXPECT_EQ(table->DescriptorSize, 48u);
  EXPECT_EQ(table->Reserved, 0u);
  const std::vector<Piece> entries = TableEntries();
  EXPECT_EQ(entries, ExpectedEntries());
  // The image of 0x6000 bytes is six pages: one of headers, three of code from 0x1000 and two of
  // data from 0x4000. Headers and data may not be executed, code may not be written.
  EXPECT_EQ(PiecesWithin(entries, base, 0x6000),
            (std::vector<Piece>{{EfiRuntimeServicesCode, base, 1, kRuntimeXp},
                                {EfiRuntimeServicesCode, base + 0x1000, 3, kRuntimeRo},
                                {EfiRuntimeServicesCode, base + 0x4000, 2, kRuntimeXp}}));
  // The table is boot-services data: the operating system copies what it needs.
  EXPECT_EQ(PieceAt(PlainMemoryMap(), reinterpret_cast<uint64_t>(table)).Type, EfiBootServicesData);
}

TEST_F(AttributesTable, TheFirstPublicationInstallsAPlaceholderBeforeTheTable) {
  Load(LAYOUT_THREE);
  // Must exist before the signal, or the placeholder would go unrecorded.
  TableInstallLog log;
  SignalReadyToBoot();
  ASSERT_EQ(log.Seen.size(), 2u);
  EXPECT_EQ(log.Seen[0], kPlaceholder);
  EXPECT_EQ(log.Seen[1], PublishedAttributesTable);
  // A second ready-to-boot replaces the table without a placeholder.
  SignalReadyToBoot();
  ASSERT_EQ(log.Seen.size(), 3u);
  EXPECT_EQ(log.Seen[2], PublishedAttributesTable);
  // A new address shows that a fresh table was installed, not the old one rewritten in place.
  EXPECT_NE(log.Seen[2], log.Seen[1]);
}

// One allocation and its release. Pool chooses between the pool and page services, Republishes
// says whether each of the two steps must install a table again, and Name becomes the test's
// suffix.
struct Change {
  const char* Name;
  EFI_MEMORY_TYPE Type;
  bool Pool;
  bool Republishes;
};

class ChangeTest : public AttributesTable, public ::testing::WithParamInterface<Change> {};

TEST_P(ChangeTest, RuntimeChangesRepublishOnlyOnceLive) {
  const Change& c = GetParam();
  Load(LAYOUT_THREE);
  auto allocate = [&]() -> uint64_t {
    if (c.Pool) {
      VOID* block = nullptr;
      // 5000 bytes is more than one 4096-byte page, so the block cannot fit in what is left of a
      // single page.
      EXPECT_EQ(BootServices->AllocatePool(c.Type, 5000, &block), EFI_SUCCESS);
      return reinterpret_cast<uint64_t>(block);
    }
    EFI_PHYSICAL_ADDRESS pages = 0;
    EXPECT_EQ(BootServices->AllocatePages(AllocateAnyPages, c.Type, 3, &pages), EFI_SUCCESS);
    return pages;
  };
  auto release = [&](uint64_t at) {
    if (c.Pool) {
      EXPECT_EQ(BootServices->FreePool(reinterpret_cast<VOID*>(at)), EFI_SUCCESS);
    } else {
      EXPECT_EQ(BootServices->FreePages(at, 3), EFI_SUCCESS);
    }
  };

  // Before ready-to-boot nothing is published.
  release(allocate());
  EXPECT_EQ(InstalledTable(), nullptr);

  SignalReadyToBoot();
  VOID* const first = InstalledTable();
  ASSERT_NE(first, nullptr);
  // Created after the first publication, so its placeholder and table are not in the counts below.
  TableInstallLog log;
  const uint64_t at = allocate();
  // A republication installs the table directly, with no placeholder, hence one entry and not two.
  EXPECT_EQ(log.Seen.size(), c.Republishes ? 1u : 0u);
  // Holds for the other types too: their allocation leaves the runtime descriptors as they were,
  // so the table already installed still matches.
  EXPECT_EQ(TableEntries(), ExpectedEntries());
  if (c.Republishes) {
    EXPECT_EQ(PieceAt(TableEntries(), at).Type, c.Type);
    EXPECT_EQ(log.Seen[0], PublishedAttributesTable);
  }
  release(at);
  EXPECT_EQ(log.Seen.size(), c.Republishes ? 2u : 0u);
  EXPECT_EQ(TableEntries(), ExpectedEntries());
}

// EfiACPIMemoryNVS is the case that is neither boot-services nor runtime-services memory. The
// table lists just the two runtime types, so it must not republish.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeTest,
    ::testing::Values(Change{"runtime_code_pages", EfiRuntimeServicesCode, false, true},
                      Change{"runtime_data_pages", EfiRuntimeServicesData, false, true},
                      Change{"runtime_code_pool", EfiRuntimeServicesCode, true, true},
                      Change{"runtime_data_pool", EfiRuntimeServicesData, true, true},
                      Change{"boot_data_pages", EfiBootServicesData, false, false},
                      Change{"acpi_nvs_pool", EfiACPIMemoryNVS, true, false}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.Name); });

TEST_F(AttributesTable, RepublicationsFreeTheTablesTheyReplace) {
  Load(LAYOUT_THREE);
  SignalReadyToBoot();
  // Each round republishes twice, once for the allocation and once for the release. A failed
  // ASSERT inside the lambda ends that round, not the whole test.
  auto round = [] {
    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(BootServices->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &pages), EFI_SUCCESS);
    ASSERT_EQ(BootServices->FreePages(pages, 1), EFI_SUCCESS);
  };
  // One round before measuring lets the pool reach its steady state, so that its first growth is
  // not counted as a leak.
  round();
  const UINT64 used = BuiltInPoolRecords[EfiBootServicesData].Used;
  const std::vector<Piece> map = PlainMemoryMap();
  // 200 rounds make 400 republications; even one small block kept by each would show in Used, and
  // pages kept would show in the map.
  for (int i = 0; i < 200; ++i) round();
  EXPECT_EQ(BuiltInPoolRecords[EfiBootServicesData].Used, used);
  EXPECT_EQ(PlainMemoryMap(), map);
}

TEST_F(AttributesTable, AfterExitBootServicesTheLastTableStays) {
  Load(LAYOUT_THREE);
  SignalReadyToBoot();
  VOID* const table = InstalledTable();
  ASSERT_NE(table, nullptr);
  // Copied before the exit, so that a table rewritten at the same address would be noticed as
  // well.
  const std::vector<Piece> entries = TableEntries();
  // The key has to be that of the current map; any allocation between reading it and this call
  // would make it stale.
  ASSERT_EQ(BootServices->ExitBootServices(OwnImageHandle, core_test::CurrentMapKey()), EFI_SUCCESS);
  // Runtime memory still changes through the core's own services.
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 4, &pages), EFI_SUCCESS);
  VOID* block = nullptr;
  ASSERT_EQ(AllocatePool(EfiRuntimeServicesCode, 64, &block), EFI_SUCCESS);
  EXPECT_EQ(InstalledTable(), table);
  EXPECT_EQ(PublishedAttributesTable, table);
  // Compared with the saved entries and not with ExpectedEntries(), because the map has moved on
  // and the table must not follow it.
  EXPECT_EQ(TableEntries(), entries);
}

// A driver that reacts to the table with a runtime allocation of its own.
struct AllocatingWatcher {
  EFI_EVENT Event = nullptr;
  uint32_t Calls = 0;
  uint32_t Allocations = 0;
  uint32_t MaxAllocations;
  std::vector<EFI_PHYSICAL_ADDRESS> Pages;
  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
    auto* self = static_cast<AllocatingWatcher*>(context);
    ++self->Calls;
    // Calls counts the placeholder too, but no allocation is spent on it. With a limit of 1, the
    // first call returns here, the second allocates at the real table, and later ones return at
    // the limit.
    if (InstalledTable() == kPlaceholder || self->Allocations == self->MaxAllocations) return;
    EFI_PHYSICAL_ADDRESS page = 0;
    if (AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &page) == EFI_SUCCESS) self->Pages.push_back(page);
    // Counts attempts, failed ones included, so the limit is reached even when memory runs out.
    ++self->Allocations;
  }
  // The object itself is the notification context, so it must stay at the same address while the
  // event can be signalled. Installing a configuration table signals the event group named by its
  // GUID, which is what calls Notify.
  explicit AllocatingWatcher(uint32_t max_allocations) : MaxAllocations(max_allocations) {
    EXPECT_EQ(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this,
                                          &EFI_MEMORY_ATTRIBUTES_TABLE_GUID, &Event),
              EFI_SUCCESS);
  }
};

TEST_F(AttributesTable, RuntimeMemoryTakenWhileTheTableIsInstalledIsInTheTable) {
  Load(LAYOUT_THREE);
  AllocatingWatcher watcher(1);
  SignalReadyToBoot();
  // One page proves that the watcher ran at a real table, since it skips the placeholder.
  ASSERT_EQ(watcher.Pages.size(), 1u);
  // The page was taken after the installed table had been built, so it can be listed only if the
  // publisher built another one.
  EXPECT_EQ(PieceAt(TableEntries(), watcher.Pages[0]).Type, EfiRuntimeServicesData);
  EXPECT_EQ(TableEntries(), ExpectedEntries());
}

TEST_F(AttributesTable, AWatcherThatAllocatesOnEveryInstallationDoesNotKeepThePublisherGoing) {
  Load(LAYOUT_THREE);
  // A limit of 0xFFFFFFFF is never reached here, so every real table is outdated by the watcher as
  // soon as it is installed.
  AllocatingWatcher watcher(~uint32_t{0});
  SignalReadyToBoot();
  EXPECT_GT(watcher.Calls, 1u);
  // The bound shows that the publisher gives up. The table may then lag behind the map, which is
  // why its entries are not compared at this point.
  EXPECT_LT(watcher.Calls, 16u);
  EXPECT_EQ(InstalledTable(), PublishedAttributesTable);
  // The next change outside a publication brings the table up to date.
  watcher.MaxAllocations = watcher.Allocations;
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(BootServices->AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 1, &page), EFI_SUCCESS);
  EXPECT_EQ(TableEntries(), ExpectedEntries());
}

// A runtime driver loaded once the table is live: its pages and its runtime
// entry are taken before its layout record exists, so the table must be
// brought up to date when the record arrives, and when it goes.
TEST_F(AttributesTable, ARuntimeDriverLoadedAfterReadyToBootIsSplitInTheTable) {
  // The signal comes first here, unlike in the other tests, so the image arrives with a table
  // already installed.
  SignalReadyToBoot();
  ASSERT_NE(InstalledTable(), nullptr);
  const EFI_HANDLE image = Load(LAYOUT_THREE);
  const uint64_t base = BaseOf(image);
  EXPECT_EQ(PiecesWithin(TableEntries(), base, 0x6000),
            (std::vector<Piece>{{EfiRuntimeServicesCode, base, 1, kRuntimeXp},
                                {EfiRuntimeServicesCode, base + 0x1000, 3, kRuntimeRo},
                                {EfiRuntimeServicesCode, base + 0x4000, 2, kRuntimeXp}}));
  EXPECT_EQ(TableEntries(), ExpectedEntries());
  ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  // The base is still good as a plain number after the unload; its pages are free and no runtime
  // entry may cover them.
  EXPECT_EQ(PiecesWithin(TableEntries(), base, 0x6000), std::vector<Piece>{});
  EXPECT_EQ(TableEntries(), ExpectedEntries());
}

TEST_F(AttributesTable, SwitchingOffAfterPublicationWithdrawsTheTable) {
  Load(LAYOUT_THREE);
  SignalReadyToBoot();
  ASSERT_NE(InstalledTable(), nullptr);
  Load(LAYOUT_ALIGN200);
  EXPECT_FALSE(AttributesTableEnabled);
  EXPECT_EQ(InstalledTable(), nullptr);
  EXPECT_EQ(PublishedAttributesTable, nullptr);
  EFI_PHYSICAL_ADDRESS page = 0;
  // A runtime allocation and a second ready-to-boot are the two events that publish; neither may
  // bring the table back.
  ASSERT_EQ(BootServices->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &page), EFI_SUCCESS);
  SignalReadyToBoot();
  EXPECT_EQ(InstalledTable(), nullptr);
}

// A notification of the table's own group that loads a runtime driver the
// table cannot describe: the feature goes off in the middle of a
// publication, which then leaves no table behind.
struct SwitchOffWhileInstalled {
  EFI_EVENT Event = nullptr;
  // Set this and SwitchAt before the next installation: the constructor already registers the
  // event, and calling an empty function throws.
  std::function<void()> Load;
  int Calls = 0;
  int SwitchAt = 0;
  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
    auto* self = static_cast<SwitchOffWhileInstalled*>(context);
    // The count goes up before Load runs, so notifications nested inside the load see a later
    // number and Load runs at most once.
    if (self->Calls++ == self->SwitchAt) self->Load();
  }
  SwitchOffWhileInstalled() {
    EXPECT_EQ(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this,
                                          &EFI_MEMORY_ATTRIBUTES_TABLE_GUID, &Event),
              EFI_SUCCESS);
  }
};

class SwitchOffTest : public AttributesTable, public ::testing::WithParamInterface<int> {};

// 0: at the placeholder of the first publication; 1: at its table; 2: at the
// table of a republication.
TEST_P(SwitchOffTest, SwitchingOffDuringAPublicationLeavesNoTable) {
  Load(LAYOUT_THREE);
  SwitchOffWhileInstalled watcher;
  watcher.SwitchAt = GetParam();
  watcher.Load = [this] { Load(LAYOUT_ALIGN200); };
  SignalReadyToBoot();
  // The signal yields notifications 0 and 1, the placeholder and the first table. Number 2 needs a
  // runtime change, and until then the table must still be there.
  if (GetParam() == 2) {
    EXPECT_NE(InstalledTable(), nullptr);
    EFI_PHYSICAL_ADDRESS page = 0;
    ASSERT_EQ(BootServices->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &page), EFI_SUCCESS);
  }
  EXPECT_FALSE(AttributesTableEnabled);
  EXPECT_EQ(InstalledTable(), nullptr);
  EXPECT_EQ(PublishedAttributesTable, nullptr);
}

std::string MomentName(const ::testing::TestParamInfo<int>& info) {
  // Indexed by the test parameter, so a new value in the suite needs a name here.
  static const char* const kNames[] = {"AtThePlaceholder", "AtTheFirstTable", "AtARepublication"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Moments, SwitchOffTest, ::testing::Values(0, 1, 2), MomentName);

TEST_F(AttributesTable, AFirstPublicationWithoutMemoryLeavesNoPlaceholderBehind) {
  Load(LAYOUT_THREE);
  TableInstallLog log;
  // Every page and every pool block taken: the split map cannot be read.
  std::vector<VOID*> blocks;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> pages;
  // Takes the largest runs first, from 2^20 pages (4 GiB), and halves down to single pages. Each
  // size repeats until it fails, so after n = 1 no free page is left.
  for (UINTN n = UINTN(1) << 20; n != 0; n /= 2) {
    EFI_PHYSICAL_ADDRESS base = 0;
    while (AllocatePages(AllocateAnyPages, EfiBootServicesData, n, &base) == EFI_SUCCESS) pages.push_back({base, n});
  }
  // Comes after the pages are gone, when the pool cannot grow: the loop uses up the room in pages
  // the pool already owns.
  for (VOID* block; (block = AllocateBootPool(8)) != nullptr;) blocks.push_back(block);
  SignalReadyToBoot();
  EXPECT_EQ(InstalledTable(), nullptr);
  EXPECT_EQ(PublishedAttributesTable, nullptr);
  ASSERT_EQ(log.Seen.size(), 2u);
  EXPECT_EQ(log.Seen[0], kPlaceholder);
  // The null entry is the placeholder being withdrawn.
  EXPECT_EQ(log.Seen[1], nullptr);

  // With memory back, the next runtime change publishes.
  for (VOID* block : blocks) ASSERT_EQ(FreePool(block), EFI_SUCCESS);
  for (const auto& [base, n] : pages) ASSERT_EQ(FreePages(base, n), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS page = 0;
  // There is no second ready-to-boot: the runtime change alone has to complete the publication
  // that failed.
  ASSERT_EQ(BootServices->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &page), EFI_SUCCESS);
  ASSERT_NE(InstalledTable(), nullptr);
  EXPECT_NE(InstalledTable(), kPlaceholder);
  EXPECT_EQ(TableEntries(), ExpectedEntries());
}

}  // namespace
}  // namespace attributes_test
