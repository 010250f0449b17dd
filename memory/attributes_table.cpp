// The memory attributes table: a layout record of code ranges per runtime
// image, the memory map with those images split into read-only code and
// non-executable data, and the table of its runtime descriptors.
#include "base/memory_routines.h"
#include "base/util.h"
#include "common/table_pointers.h"
#include "efi/pe.h"
#include "memory/attributes_table_internal.h"
#include "memory/memory_internal.h"

constinit LIST_ENTRY ImageLayoutList = {&ImageLayoutList, &ImageLayoutList};
constinit UINT64 LayoutCount = 0;
constinit UINT64 MaxCodeRanges = 0;
constinit PriorityLock ImageLayoutLock = MakePriorityLock(TPL_NOTIFY);
constinit bool AttributesTableEnabled = true;
constinit EFI_MEMORY_ATTRIBUTES_TABLE* PublishedAttributesTable = nullptr;

namespace {

// The attribute bits the table keeps of each descriptor.
constexpr UINT64 kTableAttributes = EFI_MEMORY_RUNTIME | EFI_MEMORY_RO | EFI_MEMORY_XP;
// Placeholder installed before the first table, so that the configuration
// table has its entry (and its array its size) before the map is read.
constexpr UINTN kPlaceholderTable = ~UINTN{0};
// Reading the split map allocates pool, which can change the map; a map that
// keeps growing after this many attempts is given up on.
constexpr UINT32 kMapAttempts = 8;
// Republications asked for while one is under way (from runtime allocations
// made by the configuration table or by notifications of its group) are
// made after it, at most this many times.
constexpr UINT32 kRepublishRounds = 4;

constinit bool Publishing = false;
constinit bool RepublishWanted = false;

// --- Image headers -------------------------------------------------------------

// Reads of the image's headers, all bounded by ImageSize: a runtime entry
// whose headers lie outside its own image is not read past it.
struct ImageBytes {
  UINT64 Base;
  UINT64 Size;

  bool Has(UINT64 offset, UINT64 length) const { return offset <= Size && length <= Size - offset; }
  UINT16 U16(UINT64 offset) const { return LoadField<UINT16>(AddressToPointer<VOID>(Base + offset)); }
  UINT32 U32(UINT64 offset) const { return LoadField<UINT32>(AddressToPointer<VOID>(Base + offset)); }
};

constexpr UINT64 kDosLfanewOffset = offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew);
constexpr UINT64 kFileHeaderOffset = offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader);
constexpr UINT64 kOptionalHeaderOffset = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader);
// SectionAlignment sits at the same place in PE32 and PE32+ optional headers.
constexpr UINT64 kSectionAlignmentOffset = offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SectionAlignment);
static_assert(kSectionAlignmentOffset == offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.SectionAlignment));

// Where the PE signature of the image lies, or false without one (a TE
// image, or headers outside the image).
bool FindPeHeader(const ImageBytes& image, UINT64* pe) {
  UINT64 at = 0;
  if (image.Has(0, sizeof(EFI_IMAGE_DOS_HEADER)) && image.U16(0) == EFI_IMAGE_DOS_SIGNATURE) {
    at = image.U32(kDosLfanewOffset);
  }
  if (!image.Has(at, kOptionalHeaderOffset) || image.U32(at) != EFI_IMAGE_NT_SIGNATURE) return false;
  *pe = at;
  return true;
}

// SizeOfRawData rounded up to whole pages in 32-bit arithmetic: a size that
// wraps becomes 0, which validation refuses.
UINT64 CodeSizeOf(UINT32 raw_size) { return static_cast<UINT32>(raw_size + 0xFFFu) & ~UINT32{0xFFF}; }

// --- Records -------------------------------------------------------------------

void FreeLayoutRecord(ImageLayoutRecord* record) {
  for (CodeRangeRecord* code : LIST_RANGE(&record->CodeList, CodeRangeRecord, Link)) {
    RemoveEntryList(&code->Link);
    code->Tag = 0;
    (void)FreePool(code);
  }
  record->Tag = 0;
  (void)FreePool(record);
}

// Inserts after every range that starts at or below the new one.
void InsertCodeRange(ImageLayoutRecord* record, CodeRangeRecord* code) {
  LIST_ENTRY* position = &record->CodeList;
  for (CodeRangeRecord* c : LIST_RANGE(&record->CodeList, CodeRangeRecord, Link)) {
    if (c->CodeStart > code->CodeStart) break;
    position = &c->Link;
  }
  InsertAfter(position, &code->Link);
}

