// The bare back-ends' arithmetic and table edits on the host: the 8254's
// divisors and counts, the CMOS clock's formats, page attributes in
// four-level page tables built like the stage's, the lookup in QEMU's
// configuration-device directory, PCI I/O BAR sizes and the layout of
// legacy virtio queues.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/bare/cmos_time.h"
#include "drivers/bare/fw_cfg.h"
#include "drivers/bare/page_table_edit.h"
#include "drivers/bare/pci.h"
#include "drivers/bare/virtio_blk.h"
#include "drivers/bare/pit.h"
#include "efi/memory.h"

namespace {

TEST(BarePit, DivisorsRoundToTheNearestCountWithinWhatTheChannelHolds) {
  struct Case {
    UINT64 period;
    UINT32 divisor;
  };
  for (const Case c : {Case{100000, 11932}, Case{10000, 1193}, Case{1, 1}, Case{0, 1}, Case{549245, 65535},
                       Case{549255, 65536}, Case{10000000, 65536}, Case{~UINT64(0), 65536}}) {
    EXPECT_EQ(PitDivisorFor(c.period), c.divisor) << c.period;
  }
  // The period reported is the one the divisor really gives.
  EXPECT_EQ(PitPeriodOf(11932), 100002u);  // 100001.5 rounded
  EXPECT_EQ(PitPeriodOf(65536), 549254u);
}

TEST(BarePit, WaitsAreRoundedUpAndCountsWrapAtTheCounterSize) {
  EXPECT_EQ(PitCountsFor(0), 0u);
  EXPECT_EQ(PitCountsFor(1), 1u);           // 0.119 counts: a whole one, never less
  EXPECT_EQ(PitCountsFor(100), 12u);        // 10 us = 11.93 counts
  EXPECT_EQ(PitCountsFor(1000000), 119319u);  // 100 ms = 119318.2 counts
  EXPECT_EQ(PitCountsBetween(100, 40), 60u);
  EXPECT_EQ(PitCountsBetween(10, 65530), 16u);  // the counter reloaded in between
  EXPECT_EQ(PitCountsBetween(7, 7), 0u);
}

TEST(BareCmos, ReadsEveryFormatOfTheClock) {
  struct Case {
    const char* name;
    CmosTime cmos;
    UINT16 year;
    UINT8 hour;
  };
  const Case cases[] = {
      {"BCD 24-hour", {0x59, 0x30, 0x23, 0x29, 0x02, 0x24, 0x20, kCmosStatusB24Hour}, 2024, 23},
      {"binary 24-hour", {59, 30, 23, 29, 2, 24, 20, kCmosStatusB24Hour | kCmosStatusBBinary}, 2024, 23},
      {"BCD 12-hour, 12 PM", {0x59, 0x30, 0x92, 0x29, 0x02, 0x24, 0x20, 0}, 2024, 12},
      {"BCD 12-hour, 12 AM", {0x59, 0x30, 0x12, 0x29, 0x02, 0x24, 0x20, 0}, 2024, 0},
      {"binary 12-hour, 11 PM", {59, 30, 0x80 | 11, 29, 2, 24, 20, kCmosStatusBBinary}, 2024, 23},
      {"no century register", {0x59, 0x30, 0x23, 0x29, 0x02, 0x24, 0x00, kCmosStatusB24Hour}, 2024, 23},
  };
  for (const Case& c : cases) {
    EFI_TIME time{};
    ASSERT_TRUE(CmosToTime(c.cmos, &time)) << c.name;
    EXPECT_EQ(time.Year, c.year) << c.name;
    EXPECT_EQ(time.Month, 2) << c.name;
    EXPECT_EQ(time.Day, 29) << c.name;
    EXPECT_EQ(time.Hour, c.hour) << c.name;
    EXPECT_EQ(time.Minute, 30) << c.name;
    EXPECT_EQ(time.Second, 59) << c.name;
    // And back: the same registers.
    const CmosTime again = TimeToCmos(time, c.cmos.StatusB);
    EXPECT_EQ(again.Hour, c.cmos.Hour) << c.name;
    EXPECT_EQ(again.Second, c.cmos.Second) << c.name;
    EXPECT_EQ(again.Year, c.cmos.Year) << c.name;
  }
}

TEST(BareCmos, RefusesRegistersNoClockCanHold) {
  const CmosTime good = {0x59, 0x30, 0x23, 0x28, 0x02, 0x23, 0x20, kCmosStatusB24Hour};
  struct Case {
    const char* name;
    CmosTime cmos;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, auto edit) {
    CmosTime c = good;
    edit(c);
    cases.push_back({name, c});
  };
  with("BCD digit above 9", [](CmosTime& c) { c.Second = 0x5A; });
  with("minute 60", [](CmosTime& c) { c.Minute = 0x60; });
  with("hour 24", [](CmosTime& c) { c.Hour = 0x24; });
  with("12-hour hour 0", [](CmosTime& c) { c.StatusB = 0; c.Hour = 0x00; });
  with("12-hour hour 13", [](CmosTime& c) { c.StatusB = 0; c.Hour = 0x13; });
  with("month 13", [](CmosTime& c) { c.Month = 0x13; });
  with("day 0", [](CmosTime& c) { c.Day = 0x00; });
  with("29 February of a common year", [](CmosTime& c) { c.Day = 0x29; });
  with("binary year 100", [](CmosTime& c) { c.StatusB |= kCmosStatusBBinary; c.Year = 100; c.Second = 1;
                                             c.Minute = 1; c.Hour = 1; c.Day = 1; c.Month = 1; c.Century = 20; });
  EFI_TIME time{};
  ASSERT_TRUE(CmosToTime(good, &time));
  for (const Case& c : cases) EXPECT_FALSE(CmosToTime(c.cmos, &time)) << c.name;
}

// Page tables like the stage's: 2 MiB pages over [0, 4 GiB), in pages of
// this process (their addresses stand for physical ones).
class PageTables : public testing::Test {
 protected:
  void SetUp() override {
    pml4_ = NewPage();
    pdpt_ = NewPage();
    pml4_[0] = Address(pdpt_) | kPtePresent | kPteWritable;
    for (int g = 0; g < 4; ++g) {
      UINT64* pd = NewPage();
      pdpt_[g] = Address(pd) | kPtePresent | kPteWritable;
      for (UINT64 e = 0; e < 512; ++e) pd[e] = ((g * 512 + e) << 21) | kPteLargePage | kPtePresent | kPteWritable;
    }
  }
  void TearDown() override {
    for (UINT64* p : pages_) std::free(p);
  }

