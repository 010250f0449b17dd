// The hand-off data refresh over hand-off lists and volumes built here: when
// it runs, what the identity numbers compare, and the new list it leaves.
#include <cstring>
#include <optional>

#include "common/hand_off_list.h"
#include "core/hand_off_refresh.h"
#include "core_env.h"
#include "efi/protocol/firmware_volume2.h"
#include "handle/handle.h"
#include "memory/memory_internal.h"
#include "tools/fvtool/fvtool.h"

namespace core_test {
namespace {

constexpr EFI_GUID kSubType = MakeGuid("0F2A4C6E-8B1D-4F35-9A7C-2E4B6D8F0A13");
constexpr EFI_GUID kFv2Name = MakeGuid("5D7E9A1B-3C2F-4E81-B6D4-7A9C1E3F5B20");
constexpr EFI_GUID kFv2File = MakeGuid("6E8FAB2C-4D30-4F92-87E5-8BAD2F406C31");
constexpr EFI_GUID kOtherFile = MakeGuid("7FA0BC3D-5E41-4AA3-98F6-9CBE30517D42");
constexpr uint64_t kWindow = kFlashWindowSize;
// The PI boot mode of a flash update, which asks for no refresh by itself.
constexpr EFI_BOOT_MODE kBootOnFlashUpdate = 0x12;

// An IdentityRecord whose bytes 38, 39, 41 and 42 are the four characters given.
std::vector<uint8_t> IdentityRecord(const char (&digits)[5]) {
  // The filler is not a digit, so a number read from the wrong place does not pass for a right
  // one.
  std::vector<uint8_t> record(kIdentityRecordSize, 'x');
  // Byte 40 is skipped. For "1235" the bytes 38 to 42 become '1', '2', 'x', '3', '5'.
  const size_t at[] = {38, 39, 41, 42};
  for (int i = 0; i < 4; ++i) record[at[i]] = uint8_t(digits[i]);
  return record;
}

// A blob of `size` bytes whose own length fields add up to `length`.
std::vector<uint8_t> Blob(uint32_t length, size_t size) {
  std::vector<uint8_t> blob(size);
  // Neighbouring bytes differ (0x40, 0x47, 0x4E and so on), so a copy that starts at the wrong
  // offset shows up in the comparisons.
  for (size_t i = 0; i < size; ++i) blob[i] = uint8_t(0x40 + i * 7);
  // The two parts are unequal for a length above 0, so a reader has to add both fields. A length
  // of 40 is stored as 13 and 27.
  const uint32_t a = length / 3, b = length - a;
  // A smaller blob has no room for the length fields and keeps the plain pattern.
  if (size >= 36) {
    std::memcpy(blob.data() + kBlobLengthOffsetA, &a, 4);
    std::memcpy(blob.data() + kBlobLengthOffsetB, &b, 4);
  }
  return blob;
}

// The GUID as it lies in memory, which is the form it has inside sections and in the flash window.
std::vector<uint8_t> Bytes(const EFI_GUID& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  return {p, p + sizeof g};
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the machine carries.
struct Platform {
  // The defaults describe a machine that gives the refresh nothing to do. An empty optional below
  // means that the record or file is left out altogether.
  uint32_t BootMode = BOOT_WITH_FULL_CONFIGURATION;
  std::optional<std::vector<uint8_t>> IdentityHob;  // data of the identity record
  // A record holding 0 is not the same as no record: with 0 the flash number is taken from the
  // identity file, while without the record it is 0.
  std::optional<uint64_t> FlashWindowHob;           // kWindowHere: the placed window
  std::optional<std::vector<uint8_t>> IdentityFile;  // freeform section data after the sub-type GUID
  std::optional<std::vector<uint8_t>> BlobFile;      // raw section data
  std::vector<std::vector<uint8_t>> OldBlobHobs;     // blob records already in the list
  // Each entry must end inside the window, because Boot copies it without checking the bounds.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> WindowContents;  // offset, bytes
};
// A marker that Boot replaces with the real address, which is not known until the window has been
// placed.
constexpr uint64_t kWindowHere = ~uint64_t{0};

std::vector<uint8_t> BuildVolume(const Platform& p) {
  fvtool::Volume volume;
  if (p.IdentityFile) {
    fvtool::File f;
    f.Name = kIdentityFileGuid;
    fvtool::Section s;
    s.Type = EFI_SECTION_FREEFORM_SUBTYPE_GUID;
    // The section data starts with the 16 bytes of the sub-type GUID, so the identity record
    // begins at byte 16.
    s.Data = Concat(Bytes(kSubType), *p.IdentityFile);
    f.Sections.push_back(s);
    volume.Files.push_back(f);
  }
  if (p.BlobFile) {
    fvtool::File f;
    f.Name = kBlobFileGuid;
    fvtool::Section s;
    s.Type = EFI_SECTION_RAW;
    s.Data = *p.BlobFile;
    f.Sections.push_back(s);
    volume.Files.push_back(f);
  }
  // Added to each volume, so there is a file to find even when the platform has neither an
  // identity file nor a blob file.
  fvtool::File other;  // a file the refresh never asks for
  other.Name = kOtherFile;
  fvtool::Section raw;
  raw.Type = EFI_SECTION_RAW;
  raw.Data = {1, 2, 3};
  other.Sections.push_back(raw);
  volume.Files.push_back(other);
  std::vector<uint8_t> bytes;
  std::string error;
  // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(fvtool::BuildVolume(volume, &bytes, &error)) << error;
  return bytes;
}

// Boot turns a Platform into a machine and starts the core on it, which already runs the refresh
// once. The static helpers then read whatever list HandOffList points to, so they show the state
// after the latest refresh.
class RefreshTest : public ::testing::Test {
 protected:
  void Boot(const Platform& p) {
    machine_ = std::make_unique<host::Machine>();
    host::HobBuilder& hobs = machine_->Hobs();
    hobs.SetBootMode(p.BootMode);
    const std::vector<uint8_t> volume = BuildVolume(p);
    volume_base_ = machine_->Place(volume.data(), volume.size(), 0x1000);
    hobs.AddFv(volume_base_, volume.size());
    // The same volume is described a second time by a second-generation record, so a new list can
    // be checked for both kinds.
    hobs.AddFv2(volume_base_, volume.size(), kFv2Name, kFv2File);
    if (p.FlashWindowHob) {
      uint64_t w = *p.FlashWindowHob;
      if (w == kWindowHere) {
        // Filled with 0xFF, so a signature is found just where WindowContents puts one.
        std::vector<uint8_t> window(kWindow, 0xFF);
        for (const auto& [offset, bytes] : p.WindowContents) std::copy(bytes.begin(), bytes.end(), &window[offset]);
        // The record gets the address of the placed window, and window_ keeps it for tests that
        // call FlashIdentityNumber themselves. For any other value window_ stays 0.
        window_ = w = machine_->Place(window.data(), window.size());
      }
      hobs.AddGuid(kFlashWindowHobGuid, &w, sizeof w);
    }
    // Added before Finish, so these records are part of the list the core starts with.
    for (const auto& old : p.OldBlobHobs) hobs.AddGuid(kBlobHobGuid, old.data(), old.size());
    if (p.IdentityHob) hobs.AddGuid(kIdentityHobGuid, p.IdentityHob->data(), p.IdentityHob->size());
    list_ = machine_->Finish();
    // The refresh may replace the list during bring-up. Afterwards list_ is still the list that
    // was handed in, while HandOffList is the one in force.
    ASSERT_EQ(RunUntilHalt([&] { CoreStartBringUp(list_); }), "");
  }

  static VOID* HobListTable() {
    // Finds the list as users of the system table see it. Tests compare the result with
    // HandOffList, since the refresh has to change both together.
    for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
      if (CompareGuid(&SystemTable->ConfigurationTable[i].VendorGuid, &HOB_LIST_GUID)) {
        return SystemTable->ConfigurationTable[i].VendorTable;
      }
    }
    return nullptr;
  }
  // Every blob record and retired record of the current list, in order: type and data.
  static std::vector<std::pair<uint16_t, std::vector<uint8_t>>> BlobRecords() {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> found;
    for (EFI_HOB_GENERIC_HEADER* h : HobRange(HandOffList)) {
      const auto* g = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
      // Retiring a record changes its type to UNUSED and leaves the GUID, so a retired blob record
      // can still be recognised by name.
      if ((h->HobType == EFI_HOB_TYPE_GUID_EXTENSION || h->HobType == EFI_HOB_TYPE_UNUSED) &&
          CompareGuid(&g->Name, &kBlobHobGuid)) {
        const auto* data = static_cast<const uint8_t*>(GuidHobData(g));
        // The size comes from the record length, so any padding at the end is part of the data
        // returned.
        found.push_back({h->HobType, std::vector<uint8_t>(data, data + GuidHobDataSize(g))});
      }
    }
    return found;
  }
  static uint64_t ListLength(const VOID* list) {
    const auto* h = static_cast<const EFI_HOB_GENERIC_HEADER*>(list);
    while (!IsEndOfHobList(h)) h = NextHob(h);
    // The end record is counted too, so the old end record starts 8 bytes before this length.
    return reinterpret_cast<uint64_t>(h) + h->HobLength - reinterpret_cast<uint64_t>(list);
  }
  // Searches the current list, so the pointer is out of date once a refresh has replaced that
  // list.
  static EFI_HOB_GUID_TYPE* IdentityHobInList() { return FindGuidHob(&kIdentityHobGuid, HandOffList); }

  std::unique_ptr<host::Machine> machine_;
  void* list_ = nullptr;
  uint64_t volume_base_ = 0;
  uint64_t window_ = 0;
};

// Puts the refresh flag directly behind the record. A record without this byte is too short to ask
// for a refresh.
std::vector<uint8_t> WithFlag(std::vector<uint8_t> record, uint8_t flag) {
  record.push_back(flag);
  return record;
}

// Eight bytes need no padding in a record, so BlobRecords returns exactly this value.
const std::vector<uint8_t> kOldBlob = {'o', 'l', 'd', 0, 0, 0, 0, 0};

// The refresh at start-up: whether it asks, and whether the numbers differ.
struct StartCase {
  const char* Name;
  Platform Machine;
  // True when the start-up refresh must retire the old blob record and append the new one; false
  // when the list must stay as it was.
  bool Appends;
};

class StartUpRefresh : public RefreshTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUpRefresh, AppendsTheBlobOnlyWhenAskedAndTheNumbersDiffer) {
  const StartCase& c = GetParam();
  // Nothing calls the refresh here: bringing the core up has to do it.
  Boot(c.Machine);
  EXPECT_EQ(HobListTable(), HandOffList);
  const auto records = BlobRecords();
  if (!c.Appends) {
    // Nothing happened: the earlier blob record is still in force.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], std::make_pair(EFI_HOB_TYPE_GUID_EXTENSION, kOldBlob));
    return;
  }
  ASSERT_EQ(records.size(), 2u);
  // The retired record keeps its place and its data. The new one follows it because it is added at
  // the end of the list.
  EXPECT_EQ(records[0], std::make_pair(EFI_HOB_TYPE_UNUSED, kOldBlob));
  EXPECT_EQ(records[1], std::make_pair(EFI_HOB_TYPE_GUID_EXTENSION, Blob(40, 40)));
}

// Supplies a good blob and an earlier blob record, so whether the blob is appended depends only on
// the four arguments.
Platform Asking(uint32_t boot_mode, std::optional<std::vector<uint8_t>> identity_hob,
                std::optional<uint64_t> window, std::optional<std::vector<uint8_t>> identity_file) {
  Platform p;
  p.BootMode = boot_mode;
  p.IdentityHob = std::move(identity_hob);
  p.FlashWindowHob = window;
  p.IdentityFile = std::move(identity_file);
  p.BlobFile = Blob(40, 40);
  p.OldBlobHobs = {kOldBlob};
  return p;
}

// An identity record asks with a flag of exactly 1; 0 and 2 do not ask, even in recovery. Without
// an identity record, recovery mode leads to an append when the flash-window record is there, and
// to none when both are missing. Most cases give a window of 0, so the flash number is that of the
// identity file: 1234 against 1235 appends, 1234 against 1234 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpRefresh,
    ::testing::Values(
        StartCase{"no_identity_record_outside_recovery",
                  Asking(BOOT_WITH_FULL_CONFIGURATION, std::nullopt, 0, IdentityRecord("1235")), false},
        StartCase{"no_identity_record_in_a_flash_update",
                  Asking(kBootOnFlashUpdate, std::nullopt, 0, IdentityRecord("1235")), false},
        StartCase{"refresh_flag_0", Asking(BOOT_IN_RECOVERY_MODE, WithFlag(IdentityRecord("1234"), 0), 0,
                                           IdentityRecord("1235")),
                  false},
        StartCase{"refresh_flag_2", Asking(BOOT_IN_RECOVERY_MODE, WithFlag(IdentityRecord("1234"), 2), 0,
                                           IdentityRecord("1235")),
                  false},
        StartCase{"identity_record_too_short_for_its_flag",
                  Asking(BOOT_WITH_FULL_CONFIGURATION, IdentityRecord("1234"), 0, IdentityRecord("1235")), false},
        StartCase{"recovery_without_either_record",
                  Asking(BOOT_IN_RECOVERY_MODE, std::nullopt, std::nullopt, IdentityRecord("1235")), false},
        StartCase{"equal_numbers", Asking(BOOT_WITH_FULL_CONFIGURATION, WithFlag(IdentityRecord("1234"), 1), 0,
                                          IdentityRecord("1234")),
                  false},
        StartCase{"1234_against_1235", Asking(BOOT_WITH_FULL_CONFIGURATION, WithFlag(IdentityRecord("1234"), 1), 0,
                                              IdentityRecord("1235")),
                  true},
        StartCase{"recovery_against_a_flash_number",
                  Asking(BOOT_IN_RECOVERY_MODE, std::nullopt, 0, IdentityRecord("1235")), true},
        // Without the flash-window record the flash number is 0.
        StartCase{"no_flash_window_record", Asking(BOOT_WITH_FULL_CONFIGURATION, WithFlag(IdentityRecord("1234"), 1),
                                                   std::nullopt, IdentityRecord("1234")),
                  true}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.Name); });

