// The QEMU stage's logic on the host: finding the core in a volume from
// outside, the hand-off list it writes, the resources it makes of the PVH
// memory map and the identity map it loads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/hand_off_list.h"
#include "efi/pi_fv.h"
#include "platform/qemu/hand_off.h"
#include "platform/qemu/memory_plan.h"
#include "platform/qemu/volume.h"
#include "tools/fvtool/fvtool.h"

namespace {

constexpr const char* kCoreGuid = "D6A2CB7F-6A18-4E2F-B43B-9920A733700A";

// Wraps the text in a volume block and lets fvtool parse and build it. The checks are EXPECT and
// not ASSERT, because GoogleTest allows ASSERT only in functions that return void.
std::vector<uint8_t> Build(const std::string& files, const std::string& options = "") {
  const std::string manifest = "volume {\n" + options + "\n" + files + "\n}\n";
  fvtool::Volume volume;
  std::string error;
  EXPECT_TRUE(fvtool::ParseManifest(manifest, ".", {}, &volume, &error)) << error;
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(fvtool::BuildVolume(volume, &bytes, &error)) << error;
  return bytes;
}

std::string CoreFile(const std::string& sections) {
  return std::string("file dxe-core ") + kCoreGuid + " { " + sections + " }";
}

// The finder over a heap copy of exactly `size` bytes, so that a read past
// the module is caught by AddressSanitizer.
StageFault Find(const std::vector<uint8_t>& bytes, size_t size, CoreImage* found, std::vector<uint8_t>* copy) {
  // The image pointer in *found points into *copy, so the caller has to keep the copy for as long
  // as it uses the result.
  copy->assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  // Assigning may leave spare capacity, in which a read past the end could go unnoticed.
  copy->shrink_to_fit();
  return FindCoreImage(copy->data(), size, found);
}

// Adds up 16-bit little-endian words modulo 0x10000; a last odd byte is ignored. A header whose
// checksum is right gives 0.
uint16_t HeaderSum(const uint8_t* header, size_t length) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum = static_cast<uint16_t>(sum + (header[i] | header[i + 1] << 8));
  return sum;
}

// The offset of the first file of a volume without an extended header.
size_t FirstFile(const std::vector<uint8_t>& v) {
  // Files start on 8-byte borders, so the header length is rounded up: 72 stays 72, and 73 would
  // give 80.
  EFI_FIRMWARE_VOLUME_HEADER header;
  std::memcpy(&header, v.data(), sizeof(header));
  return (header.HeaderLength + 7u) & ~7u;
}

// Makes the header's bytes add up to 0 modulo 256 again. The data checksum at 0x11 and the state
// at 0x17 do not count, so the loop's sum has them taken out afterwards. Needed after an edit to
// the file header, or the checksum fault would hide the one under test.
void FixFileHeaderChecksum(std::vector<uint8_t>* v, size_t at) {
  uint8_t* h = v->data() + at;
  h[0x10] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER); ++i) sum = static_cast<uint8_t>(sum + h[i]);
  sum = static_cast<uint8_t>(sum - h[0x11] - h[0x17]);
  h[0x10] = static_cast<uint8_t>(-sum);
}

TEST(StageVolume, FindsTheCoreFilesImageBehindOtherFiles) {
  const std::vector<uint8_t> v = Build(
      "file freeform 11111111-2222-3333-4444-555555555555 { raw text \"not the core\" }\n" +
      CoreFile("ui \"DxeCore\" pe32 text \"MZ-image-bytes\""));
  CoreImage core{};
  std::vector<uint8_t> copy;
  const StageFault fault = Find(v, v.size(), &core, &copy);
  ASSERT_EQ(fault.Reason, nullptr) << fault.Reason;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(core.Image), core.ImageSize), "MZ-image-bytes");
  EFI_GUID expected;
  ASSERT_TRUE(fvtool::ParseGuid(kCoreGuid, &expected));
  EXPECT_EQ(std::memcmp(&core.FileName, &expected, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(core.VolumeLength, v.size());
}

TEST(StageVolume, ReadsVolumesOfBothErasePolaritiesWithNamesAndLargeFiles) {
  const std::string image = CoreFile("pe32 text \"MZimage\"");
  // The ffs3 round also asks for a large core file, so that the finder has to cope with that file
  // header as well.
  for (const std::string options : {"erase-polarity 0", "name 9F5B3C1D-0000-4000-8000-0123456789AB",
                                    "filesystem ffs3"}) {
    const std::string files = options == "filesystem ffs3" ? CoreFile("large pe32 text \"MZimage\"") : image;
    const std::vector<uint8_t> v = Build(files, options);
    CoreImage core{};
    std::vector<uint8_t> copy;
    const StageFault fault = Find(v, v.size(), &core, &copy);
    ASSERT_EQ(fault.Reason, nullptr) << options << ": " << fault.Reason;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(core.Image), core.ImageSize), "MZimage") << options;
  }
}