  UINT64* NewPage() {
    auto* p = static_cast<UINT64*>(std::aligned_alloc(4096, 4096));
    std::fill(p, p + 512, 0);
    pages_.push_back(p);
    return p;
  }
  static UINT64 Address(const UINT64* p) { return reinterpret_cast<UINT64>(p); }

  static UINT64 Source(VOID* self) {
    auto* t = static_cast<PageTables*>(self);
    if (t->budget_ == 0) return 0;
    --t->budget_;
    return Address(t->NewPage());
  }

  // The leaf entry that maps `address`, and its page size.
  UINT64 Leaf(UINT64 address, UINT64* size) {
    const UINT64 e3 = reinterpret_cast<UINT64*>(pml4_[0] & kPteAddressMask)[(address >> 30) & 511];
    const UINT64 e2 = reinterpret_cast<UINT64*>(e3 & kPteAddressMask)[(address >> 21) & 511];
    if (e2 & kPteLargePage) {
      *size = 0x200000;
      return e2;
    }
    *size = 0x1000;
    return reinterpret_cast<UINT64*>(e2 & kPteAddressMask)[(address >> 12) & 511];
  }

  EFI_STATUS Edit(UINT64 base, UINT64 length, UINT64 cache, UINT64 protection, bool change_protection = true) {
    UINT64 set = 0, clear = 0;
    const EFI_STATUS status = EntryBitsFor(cache, protection, change_protection, true, &set, &clear);
    if (EFI_ERROR(status)) return status;
    return EditPageTables(Address(pml4_), base, length, set, clear, Source, this);
  }