TEST_F(RefreshTest, TheNewListHoldsTheOldRecordsTheBlobAndANewEnd) {
  // Booted without a refresh, then asked: the identity record's flag set.
  Platform p = Asking(BOOT_WITH_FULL_CONFIGURATION, WithFlag(IdentityRecord("1234"), 0), 0, IdentityRecord("1235"));
  p.BlobFile = Blob(10, 40);  // D = 10 in a section of 40 bytes: its first 10 bytes
  Boot(p);
  // The flag is changed in the live list, so the refresh under test is the direct call below and
  // the old list can be measured first.
  static_cast<uint8_t*>(const_cast<VOID*>(GuidHobData(IdentityHobInList())))[kRefreshFlagOffset] = 1;
  VOID* const old_list = HandOffList;
  const uint64_t old_length = ListLength(old_list);
  // A copy is needed because the refresh zeroes the old list.
  const std::vector<uint8_t> old_bytes(static_cast<uint8_t*>(old_list), static_cast<uint8_t*>(old_list) + old_length);

  ASSERT_EQ(RefreshHandOffData(OwnImageHandle, SystemTable), EFI_SUCCESS);
  ASSERT_NE(HandOffList, old_list);
  EXPECT_EQ(HobListTable(), HandOffList);
  // The old list is zeroed, not freed.
  EXPECT_TRUE(std::all_of(static_cast<uint8_t*>(old_list), static_cast<uint8_t*>(old_list) + old_length,
                          [](uint8_t b) { return b == 0; }));

  // Up to the old end record the new list is the old one, the earlier blob
  // record retired; then the blob record of 40 bytes and an end record.
  const auto* now = static_cast<const uint8_t*>(HandOffList);
  // The end record is 8 bytes long. The new blob record starts where it stood.
  const uint64_t end_offset = old_length - 8;
  std::vector<uint8_t> expected_prefix = old_bytes;
  expected_prefix.resize(end_offset);
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(expected_prefix.data())) {
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        CompareGuid(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(h)->Name, &kBlobHobGuid)) {
      // Retiring touches the type field and nothing else, so this one change makes the copy match
      // the new list.
      h->HobType = EFI_HOB_TYPE_UNUSED;
    }
    // The copy has lost its end record, so the walk has to stop at the last record or it would run
    // past the buffer.
    if (NextHob(h) == reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(expected_prefix.data() + end_offset)) break;
  }
  // Compared byte for byte, the PHIT at the front included.
  EXPECT_EQ(std::vector<uint8_t>(now, now + end_offset), expected_prefix);
  const auto* record = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(now + end_offset);
  EXPECT_EQ(record->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  // The header takes 8 bytes and the GUID 16, so 10 bytes of blob make 34, rounded up to 40.
  EXPECT_EQ(record->Header.HobLength, 40u);
  EXPECT_EQ(record->Header.Reserved, 0u);
  EXPECT_TRUE(CompareGuid(&record->Name, &kBlobHobGuid));
  const std::vector<uint8_t> blob = Blob(10, 40);
  EXPECT_EQ(std::vector<uint8_t>(now + end_offset + 24, now + end_offset + 34),
            std::vector<uint8_t>(blob.begin(), blob.begin() + 10));
  // The padding must be zero and not the next bytes of the section, which holds 40 bytes although
  // the blob claims 10.
  EXPECT_EQ(std::vector<uint8_t>(now + end_offset + 34, now + end_offset + 40), std::vector<uint8_t>(6, 0));
  const auto* end = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(now + end_offset + 40);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(end->HobLength, 8u);
  EXPECT_EQ(end->Reserved, 0u);
  // The buffer is pool of boot-services data that holds both records.
  const PoolBlockHead* head = reinterpret_cast<const PoolBlockHead*>(now - sizeof(PoolBlockHead));
  EXPECT_EQ(head->MemoryType, EfiBootServicesData);
  // On the right, 40 is the length of the blob record and 8 that of the end record.
  EXPECT_GE(head->Size - 40, end_offset + 40 + 8);

  // Every reader walks the new list: the volumes (the dispatcher's check of
  // second-generation volumes among them), the CPU record, the PHIT.
  const auto* fv = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(FindHobOfType(EFI_HOB_TYPE_FV, HandOffList));
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(fv->BaseAddress, volume_base_);
  const auto* fv2 = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME2*>(FindHobOfType(EFI_HOB_TYPE_FV2, HandOffList));
  ASSERT_NE(fv2, nullptr);
  EXPECT_TRUE(CompareGuid(&fv2->FvName, &kFv2Name));
  EXPECT_NE(FindHobOfType(EFI_HOB_TYPE_CPU, HandOffList), nullptr);
  EXPECT_EQ(PhitOf(HandOffList)->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  // The search by GUID passes over the retired record and finds the new one, so readers need no
  // change.
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GUID_TYPE*>(FindGuidHob(&kBlobHobGuid, HandOffList)), record);
}