// The ranges, in order, each non-empty, page-aligned, inside the image and
// after the end of the one before.
bool CodeRangesFit(const ImageLayoutRecord* record) {
  UINT64 image_end = 0;
  if (!AddFits(record->ImageBase, record->ImageSize, &image_end)) return false;
  UINT64 previous_end = record->ImageBase;
  for (CodeRangeRecord* c : LIST_RANGE(const_cast<LIST_ENTRY*>(&record->CodeList), CodeRangeRecord, Link)) {
    UINT64 end = 0;
    if (c->CodeSize == 0 || c->CodeStart < record->ImageBase || !AddFits(c->CodeStart, c->CodeSize, &end)) return false;
    if (end > image_end || c->CodeStart < previous_end) return false;
    // Pieces start where the code does; a range off a page boundary could
    // only be described by a descriptor that starts inside a page.
    if (!IsAligned(c->CodeStart, kPageSize)) return false;
    previous_end = end;
  }
  return true;
}

// Inserts after every record whose ImageBase is at or below the new one's.
void LinkLayoutRecord(ImageLayoutRecord* record) {
  AcquirePriorityLock(&ImageLayoutLock);
  LIST_ENTRY* position = &ImageLayoutList;
  for (ImageLayoutRecord* r : LIST_RANGE(&ImageLayoutList, ImageLayoutRecord, Link)) {
    if (r->ImageBase > record->ImageBase) break;
    position = &r->Link;
  }
  InsertAfter(position, &record->Link);
  ++LayoutCount;
  MaxCodeRanges = Max(MaxCodeRanges, record->CodeCount);
  ReleasePriorityLock(&ImageLayoutLock);
}

// --- The split -----------------------------------------------------------------

// Writes pieces of one descriptor into the map, in place. The bound of the
// reserve guarantees that the pieces never reach a descriptor not yet read.
class PieceWriter {
 public:
  PieceWriter(UINT8* map, UINTN descriptor_size) : map_(map), descriptor_size_(descriptor_size) {}

  void Start(const EFI_MEMORY_DESCRIPTOR& d) {
    source_ = d;
    first_ = count_;
  }
  // A piece of D's type from `start`, covering `bytes` rounded up to pages.
  void Emit(UINT64 start, UINT64 bytes, UINT64 attribute) {
    const UINT64 pages = BytesToPages(bytes);
    if (pages == 0) return;
    EFI_MEMORY_DESCRIPTOR* d = At(count_++);
    FillZero(d, descriptor_size_);
    d->Type = source_.Type;
    d->PhysicalStart = start;
    d->VirtualStart = 0;
    d->NumberOfPages = pages;
    d->Attribute = attribute;
  }
  void Data(UINT64 start, UINT64 end) { Emit(start, end - start, source_.Attribute | EFI_MEMORY_XP); }
  void Code(UINT64 start, UINT64 size) { Emit(start, size, (source_.Attribute & ~EFI_MEMORY_XP) | EFI_MEMORY_RO); }
  // The rest of D up to `end`: the last data piece grows to reach it, or a
  // data piece is added after the last code piece.
  void Finish(UINT64 from, UINT64 end) {
    if (from >= end) return;
    EFI_MEMORY_DESCRIPTOR* last = count_ > first_ ? At(count_ - 1) : nullptr;
    if (last != nullptr && (last->Attribute & EFI_MEMORY_XP) != 0) {
      last->NumberOfPages = BytesToPages(end - last->PhysicalStart);
    } else {
      Data(from, end);
    }
  }
  // D unchanged, when no layout record lies inside it.
  void Keep() {
    EFI_MEMORY_DESCRIPTOR* d = At(count_++);
    FillZero(d, descriptor_size_);
    *d = source_;
  }
  UINTN Count() const { return count_; }
  EFI_MEMORY_DESCRIPTOR* At(UINTN index) const {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_ + index * descriptor_size_);
  }

 private:
  UINT8* map_;
  UINTN descriptor_size_;
  EFI_MEMORY_DESCRIPTOR source_ = {};
  UINTN first_ = 0;
  UINTN count_ = 0;
};