  std::vector<UINT64*> pages_;
  UINT64* pml4_ = nullptr;
  UINT64* pdpt_ = nullptr;
  int budget_ = 8;
};

TEST_F(PageTables, APartOfALargePageIsSplitAndOnlyThatPartChanges) {
  ASSERT_EQ(Edit(0x201000, 0x2000, 0, EFI_MEMORY_RO | EFI_MEMORY_XP), EFI_SUCCESS);
  UINT64 size = 0;
  for (UINT64 a = 0x200000; a < 0x400000; a += 0x1000) {
    const UINT64 e = Leaf(a, &size);
    ASSERT_EQ(size, 0x1000u) << std::hex << a;
    EXPECT_EQ(e & kPteAddressMask, a) << std::hex << a;  // still the identity
    const bool inside = a >= 0x201000 && a < 0x203000;
    EXPECT_EQ((e & kPteWritable) == 0, inside) << std::hex << a;
    EXPECT_EQ((e & kPteNoExecute) != 0, inside) << std::hex << a;
    EXPECT_NE(e & kPtePresent, 0u) << std::hex << a;
  }
  // The neighbouring large pages are untouched.
  EXPECT_EQ(Leaf(0x400000, &size), 0x400000u | kPteLargePage | kPtePresent | kPteWritable);
  EXPECT_EQ(size, 0x200000u);
}

TEST_F(PageTables, AWholeLargePageChangesInPlaceAndReadProtectionCanBeUndone) {
  ASSERT_EQ(Edit(0x600000, 0x200000, 0, EFI_MEMORY_RP), EFI_SUCCESS);
  UINT64 size = 0;
  EXPECT_EQ(Leaf(0x600000, &size) & kPtePresent, 0u);
  EXPECT_EQ(size, 0x200000u);
  EXPECT_EQ(budget_, 8);  // no split
  // A later change inside the page that is not present still finds it.
  ASSERT_EQ(Edit(0x600000, 0x1000, 0, 0), EFI_SUCCESS);
  EXPECT_NE(Leaf(0x600000, &size) & kPtePresent, 0u);
  EXPECT_EQ(size, 0x1000u);
  EXPECT_EQ(Leaf(0x601000, &size) & kPtePresent, 0u);
}

TEST_F(PageTables, CacheTypesUseTheDefaultPatAndLeaveProtectionAloneWhenAlone) {
  ASSERT_EQ(Edit(0x800000, 0x1000, 0, EFI_MEMORY_RO), EFI_SUCCESS);
  ASSERT_EQ(Edit(0x800000, 0x1000, EFI_MEMORY_UC, 0, false), EFI_SUCCESS);
  UINT64 size = 0;
  UINT64 e = Leaf(0x800000, &size);
  EXPECT_EQ(e & (kPteWriteThrough | kPteCacheDisable), kPteWriteThrough | kPteCacheDisable);
  EXPECT_EQ(e & kPteWritable, 0u) << "the cache type alone kept the read-only page read-only";
  ASSERT_EQ(Edit(0x800000, 0x1000, EFI_MEMORY_WT, 0, false), EFI_SUCCESS);
  e = Leaf(0x800000, &size);
  EXPECT_EQ(e & (kPteWriteThrough | kPteCacheDisable), kPteWriteThrough);
  ASSERT_EQ(Edit(0x800000, 0x1000, EFI_MEMORY_WB, 0, false), EFI_SUCCESS);
  EXPECT_EQ(Leaf(0x800000, &size) & (kPteWriteThrough | kPteCacheDisable), 0u);
  EXPECT_EQ(Edit(0x800000, 0x1000, EFI_MEMORY_WC, 0, false), EFI_UNSUPPORTED);
  EXPECT_EQ(Edit(0x800000, 0x1000, EFI_MEMORY_WP, 0, false), EFI_UNSUPPORTED);
  UINT64 set = 0, clear = 0;
  EXPECT_EQ(EntryBitsFor(0, EFI_MEMORY_XP, true, false, &set, &clear), EFI_UNSUPPORTED) << "XP without NX";
}

TEST_F(PageTables, UnmappedRangesAndAnExhaustedPageSourceAreRefused) {
  EXPECT_EQ(Edit(0x100000000, 0x1000, 0, EFI_MEMORY_RO), EFI_UNSUPPORTED);  // beyond the map
  EXPECT_EQ(Edit(0x1000, 0x800, 0, EFI_MEMORY_RO), EFI_UNSUPPORTED);        // not whole pages
  budget_ = 0;
  EXPECT_EQ(Edit(0xA01000, 0x1000, 0, EFI_MEMORY_RO), EFI_OUT_OF_RESOURCES);
  UINT64 size = 0;
  EXPECT_EQ(Leaf(0xA01000, &size) & kPteWritable, kPteWritable);
  EXPECT_EQ(size, 0x200000u);
}

// A directory as the device streams it: a big-endian count, then 64-byte
// entries. Reads past its end give zeros and are counted, so a lookup that
// runs on is seen.
class FwCfgDirectory {
 public:
  void Add(const std::string& name, UINT32 size, UINT16 select) {
    std::string entry(64, '\0');
    for (int i = 0; i < 4; i++) entry[i] = char(size >> (24 - 8 * i));
    entry[4] = char(select >> 8);
    entry[5] = char(select);
    std::memcpy(&entry[8], name.data(), std::min<size_t>(name.size(), 56));
    entries_ += entry;
    count_++;
  }
  void SetCount(UINT32 count) { count_ = count; }
  bool Find(const char* name, FwCfgFile* file) {
    bytes_.clear();
    for (int i = 0; i < 4; i++) bytes_ += char(count_ >> (24 - 8 * i));
    bytes_ += entries_;
    at_ = 0;
    overrun_ = 0;
    return FwCfgFindInDirectory({Read, this}, name, file);
  }
  size_t Overrun() const { return overrun_; }
  size_t BytesRead() const { return at_; }