// Record lengths at the limit of a HOB's 16-bit length.
struct LengthCase {
  const char* Name;
  // What the blob's own length fields add up to. This, and not SectionSize, decides how much is
  // copied.
  uint32_t BlobLength;
  size_t SectionSize;
  uint16_t RecordLength;  // 0: nothing appended
};

class BlobLength : public RefreshTest, public ::testing::WithParamInterface<LengthCase> {};

// The record length is 24 plus the blob length, rounded up to a multiple of 8. For 40 that is 64.
// For 0xFFE0 it is 0xFFF8, the largest multiple of 8 that a 16-bit length can hold. For 0xFFE1 the
// sum 0xFFF9 rounds up to 0x10000, which no longer fits, so nothing is appended.
TEST_P(BlobLength, TheRecordIsRoundedToEightAndAppendedWhileItFits) {
  const LengthCase& c = GetParam();
  Platform p = Asking(BOOT_WITH_FULL_CONFIGURATION, WithFlag(IdentityRecord("1234"), 1), 0, IdentityRecord("1235"));
  p.BlobFile = Blob(c.BlobLength, c.SectionSize);
  Boot(p);
  EXPECT_EQ(HobListTable(), HandOffList);
  const auto records = BlobRecords();
  // The earlier record is retired whether or not the new one fits.
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0].first, EFI_HOB_TYPE_UNUSED);
  if (c.RecordLength == 0) {
    EXPECT_EQ(records.size(), 1u);
    return;
  }
  ASSERT_EQ(records.size(), 2u);
  const EFI_HOB_GUID_TYPE* record = FindGuidHob(&kBlobHobGuid, HandOffList);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Header.HobLength, c.RecordLength);
  const std::vector<uint8_t> blob = Blob(c.BlobLength, c.SectionSize);
  // Just the first BlobLength bytes are compared, because the record data may end in padding: a
  // blob of 10 bytes sits in 16 bytes of data.
  EXPECT_EQ(std::vector<uint8_t>(records[1].second.begin(), records[1].second.begin() + c.BlobLength),
            std::vector<uint8_t>(blob.begin(), blob.begin() + c.BlobLength));
  // The new record must be the last one before the end of the list.
  EXPECT_TRUE(IsEndOfHobList(NextHob(record)));
}

