// The GUIDed decoder table on a booted core: what start-up registers and
// publishes, registration and growth, and ExtractSection's buffers.
#include <string>
#include <vector>

#include "fv/lzma.h"
#include "fv/section_env.h"

namespace {

using namespace section_test;

// The template's low 16 bits of Data1 are zero, so or-ing in an n below 0x10000 gives a distinct
// GUID for each n: Numbered(7) has Data1 0x6D1C0007.
EFI_GUID Numbered(uint32_t n) {
  EFI_GUID g = MakeGuid("6D1C0000-2B3A-4C5D-8E9F-0A1B2C3D4E5F");
  g.Data1 |= n;
  return g;
}

// Counts instead of stopping at the first match, so that a test can tell a GUID published once
// from one published twice.
size_t TablesNamed(const EFI_GUID& guid) {
  size_t n = 0;
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    n += CompareGuid(&SystemTable->ConfigurationTable[i].VendorGuid, &guid) ? 1 : 0;
  }
  return n;
}

// Gives the first match. Null means that no entry has the GUID, or that the entry itself holds a
// null table.
VOID* TableOf(const EFI_GUID& guid) {
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    if (CompareGuid(&SystemTable->ConfigurationTable[i].VendorGuid, &guid)) {
      return SystemTable->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

// Rows with behaviour a test chooses.
struct TestRow {
  // Static because the table stores plain function pointers, which carry no object. Nothing in
  // this struct resets these fields, so a test sets the ones it relies on and puts a failing
  // result back to EFI_SUCCESS.
  static inline UINT32 OutputSize = 0, ScratchSize = 0;
  static inline EFI_STATUS InfoResult = EFI_SUCCESS, DecodeResult = EFI_SUCCESS;
  static inline bool Redirect = false;
  static inline VOID* ScratchSeen = nullptr;
  // A redirected row must report at most 64 bytes of output, the size of this array.
  static inline UINT8 Elsewhere[64];

  static EFI_STATUS EFIAPI Info(const VOID*, UINT32* output, UINT32* scratch, UINT16* attributes) {
    *output = OutputSize;
    *scratch = ScratchSize;
    *attributes = 0;
    // The sizes are written even when the result is a failure.
    return InfoResult;
  }
  // Either fills the buffer it was given or points the caller at Elsewhere. The authentication
  // value 0x2 shows a test that this function ran and that its value was passed on.
  static EFI_STATUS EFIAPI Decode(const VOID*, VOID** output, VOID* scratch, UINT32* authentication) {
    ScratchSeen = scratch;
    *authentication = 0x2;
    if (Redirect) {
      // Starting at 0x40 makes each redirected byte differ from the in-place pattern, which is i
      // at index i.
      for (UINT32 i = 0; i < sizeof Elsewhere; ++i) Elsewhere[i] = UINT8(0x40 + i);
      *output = Elsewhere;
    } else {
      // With OutputSize 0 the loop never touches *output, so the buffer may be null.
      for (UINT32 i = 0; i < OutputSize; ++i) static_cast<UINT8*>(*output)[i] = UINT8(i);
    }
    return DecodeResult;
  }
  // Leaves its outputs unwritten. No other function of the row returns EFI_ABORTED by default, so
  // that status identifies this one as the source.
  static EFI_STATUS EFIAPI OtherInfo(const VOID*, UINT32*, UINT32*, UINT16*) { return EFI_ABORTED; }
};

// The 20 zero bytes behind the 4-byte common header make room for the GUID (16), the data offset
// (2) and the attributes (2).
Bytes GuidedHeaderOnly(const EFI_GUID& guid) {
  Bytes s = RawSection(EFI_SECTION_GUID_DEFINED, Bytes(20, 0));
  std::memcpy(s.data() + 4, &guid, 16);
  // Low byte of the data offset: 4 + 16 + 2 + 2 = 24, which is also the section's end, so there is
  // no data. That suffices for TestRow, which never reads the section.
  s[20] = 24;
  return s;
}

class Guided : public SectionTest {};

TEST_F(Guided, StartUpRegistersTheLzmaDecoderAndPublishesItBothWays) {
  EXPECT_EQ(GuidedDecoderTable.Capacity, kGuidedDecoderTableGrowth);
  ASSERT_EQ(GuidedDecoderTable.Count, 1u);
  EXPECT_TRUE(CompareGuid(&GuidedDecoderTable.Guids[0], &kLzmaCustomDecompressGuid));
  EXPECT_EQ(GuidedDecoderTable.GetInfos[0], LzmaGetInfo);
  EXPECT_EQ(GuidedDecoderTable.Decoders[0], LzmaDecode);

  EXPECT_EQ(TablesNamed(kLzmaCustomDecompressGuid), 1u);
  VOID* table = TableOf(kLzmaCustomDecompressGuid);
  ASSERT_NE(table, nullptr);
  // The published table begins with the GUID's own 16 bytes, so the contents are compared and not
  // the address.
  EXPECT_EQ(std::memcmp(table, &kLzmaCustomDecompressGuid, 16), 0);

  VOID* interface = nullptr;
  ASSERT_EQ(LocateProtocol(const_cast<EFI_GUID*>(&kLzmaCustomDecompressGuid), nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &GuidedExtractionInstance);
  ASSERT_NE(GuidedDecoderHandle, nullptr);
  // LocateProtocol finds the interface on whatever handle has it; this lookup ties it to
  // GuidedDecoderHandle.
  EXPECT_EQ(HandleProtocol(GuidedDecoderHandle, const_cast<EFI_GUID*>(&kLzmaCustomDecompressGuid), &interface),
            EFI_SUCCESS);
}

TEST_F(Guided, RegisteringAGuidAgainReplacesItsFunctionsOnly) {
  // Taken before the second registration, so that an entry added under whatever GUID would show in
  // the count.
  const UINTN tables = SystemTable->NumberOfTableEntries;
  EXPECT_EQ(RegisterGuidedDecoder(&kLzmaCustomDecompressGuid, TestRow::Info, TestRow::Decode), EFI_SUCCESS);
  EXPECT_EQ(GuidedDecoderTable.Count, 1u);
  EXPECT_EQ(GuidedDecoderTable.GetInfos[0], TestRow::Info);
  EXPECT_EQ(GuidedDecoderTable.Decoders[0], TestRow::Decode);
  EXPECT_EQ(SystemTable->NumberOfTableEntries, tables);
  EXPECT_EQ(TablesNamed(kLzmaCustomDecompressGuid), 1u);
  EXPECT_EQ(RegisterGuidedDecoder(nullptr, TestRow::Info, TestRow::Decode), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterGuidedDecoder(&kLzmaCustomDecompressGuid, nullptr, TestRow::Decode), EFI_INVALID_PARAMETER);
}

TEST_F(Guided, TheTableGrowsSixteenRowsAtATimeAndKeepsItsRows) {
  for (uint32_t n = 1; n <= 40; ++n) {
    const EFI_GUID g = Numbered(n);
    ASSERT_EQ(RegisterGuidedDecoder(&g, TestRow::Info, TestRow::Decode), EFI_SUCCESS) << n;
    // Row 0 is the LZMA decoder, so n registrations make n + 1 rows, rounded up to a multiple of
    // 16. For n = 15 that is 16 rows and capacity 16; n = 16 needs a 17th row and gives 32; n = 32
    // gives 48.
    EXPECT_EQ(GuidedDecoderTable.Capacity, (n + 1 + 15) / 16 * 16) << n;
  }
  ASSERT_EQ(GuidedDecoderTable.Count, 41u);
  EXPECT_TRUE(CompareGuid(&GuidedDecoderTable.Guids[0], &kLzmaCustomDecompressGuid));
  EXPECT_EQ(GuidedDecoderTable.Decoders[0], LzmaDecode);
  // Number n sits in row n because row 0 was taken at start-up. The rows have been through two
  // growths by now, at n = 16 and n = 32, so a growth that failed to carry them over shows here.
  for (uint32_t n = 1; n <= 40; ++n) {
    const EFI_GUID g = Numbered(n);
    EXPECT_TRUE(CompareGuid(&GuidedDecoderTable.Guids[n], &g)) << n;
    EXPECT_EQ(GuidedDecoderTable.GetInfos[n], TestRow::Info) << n;
    EXPECT_EQ(TablesNamed(g), 1u) << n;
  }
}

// Takes every page and every pool block of the sizes the growth to 32 rows
// asks for (512 bytes of GUIDs, 256 for each function array), then gives
// back one 512-byte block: the first array fits, the second does not.
class ExhaustedPool {
 public:
  // The work is in Fill because the ASSERT macros return from the function, which a constructor
  // does not allow.
  ExhaustedPool() { Fill(); }
  // Takes over a block the test allocated itself, so that Release frees it with the rest.
  void Keep(VOID* block) { blocks_.push_back(block); }
  // There is no destructor that does this: a test that needs memory again has to call it. Emptying
  // the lists keeps a second call from freeing anything twice.
  void Release() {
    for (VOID* block : blocks_) EXPECT_EQ(FreePool(block), EFI_SUCCESS);
    for (EFI_PHYSICAL_ADDRESS page : pages_) EXPECT_EQ(FreePages(page, 1), EFI_SUCCESS);
    blocks_.clear();
    pages_.clear();
  }

 private:
  void Fill() {
    // Pages are taken singly, so that free memory split into small pieces is used up too.
    for (;;) {
      EFI_PHYSICAL_ADDRESS page = 0;
      if (AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page) != EFI_SUCCESS) break;
      pages_.push_back(page);
    }
    // One page goes back, so that the pool can cut blocks from it whatever
    // free blocks start-up happened to leave.
    ASSERT_FALSE(pages_.empty());
    EXPECT_EQ(FreePages(pages_.back(), 1), EFI_SUCCESS);
    pages_.pop_back();
    // The larger size goes first. Blocks of 256 bytes could otherwise use up the returned page and
    // leave no 512-byte block to give back.
    for (UINTN size : {UINTN(512), UINTN(256)}) {
      for (VOID* block; (block = AllocateBootPool(size)) != nullptr;) blocks_.push_back(block);
    }
    EXPECT_EQ(AllocateBootPool(512), nullptr);
    ASSERT_FALSE(blocks_.empty());
    // The 512-byte pass ran first, so the front of the list is a block of that size.
    auto first_large = blocks_.begin();
    EXPECT_EQ(FreePool(*first_large), EFI_SUCCESS);
    blocks_.erase(first_large);
    // With that block taken again, nothing is left for a 256-byte array.
    VOID* probe = AllocateBootPool(512);
    EXPECT_NE(probe, nullptr);
    EXPECT_EQ(AllocateBootPool(256), nullptr);
    // Given back, so that the growth under test finds exactly one 512-byte block.
    EXPECT_EQ(FreePool(probe), EFI_SUCCESS);
  }

  // What is still held: an entry leaves its list when it is freed.
  std::vector<EFI_PHYSICAL_ADDRESS> pages_;
  std::vector<VOID*> blocks_;
};

TEST_F(Guided, FailedGrowthLeavesTheTableAsItWas) {
  ExhaustedPool pool;
  // A copy of the capacity, the count and the three array pointers. Comparing it later shows that
  // no pointer was swapped, but says nothing about the rows behind them.
  const GuidedDecoderRows before = GuidedDecoderTable;
  EXPECT_EQ(GrowGuidedDecoderTable(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::memcmp(&GuidedDecoderTable, &before, sizeof before), 0);
  // The block the first new array took went back.
  VOID* again = AllocateBootPool(512);
  ASSERT_NE(again, nullptr);
  // Held again, so the next growth already fails at its first array.
  pool.Keep(again);

  // Registering into a full table fails the same way and changes nothing.
  for (uint32_t n = 1; GuidedDecoderTable.Count < GuidedDecoderTable.Capacity; ++n) {
    const EFI_GUID g = Numbered(n);
    // There may be no pool for the copy of the GUID; the row is in anyway.
    (void)RegisterGuidedDecoder(&g, TestRow::Info, TestRow::Decode);
  }
  const GuidedDecoderRows full = GuidedDecoderTable;
  // The loop above used the numbers from 1 up to fill the 16 rows, so 99 is new and needs a row. A
  // GUID already in the table would have its functions replaced and succeed without growing.
  const EFI_GUID extra = Numbered(99);
  EXPECT_EQ(RegisterGuidedDecoder(&extra, TestRow::Info, TestRow::Decode), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::memcmp(&GuidedDecoderTable, &full, sizeof full), 0);

  pool.Release();
  // The same call that failed now succeeds, so the refusal left nothing behind that blocks a later
  // registration.
  EXPECT_EQ(RegisterGuidedDecoder(&extra, TestRow::Info, TestRow::Decode), EFI_SUCCESS);
  EXPECT_EQ(GuidedDecoderTable.Capacity, full.Capacity + 16);
  EXPECT_TRUE(CompareGuid(&GuidedDecoderTable.Guids[0], &kLzmaCustomDecompressGuid));
  EXPECT_EQ(GuidedDecoderTable.Decoders[0], LzmaDecode);
  // full.Count is the index of the first row added after the growth.
  EXPECT_TRUE(CompareGuid(&GuidedDecoderTable.Guids[full.Count], &extra));
}

TEST_F(Guided, FailedGrowthKeepsTheOldArraysAllocated) {
  ExhaustedPool pool;
  // Keeps the old pointers, so that the arrays can be freed by hand below.
  const GuidedDecoderRows before = GuidedDecoderTable;
  ASSERT_EQ(GrowGuidedDecoderTable(), EFI_OUT_OF_RESOURCES);
  pool.Release();
  // A block already freed would be refused: these three are still live.
  EXPECT_EQ(FreePool(before.Guids), EFI_SUCCESS);
  EXPECT_EQ(FreePool(before.Decoders), EFI_SUCCESS);
  EXPECT_EQ(FreePool(before.GetInfos), EFI_SUCCESS);
}

TEST_F(Guided, PublicationInstallsFromTheLastRowToTheFirstOnOneHandle) {
  // Static, because a member function of a local class cannot reach the automatic variables of the
  // function around it.
  static std::vector<uint32_t> order;
  struct Watch {
    uint32_t Number;
    // The key that RegisterProtocolNotify hands out. It has to be stored in the same object that
    // is the event's context, since Notify reads it from there.
    VOID* Registration = nullptr;
    static VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
      auto* self = static_cast<Watch*>(context);
      VOID* interface = nullptr;
      // Only an installation counts, not the signal of the registration.
      const EFI_GUID g = Numbered(self->Number);
      // With a registration key, LocateProtocol reports only installations not yet returned for
      // that key. Each success is one installation, and the loop ends when none is left.
      while (LocateProtocol(const_cast<EFI_GUID*>(&g), self->Registration, &interface) == EFI_SUCCESS) {
        order.push_back(self->Number);
      }
    }
  } watches[3] = {{1}, {2}, {3}};
  // Each watch is in place before its row is registered. If registration itself installed the
  // protocol, the order below would begin with 1.
  for (Watch& w : watches) {
    const EFI_GUID g = Numbered(w.Number);
    EFI_EVENT event = nullptr;
    ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Watch::Notify, &w, &event), EFI_SUCCESS);
    ASSERT_EQ(RegisterProtocolNotify(const_cast<EFI_GUID*>(&g), event, &w.Registration), EFI_SUCCESS);
    ASSERT_EQ(RegisterGuidedDecoder(&g, TestRow::Info, TestRow::Decode), EFI_SUCCESS);
  }
  // Start-up has already made this handle; the second publication must add to it and not create
  // another.
  EFI_HANDLE handle = GuidedDecoderHandle;
  PublishGuidedDecoders();
  // The numbers 1, 2 and 3 are in rows 1 to 3, so walking from the last row gives 3, 2, 1. Row 0,
  // the LZMA decoder, has no watch.
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(GuidedDecoderHandle, handle);
  for (const Watch& w : watches) {
    const EFI_GUID g = Numbered(w.Number);
    VOID* interface = nullptr;
    EXPECT_EQ(HandleProtocol(handle, const_cast<EFI_GUID*>(&g), &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &GuidedExtractionInstance);
  }
}

TEST_F(Guided, ExtractSectionOfAnUnknownGuidIsUnsupported) {
  const Bytes section = GuidedHeaderOnly(Numbered(7));
  VOID* output = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EXPECT_EQ(ExtractSection(&GuidedExtractionInstance, section.data(), &output, &size, &authentication),
            EFI_UNSUPPORTED);
  EXPECT_EQ(ExtractSection(&GuidedExtractionInstance, nullptr, &output, &size, &authentication),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ExtractSection(&GuidedExtractionInstance, section.data(), nullptr, &size, &authentication),
            EFI_INVALID_PARAMETER);
}

TEST_F(Guided, ExtractSectionHandsOutItsOwnBuffer) {
  const EFI_GUID g = Numbered(8);
  ASSERT_EQ(RegisterGuidedDecoder(&g, TestRow::Info, TestRow::Decode), EFI_SUCCESS);
  const Bytes section = GuidedHeaderOnly(g);
  // The sizes cover a buffer with scratch, a redirect that fills all 64 bytes of Elsewhere, and a
  // row that needs neither buffer.
  struct Case {
    const char* Name;
    UINT32 Output, Scratch;
    bool Redirect;
  } cases[] = {
      {"writes into the buffer", 48, 100, false},
      {"points elsewhere", 64, 0, true},
      {"produces nothing", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestRow::OutputSize = c.Output;
    TestRow::ScratchSize = c.Scratch;
    TestRow::Redirect = c.Redirect;
    // A non-null start value: when no scratch is asked for, the null seen afterwards can only come
    // from a Decode call, even where the output is empty.
    TestRow::ScratchSeen = reinterpret_cast<VOID*>(1);
    // Also non-null, so that the null expected for an empty output has to be written by
    // ExtractSection. The 99 below plays the same part, being none of the sizes used.
    VOID* output = reinterpret_cast<VOID*>(1);
    UINTN size = 99;
    UINT32 authentication = 0;
    ASSERT_EQ(ExtractSection(&GuidedExtractionInstance, section.data(), &output, &size, &authentication),
              EFI_SUCCESS);
    EXPECT_EQ(size, c.Output);
    EXPECT_EQ(authentication, 0x2u);
    EXPECT_EQ(TestRow::ScratchSeen == nullptr, c.Scratch == 0);
    if (c.Output == 0) {
      EXPECT_EQ(output, nullptr);
      continue;
    }
    // Redirected data has to be copied into a pool buffer, because the caller frees what it gets
    // and Elsewhere is static storage.
    ASSERT_NE(output, TestRow::Elsewhere);
    for (UINT32 i = 0; i < c.Output; ++i) {
      ASSERT_EQ(static_cast<UINT8*>(output)[i], c.Redirect ? UINT8(0x40 + i) : UINT8(i)) << i;
    }
    // The caller owns the output. A successful free shows that the pointer is a pool block.
    EXPECT_EQ(FreePool(output), EFI_SUCCESS);
  }
}

TEST_F(Guided, ExtractSectionReturnsTheRowsFailures) {
  const EFI_GUID g = Numbered(9);
  ASSERT_EQ(RegisterGuidedDecoder(&g, TestRow::Info, TestRow::Decode), EFI_SUCCESS);
  const Bytes section = GuidedHeaderOnly(g);
  TestRow::OutputSize = 16;
  TestRow::ScratchSize = 16;
  TestRow::Redirect = false;
  VOID* output = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  TestRow::DecodeResult = EFI_CRC_ERROR;
  EXPECT_EQ(ExtractSection(&GuidedExtractionInstance, section.data(), &output, &size, &authentication),
            EFI_CRC_ERROR);
  EXPECT_EQ(output, nullptr);
  // The field is static and would otherwise make later decodes fail as well.
  TestRow::DecodeResult = EFI_SUCCESS;
  // Registering the same GUID again replaces the functions of its row, so the failure now comes
  // from the info step.
  ASSERT_EQ(RegisterGuidedDecoder(&g, TestRow::OtherInfo, TestRow::Decode), EFI_SUCCESS);
  EXPECT_EQ(ExtractSection(&GuidedExtractionInstance, section.data(), &output, &size, &authentication), EFI_ABORTED);
  // An output no pool can hold.
  ASSERT_EQ(RegisterGuidedDecoder(&g, TestRow::Info, TestRow::Decode), EFI_SUCCESS);
  // Info still succeeds and reports 16 bytes less than 4 GiB. The allocation has to fail before
  // Decode runs, since Decode would write that many bytes.
  TestRow::OutputSize = 0xFFFFFFF0;
  EXPECT_EQ(ExtractSection(&GuidedExtractionInstance, section.data(), &output, &size, &authentication),
            EFI_OUT_OF_RESOURCES);
}

TEST_F(Guided, ExtractSectionDecodesLzmaInBothHeaderForms) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large);
    const Bytes section = SectionsOf(std::string("guided lzma ") + (large ? "large " : "") + "{ raw text \"lzma\" }",
                                     large);
    VOID* output = nullptr;
    UINTN size = 0;
    // Starts non-zero, so the 0 expected below has to be written.
    UINT32 authentication = 0xFF;
    ASSERT_EQ(ExtractSection(&GuidedExtractionInstance, section.data(), &output, &size, &authentication),
              EFI_SUCCESS);
    // What was compressed is itself a section, so the output includes the raw section's header in
    // front of the text.
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(output), static_cast<uint8_t*>(output) + size),
              RawSection(EFI_SECTION_RAW, Text("lzma")));
    EXPECT_EQ(authentication, 0u);
    EXPECT_EQ(FreePool(output), EFI_SUCCESS);
  }
}

TEST_F(Guided, LzmaOfFourGibibytesIsRefusedBeforeAnyAllocation) {
  Bytes section = SectionsOf("guided lzma { raw text \"x\" }");
  // 24 bytes of section header, 5 of LZMA properties and 4 of the size's low half lead to byte 33,
  // the lowest byte of the high half.
  section[24 + 5 + 4] = 1;  // decoded size 2^32 + its low half
  VOID* output = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  // An allocation that failed would give EFI_OUT_OF_RESOURCES, so this status tells the two
  // refusals apart.
  EXPECT_EQ(ExtractSection(&GuidedExtractionInstance, section.data(), &output, &size, &authentication),
            EFI_INVALID_PARAMETER);
}

}  // namespace