 private:
  static void Read(VOID* context, VOID* buffer, UINT32 length) {
    auto* self = static_cast<FwCfgDirectory*>(context);
    auto* out = static_cast<char*>(buffer);
    for (UINT32 i = 0; i < length; i++, self->at_++) {
      if (self->at_ < self->bytes_.size()) {
        out[i] = self->bytes_[self->at_];
      } else {
        out[i] = 0;
        self->overrun_++;
      }
    }
  }
  std::string entries_, bytes_;
  UINT32 count_ = 0;
  size_t at_ = 0, overrun_ = 0;
};

TEST(BareFwCfg, FindsAFileByItsWholeNameWithItsSizeAndKey) {
  FwCfgDirectory dir;
  dir.Add("etc/boot-order", 0, 0x20);
  dir.Add("opt/dxecore/disk10", 77, 0x21);
  dir.Add("opt/dxecore/disk1", 0x01020304, 0x2A5B);
  dir.Add("opt/dxecore/disk", 5, 0x23);
  FwCfgFile file{};
  ASSERT_TRUE(dir.Find("opt/dxecore/disk1", &file));
  EXPECT_EQ(file.Size, 0x01020304u);
  EXPECT_EQ(file.Select, 0x2A5B);
  EXPECT_EQ(dir.BytesRead(), 4u + 3 * 64) << "the walk stops at the entry it found";
  ASSERT_TRUE(dir.Find("opt/dxecore/disk", &file));
  EXPECT_EQ(file.Select, 0x23);
  EXPECT_FALSE(dir.Find("opt/dxecore/disk2", &file));
  EXPECT_FALSE(dir.Find("opt/dxecore", &file)) << "a prefix of a name is not the name";
  EXPECT_FALSE(dir.Find("", &file));
  EXPECT_EQ(dir.Overrun(), 0u);
}

TEST(BareFwCfg, NamesWithoutRoomForTheirEndAndOverlongCountsMatchNothingAndStop) {
  FwCfgDirectory dir;
  const std::string full(56, 'x');  // no NUL in the entry
  dir.Add(full, 9, 0x30);
  FwCfgFile file{};
  EXPECT_FALSE(dir.Find(std::string(55, 'x').c_str(), &file)) << "55 characters then a NUL is not 56 characters";
  EXPECT_FALSE(dir.Find(full.c_str(), &file)) << "a wanted name must leave room for its NUL";
  EXPECT_EQ(dir.BytesRead(), 0u) << "a name too long is refused before the device is read";
  // A count far past the entries: the walk reads no more than the cap.
  dir.SetCount(0xFFFFFFFF);
  EXPECT_FALSE(dir.Find("opt/absent", &file));
  EXPECT_EQ(dir.BytesRead(), 4u + size_t(kFwCfgMaximumFiles) * 64);
}

TEST(BarePci, IoBarSizesComeFromTheBitsThatStayedSet) {
  struct Case {
    UINT32 readback;
    UINT32 size;
  };
  for (const Case c : {Case{0xFFC1, 0x40}, Case{0xFFFFFFE1, 0x20}, Case{0xFFFD, 4}, Case{0xFFFFFF01, 0x100},
                       Case{0x0000FFFC, 0},    // bit 0 clear: a memory BAR
                       Case{0x00000001, 0},    // an I/O BAR that decodes nothing
                       Case{0xFFFFFFF0, 0},     // a 32-bit memory BAR
                       Case{0xFFFFFFFF, 0},     // no function answers: its reserved bit 1 reads set
                       Case{0x0000F0F1, 0x10},  // address bits that do not all stick: the lowest one sizes it
                       Case{0x00008001, 0x8000}}) {
    EXPECT_EQ(PciIoBarSize(c.readback), c.size) << std::hex << c.readback;
  }
}

// The device finds the rings where the legacy interface puts them: the
// available ring right after the descriptors, the used ring at the next
// page; the driver allocates the pages that hold all three.
TEST(BareVirtio, LegacyQueueRingsSitWhereTheDeviceLooks) {
  struct Case {
    UINT16 size;
    UINTN available, used, pages;
  };
  for (const Case c : {Case{256, 4096, 8192, 3}, Case{128, 2048, 4096, 2}, Case{4, 64, 4096, 2},
                       Case{1024, 16384, 20480, 8}}) {
    const VirtioQueueLayout l = VirtioLegacyQueueLayout(c.size);
    EXPECT_EQ(l.AvailableOffset, c.available) << c.size;
    EXPECT_EQ(l.UsedOffset, c.used) << c.size;
    EXPECT_EQ(l.Pages, c.pages) << c.size;
    // The used ring (flags, index, 8 bytes a request, event) ends inside the pages.
    EXPECT_LE(l.UsedOffset + 6 + 8 * UINTN(c.size), l.Pages * 4096) << c.size;
    EXPECT_GE(l.UsedOffset, l.AvailableOffset + 6 + 2 * UINTN(c.size)) << c.size;
  }
}

}  // namespace