// 36 bytes is the smallest section that has room for both length fields, so the first case also
// tests that lower limit.
INSTANTIATE_TEST_SUITE_P(Lengths, BlobLength,
                         ::testing::Values(LengthCase{"d_10_gives_40", 10, 36, 40},
                                           LengthCase{"d_40_gives_64", 40, 40, 64},
                                           LengthCase{"d_0xffe0_fills_the_largest_record", 0xFFE0, 0xFFE0, 0xFFF8},
                                           LengthCase{"d_0xffe1_is_too_large", 0xFFE1, 0xFFE1, 0}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.Name); });

// A blob that cannot be had leaves the list as it was.
struct BadBlobCase {
  const char* Name;
  // Without a value the volume has no blob file at all.
  std::optional<std::vector<uint8_t>> Section;
  EFI_STATUS Status;
};

class BadBlob : public RefreshTest, public ::testing::WithParamInterface<BadBlobCase> {};

TEST_P(BadBlob, LeavesTheListInPlace) {
  const BadBlobCase& c = GetParam();
  // Booted with the flag at 0, so that the status of a refresh can be seen from a direct call.
  Platform p = Asking(BOOT_WITH_FULL_CONFIGURATION, WithFlag(IdentityRecord("1234"), 0), 0, IdentityRecord("1235"));
  p.BlobFile = c.Section;
  Boot(p);
  static_cast<uint8_t*>(const_cast<VOID*>(GuidHobData(IdentityHobInList())))[kRefreshFlagOffset] = 1;
  VOID* const list = HandOffList;
  EXPECT_EQ(RefreshHandOffData(OwnImageHandle, SystemTable), c.Status);
  EXPECT_EQ(HandOffList, list);
  EXPECT_EQ(HobListTable(), list);
  // The earlier record is still live, so nothing may be retired until a usable blob has been read.
  EXPECT_EQ(BlobRecords(), (std::vector<std::pair<uint16_t, std::vector<uint8_t>>>{
                               {EFI_HOB_TYPE_GUID_EXTENSION, kOldBlob}}));
  // Again, once the volume keeps its copies of the files read: the section
  // buffers and the handle buffers went back.
  const UINT64 pool_in_use = BuiltInPoolRecords[EfiBootServicesData].Used;
  EXPECT_EQ(RefreshHandOffData(OwnImageHandle, SystemTable), c.Status);
  EXPECT_EQ(BuiltInPoolRecords[EfiBootServicesData].Used, pool_in_use);
  EXPECT_EQ(HandOffList, list);
}