// The end of a descriptor, saturated at the top of the address space.
UINT64 DescriptorEnd(const EFI_MEMORY_DESCRIPTOR& d) {
  UINT64 end = 0;
  if (d.NumberOfPages > (~UINT64{0} >> kPageShift) || !AddFits(d.PhysicalStart, PagesToBytes(d.NumberOfPages), &end)) {
    return ~UINT64{0};
  }
  return end;
}

// Replaces D by its pieces: the records lying wholly inside it, each as data
// up to every code range, the code range itself, and data to the image end.
void SplitDescriptor(const EFI_MEMORY_DESCRIPTOR& d, PieceWriter* out) {
  const UINT64 start = d.PhysicalStart;
  const UINT64 end = DescriptorEnd(d);
  out->Start(d);
  UINT64 p = start;
  bool split = false;
  // The list is sorted by base, and P only grows, so one walk finds every
  // record in turn: the first at or above P that ends inside D.
  for (ImageLayoutRecord* record : LIST_RANGE(&ImageLayoutList, ImageLayoutRecord, Link)) {
    const UINT64 record_end = record->ImageBase + record->ImageSize;  // proven not to wrap when added
    if (record->ImageBase < p || record_end > end) continue;
    split = true;
    for (CodeRangeRecord* code : LIST_RANGE(&record->CodeList, CodeRangeRecord, Link)) {
      if (p >= end) break;
      if (code->CodeStart < p) continue;
      out->Data(p, code->CodeStart);
      out->Code(code->CodeStart, code->CodeSize);
      p = code->CodeStart + code->CodeSize;
    }
    if (p < record_end) out->Data(p, record_end);
    // The data piece above covered the image's last page whole.
    p = Max(p, AlignUp(record_end, kPageSize));
  }
  if (!split) {
    out->Keep();
    return;
  }
  out->Finish(p, end);
}

void SwapDescriptors(EFI_MEMORY_DESCRIPTOR* a, EFI_MEMORY_DESCRIPTOR* b) {
  const EFI_MEMORY_DESCRIPTOR t = *a;
  *a = *b;
  *b = t;
}

bool NeedsNoExecute(EFI_MEMORY_TYPE type) {
  return type == EfiRuntimeServicesData || type == EfiMemoryMappedIO || type == EfiMemoryMappedIOPortSpace;
}

// --- Publication ---------------------------------------------------------------

EFI_STATUS InstallTable(VOID* table) {
  if (BootServices == nullptr) return EFI_NOT_AVAILABLE_YET;
  return BootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(&EFI_MEMORY_ATTRIBUTES_TABLE_GUID), table);
}

// Whether the configuration table's entry for the table holds `table`.
bool InstalledTableIs(const VOID* table) {
  if (SystemTable == nullptr || SystemTable->ConfigurationTable == nullptr) return false;
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = SystemTable->ConfigurationTable[i];
    if (CompareGuid(&entry.VendorGuid, &EFI_MEMORY_ATTRIBUTES_TABLE_GUID)) return entry.VendorTable == table;
  }
  return false;
}

// The split map in new pool, or null when it cannot be had.
EFI_MEMORY_DESCRIPTOR* ReadSplitMap(UINTN* size, UINTN* descriptor_size) {
  UINTN key = 0;
  UINT32 version = 0;
  *size = 0;
  EFI_STATUS status = GetSplitMemoryMap(size, nullptr, &key, descriptor_size, &version);
  for (UINT32 attempt = 0; attempt < kMapAttempts && status == EFI_BUFFER_TOO_SMALL; ++attempt) {
    auto* map = static_cast<EFI_MEMORY_DESCRIPTOR*>(AllocateBootPool(*size));
    if (map == nullptr) return nullptr;
    status = GetSplitMemoryMap(size, map, &key, descriptor_size, &version);
    if (status == EFI_SUCCESS) return map;
    (void)FreePool(map);
  }
  return nullptr;
}