TEST(StageVolume, RefusesEachFaultWithItsOwnReasonAndExit) {
  const std::vector<uint8_t> good = Build(CoreFile("pe32 text \"MZimage\""));
  struct Case {
    // More than a label: the loop below compares it with "header checksum" and "signature" to
    // decide whether to repair the checksum, so renaming a case can change what it tests.
    const char* name;
    std::vector<uint8_t> bytes;
    StageExit code;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({"short module", std::vector<uint8_t>(good.begin(), good.begin() + 40), kStageBadVolume,
                   "smaller than a firmware volume header"});
  {
    std::vector<uint8_t> v = good;
    v[0x28] = 'X';
    cases.push_back({"signature", v, kStageBadVolume, "not a firmware volume"});
  }
  {
    std::vector<uint8_t> v = good;
    v[0x10] ^= 1;
    cases.push_back({"file system", v, kStageBadVolume, "not FFS2 or FFS3"});
  }
  {
    std::vector<uint8_t> v = good;
    // Damages the high byte of the checksum itself, and the loop below leaves it that way.
    v[0x33] ^= 0x40;
    cases.push_back({"header checksum", v, kStageBadVolume, "checksum is wrong"});
  }
  // The header still states the full length, which is now 8 bytes more than the module has.
  cases.push_back({"module cut short", std::vector<uint8_t>(good.begin(), good.end() - 8), kStageBadVolume,
                   "longer than the module"});
  {
    std::vector<uint8_t> v = good;
    const size_t at = FirstFile(v);
    // The file size is a 24-bit little-endian number; these three bytes make it 0x00FFF0, or
    // 65520.
    v[at + 0x14] = 0xF0;
    v[at + 0x15] = 0xFF;
    v[at + 0x16] = 0x00;
    FixFileHeaderChecksum(&v, at);
    cases.push_back({"file size", v, kStageBadVolume, "a file runs past the volume"});
  }
  {
    std::vector<uint8_t> v = good;
    v[FirstFile(v) + 0x12] ^= 0;  // unchanged type, but a broken header checksum
    v[FirstFile(v) + 0x10] ^= 0x5A;
    cases.push_back({"file header checksum", v, kStageBadVolume, "file header's checksum"});
  }
  {
    std::vector<uint8_t> v = good;
    const size_t at = FirstFile(v);
    // The state byte is not part of the file header's checksum, so no repair is needed here.
    v[at + 0x17] &= static_cast<uint8_t>(~EFI_FILE_DELETED);  // erase polarity 1: a set bit is a cleared one
    cases.push_back({"deleted core file", v, kStageNoCoreFile, "no DXE core file"});
  }
  cases.push_back({"no core file", Build("file driver 11111111-2222-3333-4444-555555555555 { pe32 text \"MZx\" }"),
                   kStageNoCoreFile, "no DXE core file"});
  cases.push_back({"no image section", Build(CoreFile("ui \"DxeCore\" raw text \"data\"")), kStageBadCoreImage,
                   "no PE32 or TE section"});
  cases.push_back({"compressed image", Build(CoreFile("compress standard { pe32 text \"MZimage\" }")),
                   kStageBadCoreImage, "compressed or GUID-defined"});
  {
    std::vector<uint8_t> v = Build(CoreFile("ui \"DxeCore\" pe32 text \"MZimage\""));
    // The first section starts right behind the 24-byte file header, with its own 24-bit size in
    // front. The two bytes written below make that size 0x1F0, or 496.
    const size_t section = FirstFile(v) + sizeof(EFI_FFS_FILE_HEADER);
    v[section] = 0xF0;  // the first section claims more than the file holds
    v[section + 1] = 0x01;
    cases.push_back({"section size", v, kStageBadCoreImage, "runs past the file"});
  }
  for (const Case& c : cases) {
    // Volume header edits keep the header checksum right unless that is the fault.
    std::vector<uint8_t> bytes = c.bytes;
    // The other edits would otherwise risk being reported as a wrong checksum. The module of 40
    // bytes is left alone, as it is too short to hold the header copied below.
    if (bytes.size() >= 64 && std::string(c.name) != "header checksum" && std::string(c.name) != "signature") {
      EFI_FIRMWARE_VOLUME_HEADER header;
      std::memcpy(&header, bytes.data(), sizeof(header));
      // Keeps the sum below from reading past the end of the bytes.
      if (header.HeaderLength <= bytes.size()) {
        bytes[0x32] = bytes[0x33] = 0;
        const uint16_t sum = HeaderSum(bytes.data(), header.HeaderLength);
        bytes[0x32] = static_cast<uint8_t>(-sum);
        bytes[0x33] = static_cast<uint8_t>((-sum) >> 8);
      }
    }
    CoreImage core{};
    std::vector<uint8_t> copy;
    const StageFault fault = Find(bytes, bytes.size(), &core, &copy);
    ASSERT_NE(fault.Reason, nullptr) << c.name;
    EXPECT_EQ(fault.Code, c.code) << c.name << ": " << fault.Reason;
    // Looks for a part of the reason, so its wording may change around that part.
    EXPECT_NE(std::string(fault.Reason).find(c.reason), std::string::npos) << c.name << ": " << fault.Reason;
  }
}

// The field must be zero while the sum is taken; the negated sum then brings the total to 0. The
// vector must hold at least HeaderLength bytes.
void FixHeaderChecksum(std::vector<uint8_t>* v) {
  EFI_FIRMWARE_VOLUME_HEADER header;
  std::memcpy(&header, v->data(), sizeof(header));
  (*v)[0x32] = (*v)[0x33] = 0;
  const uint16_t sum = static_cast<uint16_t>(-HeaderSum(v->data(), header.HeaderLength));
  (*v)[0x32] = static_cast<uint8_t>(sum);
  (*v)[0x33] = static_cast<uint8_t>(sum >> 8);
}

// A volume cut anywhere, with its length claiming the cut: the walk meets
// cut files and sections and must refuse them without reading past the cut.
TEST(StageVolume, EveryCutOfAVolumeIsRefusedWithoutAReadPastIt) {
  const std::vector<uint8_t> v = Build(
      "file freeform 11111111-2222-3333-4444-555555555555 { raw text \"first\" }\n" +
      CoreFile("ui \"DxeCore\" pe32 text \"MZimage\""));
  // One more than the largest cut, which means that no cut has been accepted so far.
  size_t found_from = v.size() + 1;
  for (size_t size = 0; size < v.size(); ++size) {
    std::vector<uint8_t> cut(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(size));
    // With one block map entry and its terminator the header takes 56 + 8 + 8 = 72 bytes. A
    // shorter cut does not hold all of it, so its length and checksum are left as they are.
    if (size >= 72) {
      const uint64_t length = size;
      std::memcpy(cut.data() + 0x20, &length, sizeof(length));
      FixHeaderChecksum(&cut);
    }
    CoreImage core{};
    std::vector<uint8_t> copy;
    const StageFault fault = Find(cut, size, &core, &copy);
    if (fault.Reason == nullptr) {
      found_from = std::min(found_from, size);
      EXPECT_LE(core.Image + core.ImageSize, copy.data() + size) << size;
    }
  }
  // Only a cut behind the whole core file can still yield the image: the
  // file's size says where it ends, and a cut before that is a file that
  // runs past the volume.
  CoreImage whole{};
  std::vector<uint8_t> copy;
  // The uncut volume is searched again to learn where the image ends.
  ASSERT_EQ(Find(v, v.size(), &whole, &copy).Reason, nullptr);
  const size_t image_end = static_cast<size_t>(whole.Image + whole.ImageSize - copy.data());
  // The first accepted cut lies between the end of the image and the next 8-byte border. An
  // earlier one would mean that a truncated image was returned, a later one that a complete file
  // was refused.
  EXPECT_GE(found_from, image_end);
  EXPECT_LE(found_from, (image_end + 7) & ~size_t{7});
}

TEST(StageHandOff, TheListItWritesPassesTheCoresCheckAndSaysWhatWasAdded) {
  // The records hold 64-bit fields and are read in place, hence the alignment.
  alignas(8) static uint8_t buffer[4096];
  HandOffBuilder list(buffer, sizeof(buffer));
  list.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, EFI_RESOURCE_ATTRIBUTE_PRESENT, 0x100000, 0x7F00000);
  list.AddAllocation(0x100000, 0x20000, EfiBootServicesData, EFI_HOB_MEMORY_ALLOC_STACK_GUID);
  const EFI_GUID name = MakeGuid("D6A2CB7F-6A18-4E2F-B43B-9920A733700A");
  list.AddModule(0x800000, 0x1B000, name, 0x8020E0);
  list.AddVolume(0x7000000, 0x30000);
  list.AddCpu(40, 16);
  const uint8_t rows[24 * 2] = {};
  list.AddGuid(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, rows, 13);  // padded to 8 bytes
  // The buffer's real address serves as the bottom of memory, since the list states where free
  // memory begins, which must be right behind the records written.
  const UINT64 bottom = reinterpret_cast<UINT64>(buffer);
  VOID* hobs = list.Finish(bottom, bottom + sizeof(buffer) + 0x100000, bottom + sizeof(buffer) + 0x80000);
  ASSERT_EQ(hobs, buffer);

  HobListFault fault{};
  ASSERT_EQ(CheckHandOffList(hobs, reinterpret_cast<UINTN>(buffer) + sizeof(buffer), &fault), EFI_SUCCESS)
      << fault.Reason;
  const EFI_HOB_HANDOFF_INFO_TABLE* phit = PhitOf(hobs);
  EXPECT_EQ(phit->EfiFreeMemoryBottom, bottom + list.Used());
  EXPECT_EQ(phit->EfiMemoryBottom, bottom);
  const EFI_HOB_MEMORY_ALLOCATION_MODULE* module = FindModuleAllocationHob(hobs);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->MemoryAllocationHeader.MemoryBaseAddress, 0x800000u);
  // AddModule is not given a memory type; the list records the module as boot services code by
  // itself.
  EXPECT_EQ(module->MemoryAllocationHeader.MemoryType, UINT32(EfiBootServicesCode));
  EXPECT_EQ(module->EntryPoint, 0x8020E0u);
  EXPECT_EQ(std::memcmp(&module->ModuleName, &name, sizeof(name)), 0);
  const auto* cpu = reinterpret_cast<const EFI_HOB_CPU*>(FindHobOfType(EFI_HOB_TYPE_CPU, hobs));
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->SizeOfMemorySpace, 40);
  const EFI_HOB_GUID_TYPE* guid = FindGuidHob(&EFI_VECTOR_HANDOFF_INFO_PPI_GUID, hobs);
  ASSERT_NE(guid, nullptr);
  // The record's header takes 24 bytes, 8 for the generic part and 16 for the GUID. The 13 data
  // bytes are rounded up to 16.
  EXPECT_EQ(guid->Header.HobLength, 24u + 16u);
  const auto* fv = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(FindHobOfType(EFI_HOB_TYPE_FV, hobs));
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(fv->Length, 0x30000u);
}