// A length of 41 in a 40-byte section and a section of 35 bytes, one short of the length fields,
// both count as corrupted. A missing file is reported as not found.
INSTANTIATE_TEST_SUITE_P(
    Blobs, BadBlob,
    ::testing::Values(BadBlobCase{"claims_more_than_its_section", Blob(41, 40), EFI_VOLUME_CORRUPTED},
                      BadBlobCase{"too_short_for_its_length_fields", Blob(0, 35), EFI_VOLUME_CORRUPTED},
                      BadBlobCase{"no_blob_file", std::nullopt, EFI_NOT_FOUND}),
    [](const ::testing::TestParamInfo<BadBlobCase>& info) { return std::string(info.param.Name); });

struct NumberCase {
  const char* Name;
  // Four characters and the terminating zero, which IdentityRecord does not copy.
  char Digits[5];
  UINT32 Number;
};

class IdentityNumber : public ::testing::TestWithParam<NumberCase> {};

// Works on bytes alone, so no machine is booted.
TEST_P(IdentityNumber, IsTheDecimalNumberOfFourBytes) {
  const NumberCase& c = GetParam();
  char digits[5];
  std::memcpy(digits, c.Digits, 5);
  const std::vector<uint8_t> record = IdentityRecord(reinterpret_cast<const char(&)[5]>(digits));
  EXPECT_EQ(IdentityNumberOf(record.data()), c.Number);
}