// The runtime descriptors of the map as a new table, or null.
EFI_MEMORY_ATTRIBUTES_TABLE* BuildTable(const EFI_MEMORY_DESCRIPTOR* map, UINTN size, UINTN descriptor_size) {
  const auto* bytes = reinterpret_cast<const UINT8*>(map);
  const UINTN count = size / descriptor_size;
  auto descriptor = [&](UINTN i) { return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(bytes + i * descriptor_size); };
  auto is_runtime = [](const EFI_MEMORY_DESCRIPTOR* d) {
    return d->Type == EfiRuntimeServicesCode || d->Type == EfiRuntimeServicesData;
  };
  UINTN entries = 0;
  for (UINTN i = 0; i < count; ++i) entries += is_runtime(descriptor(i)) ? 1 : 0;

  auto* table = static_cast<EFI_MEMORY_ATTRIBUTES_TABLE*>(
      AllocateBootPool(sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) + entries * descriptor_size));
  if (table == nullptr) return nullptr;
  table->Version = EFI_MEMORY_ATTRIBUTES_TABLE_VERSION;
  table->NumberOfEntries = static_cast<UINT32>(entries);
  table->DescriptorSize = static_cast<UINT32>(descriptor_size);
  table->Reserved = 0;
  UINT8* out = reinterpret_cast<UINT8*>(table + 1);
  for (UINTN i = 0; i < count; ++i) {
    if (!is_runtime(descriptor(i))) continue;
    CopyMem(out, descriptor(i), descriptor_size);
    reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(out)->Attribute &= kTableAttributes;
    out += descriptor_size;
  }
  return table;
}

void PublishOnce() {
  const bool first = PublishedAttributesTable == nullptr;
  if (first) (void)InstallTable(AddressToPointer<VOID>(kPlaceholderTable));

  UINTN size = 0;
  UINTN descriptor_size = 0;
  EFI_MEMORY_DESCRIPTOR* map = ReadSplitMap(&size, &descriptor_size);
  EFI_MEMORY_ATTRIBUTES_TABLE* table = map != nullptr ? BuildTable(map, size, descriptor_size) : nullptr;
  if (map != nullptr) (void)FreePool(map);
  // The notifications of the installations may load a runtime image that
  // switches the feature off: from then on no table may stay installed.
  if (table == nullptr || !AttributesTableEnabled || EFI_ERROR(InstallTable(table)) || !AttributesTableEnabled) {
    if (table != nullptr) {
      // The switch withdraws only a table it knows of; one it found
      // installed in the middle of its publication goes here.
      if (InstalledTableIs(table)) (void)InstallTable(nullptr);
      (void)FreePool(table);
    }
    // A placeholder left behind would hand the operating system an address
    // with every bit set as a table: without any table it reads the map.
    if (first && InstalledTableIs(AddressToPointer<VOID>(kPlaceholderTable))) (void)InstallTable(nullptr);
    return;
  }
  if (PublishedAttributesTable != nullptr) (void)FreePool(PublishedAttributesTable);
  PublishedAttributesTable = table;
}

}  // namespace

// --- Layout records ------------------------------------------------------------

VOID AddImageLayoutRecord(EFI_RUNTIME_IMAGE_ENTRY* Entry) {
  // Switched off, the records would describe a map nobody splits.
  if (Entry == nullptr || !AttributesTableEnabled) return;
  const ImageBytes image{PointerToAddress(Entry->ImageBase), Entry->ImageSize};
  UINT64 image_end = 0;
  // An image off a page boundary, or one that wraps, cannot be described.
  if (!IsAligned(image.Base, kPageSize) || !AddFits(image.Base, image.Size, &image_end)) return;

  auto* record = static_cast<ImageLayoutRecord*>(AllocateBootPool(sizeof(ImageLayoutRecord)));
  if (record == nullptr) return;
  record->Tag = kImageLayoutTag;
  MarkUnlinked(&record->Link);
  record->ImageBase = image.Base;
  record->ImageSize = image.Size;
  record->CodeCount = 0;
  InitializeListHead(&record->CodeList);

  UINT64 pe = 0;
  if (!FindPeHeader(image, &pe)) {
    FreeLayoutRecord(record);
    return;
  }
  const UINT64 file_header = pe + kFileHeaderOffset;
  const UINT16 sections = image.U16(file_header + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections));
  const UINT16 optional_size = image.U16(file_header + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  const UINT64 table = pe + kOptionalHeaderOffset + optional_size;
  if (!image.Has(pe + kSectionAlignmentOffset, sizeof(UINT32)) ||
      !image.Has(table, UINT64(sections) * sizeof(EFI_IMAGE_SECTION_HEADER))) {
    FreeLayoutRecord(record);
    return;
  }
  if (!IsAligned(image.U32(pe + kSectionAlignmentOffset), kPageSize)) {
    DisableAttributesTable();
    FreeLayoutRecord(record);
    return;
  }

  for (UINT64 i = 0; i < sections; ++i) {
    const UINT64 header = table + i * sizeof(EFI_IMAGE_SECTION_HEADER);
    if ((image.U32(header + offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics)) & IMAGE_SCN_CNT_CODE) == 0) continue;
    auto* code = static_cast<CodeRangeRecord*>(AllocateBootPool(sizeof(CodeRangeRecord)));
    if (code == nullptr) {
      FreeLayoutRecord(record);
      return;
    }
    code->Tag = kCodeRangeTag;
    // Wraps for an address past the top; validation refuses the range then.
    code->CodeStart = image.Base + image.U32(header + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress));
    code->CodeSize = CodeSizeOf(image.U32(header + offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData)));
    InsertCodeRange(record, code);
    ++record->CodeCount;
  }
  if (record->CodeCount == 0) {
    DisableAttributesTable();
    FreeLayoutRecord(record);
    return;
  }
  // A layout that does not fit drops this record only; the feature stays.
  if (!CodeRangesFit(record)) {
    FreeLayoutRecord(record);
    return;
  }
  LinkLayoutRecord(record);
  // The image's pages and its runtime entry were taken before the record
  // existed, and the table published then shows the image whole: once the
  // table is live it is rebuilt with the split.
  if (MemoryAttributesTableLive) PublishMemoryAttributesTable();
}