TEST(StageHandOff, ARecordThatDoesNotFitEndsNothingAndWritesNothingPastTheBuffer) {
  for (size_t capacity : {size_t(0), size_t(56), size_t(64), size_t(120), size_t(128)}) {
    std::vector<uint8_t> buffer(capacity);
    buffer.shrink_to_fit();
    HandOffBuilder list(buffer.data(), capacity);
    list.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0, 0, 0x1000);
    list.AddCpu(36, 16);
    // The four records are the hand-off table (56), the resource (48), the CPU (16) and the end
    // mark (8), 128 bytes in total. At 120 all but the end mark would fit, and even then Finish
    // must return null.
    const bool fits = capacity >= 56 + 48 + 16 + 8;
    EXPECT_EQ(list.Finish(0, 0, 0) != nullptr, fits) << capacity;
    EXPECT_EQ(list.Full(), !fits) << capacity;
  }
  std::vector<uint8_t> buffer(0x20000);
  HandOffBuilder list(buffer.data(), buffer.size());
  // There is room for this in the buffer, but a record's length is a 16-bit field and 0x10000 + 24
  // does not fit into it.
  std::vector<uint8_t> big(0x10000);
  list.AddGuid(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, big.data(), big.size());  // longer than a record can say
  EXPECT_EQ(list.Finish(0, 0, 0), nullptr);
}