// A leading blank is skipped and reading stops at the first character that is not a digit: "12a4"
// gives 12, and "x999" gives 0 because it stops at once.
INSTANTIATE_TEST_SUITE_P(Numbers, IdentityNumber,
                         ::testing::Values(NumberCase{"four_digits", "1234", 1234},
                                           NumberCase{"leading_blank_and_zero", " 042", 42},
                                           NumberCase{"stops_at_a_letter", "12a4", 12},
                                           NumberCase{"no_digit", "x999", 0},
                                           NumberCase{"zeros", "0000", 0}),
                         [](const ::testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.Name); });

// The form a record has in the flash window: the 16-byte signature with the identity record
// directly behind it.
std::vector<uint8_t> SignedRecord(const char (&digits)[5]) {
  return Concat(Bytes(kIdentitySignatureGuid), IdentityRecord(digits));
}

struct WindowCase {
  const char* Name;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> Contents;
  UINT32 Number;
};

class FlashWindow : public RefreshTest, public ::testing::WithParamInterface<WindowCase> {};

// The platform has no identity record and is not in recovery, so start-up does not ask for a
// refresh. The number is read by the direct call.
TEST_P(FlashWindow, TheRecordBehindTheHighestSignatureCounts) {
  Platform p;
  p.FlashWindowHob = kWindowHere;
  p.WindowContents = GetParam().Contents;
  Boot(p);
  EXPECT_EQ(FlashIdentityNumber(window_), GetParam().Number);
}