VOID RemoveImageLayoutRecord(EFI_RUNTIME_IMAGE_ENTRY* Entry) {
  if (Entry == nullptr) return;
  const UINT64 base = PointerToAddress(Entry->ImageBase);
  ImageLayoutRecord* found = nullptr;
  AcquirePriorityLock(&ImageLayoutLock);
  for (ImageLayoutRecord* r : LIST_RANGE(&ImageLayoutList, ImageLayoutRecord, Link)) {
    if (r->ImageBase == base && r->ImageSize == Entry->ImageSize) {
      found = r;
      break;
    }
  }
  if (found != nullptr) {
    RemoveEntryList(&found->Link);
    MarkUnlinked(&found->Link);
    --LayoutCount;
  }
  ReleasePriorityLock(&ImageLayoutLock);
  if (found != nullptr) FreeLayoutRecord(found);
}

// --- The split map -------------------------------------------------------------

UINT64 SplitReserve() { return (2 * MaxCodeRanges + 1) * LayoutCount; }

VOID SplitMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN DescriptorSize) {
  if (DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return;
  auto* bytes = reinterpret_cast<UINT8*>(MemoryMap);
  const UINTN count = *MemoryMapSize / DescriptorSize;
  const UINT64 reserve = SplitReserve();

  // The descriptors move up by the reserve and the pieces are written from
  // the start: descriptor i is read before the pieces of the first i reach
  // slot reserve + i, since together they add at most `reserve` pieces.
  if (reserve != 0 && count != 0) CopyMem(bytes + reserve * DescriptorSize, bytes, count * DescriptorSize);
  PieceWriter out(bytes, DescriptorSize);
  for (UINTN i = 0; i < count; ++i) {
    const EFI_MEMORY_DESCRIPTOR d = *reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(bytes + (reserve + i) * DescriptorSize);
    SplitDescriptor(d, &out);
  }
  const UINTN pieces = out.Count();

  // Insertion sort by start: the map is already nearly in order (the GCD's
  // reserved and I/O descriptors come last), and starts are unique.
  for (UINTN i = 1; i < pieces; ++i) {
    for (UINTN j = i; j > 0 && out.At(j - 1)->PhysicalStart > out.At(j)->PhysicalStart; --j) {
      SwapDescriptors(out.At(j - 1), out.At(j));
    }
  }

  for (UINTN i = 0; i < pieces; ++i) {
    if (NeedsNoExecute(out.At(i)->Type)) out.At(i)->Attribute |= EFI_MEMORY_XP;
  }

  UINTN merged = 0;
  for (UINTN i = 0; i < pieces; ++i) {
    EFI_MEMORY_DESCRIPTOR* d = out.At(i);
    EFI_MEMORY_DESCRIPTOR* run = merged != 0 ? out.At(merged - 1) : nullptr;
    if (run != nullptr && run->Type == d->Type && run->Attribute == d->Attribute &&
        run->PhysicalStart + PagesToBytes(run->NumberOfPages) == d->PhysicalStart) {
      run->NumberOfPages += d->NumberOfPages;
      continue;
    }
    if (merged != i) CopyMem(out.At(merged), d, DescriptorSize);
    ++merged;
  }
  *MemoryMapSize = merged * DescriptorSize;
}

EFI_STATUS EFIAPI GetSplitMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                    UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  if (!AttributesTableEnabled) return GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  // The reserve is counted in descriptors, so their size is needed even
  // when the caller does not ask for it.
  UINTN own_descriptor_size = 0;
  UINTN* descriptor_size = DescriptorSize != nullptr ? DescriptorSize : &own_descriptor_size;

  AcquirePriorityLock(&ImageLayoutLock);
  const UINT64 reserve = SplitReserve();
  const UINTN buffer_size = *MemoryMapSize;
  EFI_STATUS status = GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, descriptor_size, DescriptorVersion);
  const UINT64 reserve_bytes = reserve * *descriptor_size;
  if (status == EFI_BUFFER_TOO_SMALL) {
    *MemoryMapSize += reserve_bytes;
  } else if (status == EFI_SUCCESS) {
    if (buffer_size - *MemoryMapSize < reserve_bytes) {
      *MemoryMapSize += reserve_bytes;
      status = EFI_BUFFER_TOO_SMALL;
    } else {
      SplitMemoryMap(MemoryMapSize, MemoryMap, *descriptor_size);
    }
  }
  ReleasePriorityLock(&ImageLayoutLock);
  return status;
}