struct Resource {
  uint32_t type;
  uint64_t start, length;
};

// Writes the records through a real list and reads them back from it. The buffer is static and
// used again by the next call, so the results are copied out.
std::vector<Resource> Describe(const std::vector<PvhMemoryRange>& map) {
  alignas(8) static uint8_t buffer[4096];
  HandOffBuilder list(buffer, sizeof(buffer));
  DescribeMemory(map.data(), static_cast<UINT32>(map.size()), &list);
  VOID* hobs = list.Finish(0, 0, 0);
  std::vector<Resource> out;
  for (EFI_HOB_GENERIC_HEADER* h : HobRange(hobs)) {
    if (h->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) continue;
    const auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
    out.push_back({r->ResourceType, r->PhysicalStart, r->ResourceLength});
    // RAM must carry the tested attribute; the other resources are not checked for it.
    if (r->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY) {
      EXPECT_NE(r->ResourceAttribute & EFI_RESOURCE_ATTRIBUTE_TESTED, 0u);
    }
  }
  return out;
}

TEST(StageMemory, RamIsCutInwardToPagesAndEverythingElseIsReservedOutward) {
  // RAM that ends at 0x9FC00 is cut down to 0x9F000, and the reserved range from 0x9FC00 to
  // 0xA0000 grows down to the same address, so the shared page ends up reserved. The RAM from
  // 0xA000800 to 0xA001000 is empty once its start is rounded up.
  const std::vector<PvhMemoryRange> map = {
      {0x0, 0x9FC00, kE820Ram, 0},              // the BIOS's low memory ends inside a page
      {0x9FC00, 0x400, kE820Reserved, 0},       // its data area, inside the same page
      {0x100000, 0x7EE0000, kE820Ram, 0},
      {0x7FE0000, 0x20000, kE820Acpi, 0},
      {0x200000, 0x100000, kE820Ram, 0},        // overlaps an earlier range: left out
      {0x9000000, 0, kE820Ram, 0},              // empty
      {0xA000800, 0x800, kE820Ram, 0},          // no whole page inside
      {0xB0000000, 0x10000000, kE820Reserved, 0},
      {0x100000000, 0x40000000, kE820Ram, 0},
  };
  const std::vector<Resource> got = Describe(map);
  const std::vector<Resource> want = {
      {EFI_RESOURCE_SYSTEM_MEMORY, 0x0, 0x9F000},
      {EFI_RESOURCE_MEMORY_RESERVED, 0x9F000, 0x1000},
      {EFI_RESOURCE_SYSTEM_MEMORY, 0x100000, 0x7EE0000},
      {EFI_RESOURCE_MEMORY_RESERVED, 0x7FE0000, 0x20000},
      {EFI_RESOURCE_MEMORY_RESERVED, 0xB0000000, 0x10000000},
      {EFI_RESOURCE_SYSTEM_MEMORY, 0x100000000, 0x40000000},
  };
  // Must stop the test on a mismatch, because the loop indexes both lists by the expected size.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].start, want[i].start) << i;
    EXPECT_EQ(got[i].length, want[i].length) << i;
  }
  EXPECT_EQ(HighestRamEnd(map.data(), static_cast<UINT32>(map.size())), 0x140000000u);
  EXPECT_NE(RamRangeHolding(map.data(), static_cast<UINT32>(map.size()), 0x100000, 0x900000), nullptr);
  // Starts in RAM but reaches past its end at 0x7FE0000, and a part is not enough.
  EXPECT_EQ(RamRangeHolding(map.data(), static_cast<UINT32>(map.size()), 0x7F00000, 0x8000000), nullptr);
}