// When two signatures match, the one at the higher offset wins. Offset 0x2002 is not a multiple of
// 4 and is never looked at. A signature 136 bytes before the end still has room for its record;
// one 132 bytes before the end has not, so the search falls back to the record at 0x800.
INSTANTIATE_TEST_SUITE_P(
    Windows, FlashWindow,
    ::testing::Values(
        WindowCase{"none", {}, 0},
        WindowCase{"at_the_start", {{0, SignedRecord("1235")}}, 1235},
        WindowCase{"the_highest_of_two", {{0x1000, SignedRecord("1111")}, {0x400004, SignedRecord("2222")}}, 2222},
        // Only positions four bytes apart are looked at.
        WindowCase{"off_the_four_byte_grid", {{0x2002, SignedRecord("3333")}}, 0},
        WindowCase{"last_place_whose_record_fits", {{kWindow - 136, SignedRecord("4444")}}, 4444},
        // A signature whose record would run past the window is not taken.
        WindowCase{"record_past_the_window", {{0x800, SignedRecord("5555")}, {kWindow - 132, Bytes(kIdentitySignatureGuid)}},
                   5555}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.Name); });

TEST_F(RefreshTest, AWindowOutsideKnownMemoryIsNotRead) {
  Boot(Platform{});
  // Far above the machine's memory, and across the top of the address space.
  EXPECT_EQ(FlashIdentityNumber(uint64_t{1} << 34), 0u);
  // The window would start just below the top of the address space, so its end wraps round to a
  // small address. A check that merely compared the end with a limit would let it through.
  EXPECT_EQ(FlashIdentityNumber(~uint64_t{0} - 0x1000), 0u);
}

TEST_F(RefreshTest, AFlashWindowNumberThatDiffersAppendsTheBlob) {
  // There is no identity file, so the differing number 1235 can have come from nowhere but the
  // window.
  Platform p = Asking(BOOT_WITH_FULL_CONFIGURATION, WithFlag(IdentityRecord("1234"), 1), kWindowHere, std::nullopt);
  p.WindowContents = {{0x400000, SignedRecord("1235")}};
  Boot(p);
  const auto records = BlobRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first, EFI_HOB_TYPE_UNUSED);
  EXPECT_EQ(records[1].first, EFI_HOB_TYPE_GUID_EXTENSION);
}