namespace {

// A used ring of `size` entries: its index and the chain heads of its elements.
std::vector<UINT8> UsedRing(UINT16 size, UINT16 index, const std::vector<std::pair<UINT16, UINT32>>& elements) {
  std::vector<UINT8> ring(4 + 8 * size_t(size) + 2, 0);
  ring[2] = UINT8(index);
  ring[3] = UINT8(index >> 8);
  for (const auto& [slot, id] : elements) std::memcpy(&ring[4 + 8 * size_t(slot)], &id, sizeof(id));
  return ring;
}

// One request in flight: the device may raise the used index by one, for
// that request's chain. Anything else is a device the driver must stop
// before its caller's buffer is handed back.
TEST(BareVirtio, OnlyTheOneCompletionOfTheRequestInFlightEndsItAndAnyOtherBreaksTheDevice) {
  struct Case {
    const char* name;
    UINT16 size, index, seen;
    std::vector<std::pair<UINT16, UINT32>> elements;
    VirtioCompletion expected;
  };
  const Case cases[] = {
      {"nothing yet", 8, 5, 5, {{5, 0}}, VirtioCompletion::Pending},
      {"its completion", 8, 6, 5, {{5, 0}}, VirtioCompletion::Done},
      {"its completion in the slot the index wraps to", 8, 0, 0xFFFF, {{7, 0}}, VirtioCompletion::Done},
      {"a completion of a chain never made", 8, 6, 5, {{5, 3}}, VirtioCompletion::Broken},
      {"a head past the 16-bit field", 8, 6, 5, {{5, 0x10000}}, VirtioCompletion::Broken},
      {"an index that jumps by two", 8, 7, 5, {{5, 0}, {6, 0}}, VirtioCompletion::Broken},
      {"an index that goes back", 8, 4, 5, {{4, 0}}, VirtioCompletion::Broken},
  };
  for (const Case& c : cases) {
    const std::vector<UINT8> ring = UsedRing(c.size, c.index, c.elements);
    EXPECT_EQ(VirtioCheckCompletion(ring.data(), c.size, c.seen, 0), c.expected) << c.name;
  }
}

TEST(BareVirtio, OnlyQueuesOfAPowerOfTwoEntriesThatHoldARequestAreDriven) {
  for (const UINT16 size : {4, 8, 256, 1024}) EXPECT_TRUE(VirtioQueueSizeUsable(size)) << size;
  for (const UINT16 size : {0, 1, 2, 3, 6, 100, 1000, 2048, 0x8000}) EXPECT_FALSE(VirtioQueueSizeUsable(size)) << size;
}

}  // namespace