TEST(StageMemory, TheCarverHandsOutAlignedBlocksDownwardAndNeverBelowItsBottom) {
  // Bottom and top. The second block shows the alignment: 0x17F000 - 0x3000 = 0x17C000 goes down
  // to 0x170000. The refused request leaves the top there, so the following 0x70000 bytes fit
  // exactly down to the bottom, and after that nothing is left.
  Carver carver{0x100000, 0x180000};
  EXPECT_EQ(carver.Carve(0x1000, 0x1000), 0x17F000u);
  EXPECT_EQ(carver.Carve(0x3000, 0x10000), 0x170000u);
  EXPECT_EQ(carver.Carve(0x80000, 0x1000), 0u);  // more than is left
  EXPECT_EQ(carver.Top, 0x170000u);
  EXPECT_EQ(carver.Carve(0x70000, 0x1000), 0x100000u);
  EXPECT_EQ(carver.Carve(0x1000, 0x1000), 0u);
}

// Translates `address` through the tables as the processor does with 2 MiB pages.
bool Translate(const std::vector<uint64_t>& pages, uint64_t at, uint64_t address, uint64_t* physical) {
  // The tables name each other by addresses counted from `at`, while the test holds them in a
  // vector, so an address is turned into an index of 8-byte entries.
  auto entry = [&](uint64_t table, uint64_t index) { return pages[(table - at) / 8 + index]; };
  const uint64_t e4 = entry(at, (address >> 39) & 511);
  if (!(e4 & 1)) return false;
  const uint64_t e3 = entry(e4 & ~0xFFFull, (address >> 30) & 511);
  // Bit 0x80 at this level would mean a 1 GiB page, which the test does not accept.
  if (!(e3 & 1) || (e3 & 0x80)) return false;
  const uint64_t e2 = entry(e3 & ~0xFFFull, (address >> 21) & 511);
  // The entry must be present, a 2 MiB page (0x80) and writable (2).
  if (!(e2 & 1) || !(e2 & 0x80) || !(e2 & 2)) return false;
  *physical = (e2 & ~0x1FFFFFull) | (address & 0x1FFFFF);
  return true;
}