TEST_F(RefreshTest, AFlashWindowNumberThatMatchesChangesNothing) {
  Platform p = Asking(BOOT_WITH_FULL_CONFIGURATION, WithFlag(IdentityRecord("1234"), 1), kWindowHere,
                      IdentityRecord("9999"));  // the file is not asked when a window is given
  p.WindowContents = {{0x400000, SignedRecord("1234")}};
  Boot(p);
  // Asks for the comparison directly as well: an unchanged list alone could also mean that no
  // refresh was asked for.
  EXPECT_TRUE(IdentityNumbersMatch());
  EXPECT_EQ(BlobRecords().size(), 1u);
}

struct IdentityFileCase {
  const char* Name;
  std::vector<uint8_t> Record;  // after the sub-type GUID
  // The number expected from the file; 0 when the record is not accepted.
  UINT32 Number;
};

class IdentityFile : public RefreshTest, public ::testing::WithParamInterface<IdentityFileCase> {};

TEST_P(IdentityFile, HoldsTheRecordAfterItsSubTypeGuid) {
  Platform p;
  p.IdentityFile = GetParam().Record;
  Boot(p);
  // A window address of 0 sends the lookup to the identity file.
  EXPECT_EQ(FlashIdentityNumber(0), GetParam().Number);
}

// The short record is full of '7', so reading it without checking its size would give 7777. The
// expected 0 shows that a record one byte too small is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, IdentityFile,
    ::testing::Values(IdentityFileCase{"a_whole_record", IdentityRecord("7777"), 7777},
                      IdentityFileCase{"one_byte_short", std::vector<uint8_t>(kIdentityRecordSize - 1, '7'), 0}),
    [](const ::testing::TestParamInfo<IdentityFileCase>& info) { return std::string(info.param.Name); });

// The volume is there and holds a file, but not the identity file. That counts as number 0 and not
// as an error.
TEST_F(RefreshTest, WithoutAnIdentityFileTheFlashNumberIsZero) {
  Boot(Platform{});
  EXPECT_EQ(FlashIdentityNumber(0), 0u);
}

TEST_F(RefreshTest, SectionsAreReadFromWhicheverVolumeHoldsTheFile) {
  Boot(Platform{});
  VOID* data = nullptr;
  UINTN size = 0;
  ASSERT_EQ(ReadFirmwareFileSection(&kOtherFile, EFI_SECTION_RAW, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size),
            (std::vector<uint8_t>{1, 2, 3}));
  // The data comes back in a pool buffer that belongs to the caller, who has to free it.
  ASSERT_EQ(BootServices->FreePool(data), EFI_SUCCESS);
  // Taken after the first read has been freed, as the level the failing reads must return to.
  const UINT64 pool_in_use = BuiltInPoolRecords[EfiBootServicesData].Used;
  EXPECT_EQ(ReadFirmwareFileSection(&kBlobFileGuid, EFI_SECTION_RAW, &data, &size), EFI_NOT_FOUND);
  // Here the file exists but has no section of this type, which gives the same status as a missing
  // file.
  EXPECT_EQ(ReadFirmwareFileSection(&kOtherFile, EFI_SECTION_PE32, &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(BuiltInPoolRecords[EfiBootServicesData].Used, pool_in_use);

  // A second volume, published later, holds the blob file.
  Platform second;
  second.BlobFile = Blob(40, 40);
  const std::vector<uint8_t> volume = BuildVolume(second);
  EFI_PHYSICAL_ADDRESS at = 0;
  // The size is rounded up to whole pages: 4097 bytes would take two.
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, (volume.size() + 4095) / 4096, &at), EFI_SUCCESS);
  std::memcpy(reinterpret_cast<void*>(at), volume.data(), volume.size());
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(DxeServicesTable.ProcessFirmwareVolume(reinterpret_cast<void*>(at), volume.size(), &handle), EFI_SUCCESS);
  // The lookup that failed above now succeeds, so the volumes are searched anew on each call and a
  // volume published later is found.
  ASSERT_EQ(ReadFirmwareFileSection(&kBlobFileGuid, EFI_SECTION_RAW, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size), Blob(40, 40));
  ASSERT_EQ(BootServices->FreePool(data), EFI_SUCCESS);
}

}  // namespace
}  // namespace core_test