// --- The table -----------------------------------------------------------------

VOID PublishMemoryAttributesTable() {
  if (ExitBootServicesDone || !AttributesTableEnabled) return;
  if (Publishing) {
    RepublishWanted = true;
    return;
  }
  Publishing = true;
  for (UINT32 round = 0; round < kRepublishRounds; ++round) {
    RepublishWanted = false;
    PublishOnce();
    if (!RepublishWanted || ExitBootServicesDone || !AttributesTableEnabled) break;
  }
  Publishing = false;
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID*) {
  // Live first, so that runtime memory the publication itself causes (the
  // configuration table growing, notifications of the table's group) is
  // described by the table it ends with.
  MemoryAttributesTableLive = true;
  PublishMemoryAttributesTable();
}

VOID DisableAttributesTable() {
  if (!AttributesTableEnabled) return;
  AttributesTableEnabled = false;
  if (BootServices == nullptr) return;
  BootServices->GetMemoryMap = GetMemoryMap;
  (void)RecomputeTableCrc(&BootServices->Hdr);
  // A table published before no longer describes the runtime images that
  // follow: withdrawn, the operating system falls back to the memory map.
  if (PublishedAttributesTable != nullptr && !ExitBootServicesDone) {
    if (!EFI_ERROR(InstallTable(nullptr))) {
      (void)FreePool(PublishedAttributesTable);
      PublishedAttributesTable = nullptr;
    }
  }
}

// --- Invariants ----------------------------------------------------------------

bool CheckImageLayoutInvariants(const char** why) {
  auto fail = [&](const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  UINT64 count = 0;
  UINT64 previous_base = 0;
  for (ImageLayoutRecord* r : LIST_RANGE(&ImageLayoutList, ImageLayoutRecord, Link)) {
    if (r->Tag != kImageLayoutTag) return fail("a layout record lacks its tag");
    if (count != 0 && r->ImageBase < previous_base) return fail("the layout records are not sorted by base");
    previous_base = r->ImageBase;
    UINT64 codes = 0;
    for (CodeRangeRecord* c : LIST_RANGE(&r->CodeList, CodeRangeRecord, Link)) {
      if (c->Tag != kCodeRangeTag) return fail("a code range lacks its tag");
      ++codes;
    }
    if (codes != r->CodeCount) return fail("a record's CodeCount is not the length of its list");
    if (codes == 0) return fail("a layout record has no code range");
    if (codes > MaxCodeRanges) return fail("a record has more code ranges than MaxCodeRanges");
    if (!CodeRangesFit(r)) return fail("a record's code ranges do not fit its image");
    ++count;
  }
  if (count != LayoutCount) return fail("LayoutCount is not the length of the list");
  return true;
}