TEST(StageMemory, TheIdentityMapCoversRamAndTheFirstFourGibibytesAndNothingMore) {
  struct Case {
    uint64_t top;
    uint64_t pages;
  };
  // One top table, one table for each 512 GiB begun and one for each GiB begun. 4 GiB takes 1 + 1
  // + 4 = 6 pages; one byte more than 5 GiB needs a sixth GiB and takes 1 + 1 + 6 = 8; 513 GiB
  // needs a second table in the middle.
  for (const Case c : {Case{0x100000000, 6}, Case{0x140000001, 8}, Case{0x8000000000 + 0x40000000, 1 + 2 + 513}}) {
    ASSERT_EQ(IdentityMapPages(c.top), c.pages) << std::hex << c.top;
    std::vector<uint64_t> pages(c.pages * 512);
    // Differs from where the vector really lies, so entries made from the pointer instead of this
    // address would not translate.
    const uint64_t at = 0x200000;
    ASSERT_EQ(WriteIdentityMap(pages.data(), at, c.top), at);
    // Mapping goes by whole GiB, so a top of 0x140000001 is rounded up to 0x180000000. The last
    // byte below that must translate and the first one at it must not.
    const uint64_t mapped = (c.top + 0x3FFFFFFF) & ~0x3FFFFFFFull;
    for (uint64_t address : {uint64_t(0), uint64_t(0x1234567), uint64_t(0xFEE00000), c.top - 1, mapped - 1}) {
      uint64_t physical = 0;
      ASSERT_TRUE(Translate(pages, at, address, &physical)) << std::hex << address;
      EXPECT_EQ(physical, address);
    }
    uint64_t physical = 0;
    EXPECT_FALSE(Translate(pages, at, mapped, &physical)) << std::hex << mapped;
  }
}

}  // namespace
