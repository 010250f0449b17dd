// The reset stage's logic on the host: vetting the PVH kernel QEMU loaded,
// the memory map it makes of QEMU's e820 table, where the initrd goes, and
// the fw_cfg directory lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/qemu/fw_cfg.h"
#include "platform/qemu/pvh_kernel.h"
#include "platform/qemu/reset_plan.h"

namespace {

// --- A small ELF64 writer -----------------------------------------------------

struct Program {
  // The tests use two ELF types: 1 (PT_LOAD) for a segment that is loaded and 4 (PT_NOTE) for a
  // segment that holds notes.
  uint32_t type;
  uint64_t offset, address, file_size, memory_size;
};

// The tests look for owner "Xen" with type 18, the note that carries the 32-bit PVH entry address.
// Other owners and types serve as decoys.
struct Note {
  std::string owner;  // with its NUL counted in the name size
  uint32_t type;
  std::vector<uint8_t> description;
};

// Writes the value in the host's byte order, which must be little-endian for the ELF fields to
// come out right. A write past the end grows the vector, and a gap that this opens is filled with
// zeros.
template <typename T>
void Put(std::vector<uint8_t>* bytes, size_t at, T value) {
  if (bytes->size() < at + sizeof(T)) bytes->resize(at + sizeof(T));
  std::memcpy(bytes->data() + at, &value, sizeof(T));
}

// Lays the notes out as ELF does: three 32-bit words (name size, description size, type), the name
// with its NUL, then the description. A "Xen" note with an 8-byte entry takes 12 + 4 + 8 = 24
// bytes.
std::vector<uint8_t> NoteBytes(const std::vector<Note>& notes) {
  std::vector<uint8_t> out;
  for (const Note& n : notes) {
    const size_t at = out.size();
    Put<uint32_t>(&out, at, uint32_t(n.owner.size() + 1));
    Put<uint32_t>(&out, at + 4, uint32_t(n.description.size()));
    Put<uint32_t>(&out, at + 8, n.type);
    out.insert(out.end(), n.owner.begin(), n.owner.end());
    out.push_back(0);
    // The padding to 4 bytes is not counted in the size words, so a reader has to round up by
    // itself. A 5-byte description is recorded as 5 and takes up 8.
    out.resize((out.size() + 3) & ~size_t(3));
    out.insert(out.end(), n.description.begin(), n.description.end());
    out.resize((out.size() + 3) & ~size_t(3));
  }
  return out;
}

// The entry as an 8-byte description, lowest byte first: 0x100010 becomes 10 00 10 and five zero
// bytes.
std::vector<uint8_t> Entry64(uint64_t entry) {
  std::vector<uint8_t> d(8);
  std::memcpy(d.data(), &entry, 8);
  return d;
}

// An ELF64 x86-64 executable's header and program headers (at offset 64).
std::vector<uint8_t> ElfHeader(const std::vector<Program>& programs, uint16_t type = 2, uint16_t machine = 62) {
  // Bytes that are not set below stay zero. Among them is the ELF entry at offset 24, so a PVH
  // entry that a test finds cannot have come from there.
  std::vector<uint8_t> h(64, 0);
  // After the magic come class 2 (64-bit), data 1 (little-endian) and version 1. The refusal cases
  // overwrite bytes 4 and 5 to get a 32-bit and a big-endian image.
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(h.data(), ident, sizeof(ident));
  // The default type 2 is an executable and the default machine 62 is x86-64. The refusal cases
  // pass type 3 (a shared object) and machine 183 instead.
  Put<uint16_t>(&h, 16, type);
  Put<uint16_t>(&h, 18, machine);
  Put<uint32_t>(&h, 20, 1);
  Put<uint64_t>(&h, 32, 64);  // program headers
  Put<uint16_t>(&h, 52, 64);
  Put<uint16_t>(&h, 54, 56);
  Put<uint16_t>(&h, 56, uint16_t(programs.size()));
  for (size_t i = 0; i < programs.size(); ++i) {
    // An entry is 56 bytes, so the second one starts at 120 and a kernel with two of them needs
    // 176 header bytes.
    const size_t at = 64 + 56 * i;
    const Program& p = programs[i];
    Put<uint32_t>(&h, at, p.type);
    Put<uint32_t>(&h, at + 4, 7);
    Put<uint64_t>(&h, at + 8, p.offset);
    // The same address goes into the virtual field here and the physical field below.
    Put<uint64_t>(&h, at + 16, p.address);
    Put<uint64_t>(&h, at + 24, p.address);
    Put<uint64_t>(&h, at + 32, p.file_size);
    Put<uint64_t>(&h, at + 40, p.memory_size);
    Put<uint64_t>(&h, at + 48, 0x1000);
  }
  return h;
}

// The machine's memory as QEMU left it: the segments' bytes at their
// addresses, and nothing else.
struct FakeMemory {
  std::map<uint64_t, std::vector<uint8_t>> blocks;  // by address

  // Answers only when the whole range lies inside one block; a range that runs from one block into
  // the next gives null. The comparisons subtract instead of adding, so that a huge address or
  // length cannot wrap. With 0x800 bytes at 0x100000, a request for 0x200 bytes at 0x100700 finds
  // 0x100 left and is refused.
  static const UINT8* Bytes(VOID* context, UINT64 address, UINT64 length) {
    auto* self = static_cast<FakeMemory*>(context);
    for (auto& [at, block] : self->blocks) {
      if (address >= at && address - at <= block.size() && length <= block.size() - (address - at)) {
        return block.data() + (address - at);
      }
    }
    return nullptr;
  }
  // The view keeps a pointer to this object, so the object must outlive it and stay in place.
  KernelMemory View() { return {Bytes, this}; }
};

// Exactly `bytes` on the heap, so that a read past them is caught by AddressSanitizer.
struct Exact {
  explicit Exact(const std::vector<uint8_t>& bytes) : data(new uint8_t[bytes.size() + 1]), size(bytes.size()) {
    std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

// Runs the two steps in the order they depend on: the first fills in the segments that the second
// needs to find notes and to check the entry. A null Reason means success, and the first fault
// ends the run.
ResetFault Vet(const std::vector<uint8_t>& header, FakeMemory* memory, PvhKernel* kernel) {
  Exact exact(header);
  const ResetFault fault = ReadKernelHeaders(exact.data.get(), exact.size, kernel);
  if (fault.Reason != nullptr) return fault;
  return FindPvhEntry(exact.data.get(), exact.size, memory->View(), kernel);
}

constexpr uint64_t kLoad = 0x100000;

// A kernel of one segment at 1 MiB (file offset 0x1000, 0x800 file bytes,
// 0x2000 in memory) whose notes lie in the header at 0x800.
struct Kernel {
  std::vector<Program> programs = {{1, 0x1000, kLoad, 0x800, 0x2000}};
  // The entry lies 0x10 bytes into the segment, well within its 0x800 file bytes, so the default
  // kernel is accepted. Tests change one thing at a time from here.
  std::vector<Note> notes = {{"Xen", 18, Entry64(kLoad + 0x10)}};
  // Adds the note segment behind the loadable ones, with address 0. No loadable segment covers its
  // file offset 0x800, so the notes can be read from the header bytes alone.
  std::vector<uint8_t> Header() const {
    std::vector<Program> all = programs;
    const std::vector<uint8_t> note_bytes = NoteBytes(notes);
    all.push_back({4, 0x800, 0, note_bytes.size(), note_bytes.size()});
    std::vector<uint8_t> h = ElfHeader(all);
    // Fills up to the offset the note segment names. This must not cut off program headers: the
    // largest kernel built here has 17 segments and the notes, which end at 64 + 18 * 56 = 1072
    // (0x430).
    h.resize(0x800, 0);
    h.insert(h.end(), note_bytes.begin(), note_bytes.end());
    return h;
  }
};

// The memory is empty and answers null to every request, so success shows that the notes were
// taken from the header bytes.
TEST(ResetKernel, FindsTheSegmentsAndThePvhEntryOfAKernelWithItsNotesInTheHeader) {
  FakeMemory memory;
  PvhKernel kernel;
  const ResetFault fault = Vet(Kernel().Header(), &memory, &kernel);
  ASSERT_EQ(fault.Reason, nullptr) << fault.Reason;
  EXPECT_EQ(kernel.Entry, kLoad + 0x10);
  ASSERT_EQ(kernel.SegmentCount, 1u);
  EXPECT_EQ(kernel.Segments[0].Address, kLoad);
  EXPECT_EQ(kernel.Segments[0].FileOffset, 0x1000u);
  EXPECT_EQ(kernel.Segments[0].FileSize, 0x800u);
  EXPECT_EQ(kernel.Segments[0].MemorySize, 0x2000u);
}

// Notes past the header bytes are read where QEMU loaded them: in the
// segment whose file bytes hold them; a 4-byte entry (as Linux writes it)
// and notes of other owners before it are read too.
TEST(ResetKernel, ReadsNotesInALoadedSegmentFromMemory) {
  // The 5-byte GNU description makes the reader skip padding, and the Xen note of type 17 must not
  // be taken for the entry. The last description reads 0x00100040 lowest byte first, which is
  // kLoad + 0x40.
  const std::vector<uint8_t> notes =
      NoteBytes({{"GNU", 3, {1, 2, 3, 4, 5}}, {"Xen", 17, {9, 9, 9, 9}}, {"Xen", 18, {0x40, 0x00, 0x10, 0x00}}});
  std::vector<uint8_t> segment(0x800, 0xCC);
  std::copy(notes.begin(), notes.end(), segment.begin() + 0x600);
  // The header ends after 176 bytes, far before the notes at file offset 0x1600. That offset is
  // 0x600 into the segment's file bytes, so the reader has to look at kLoad + 0x600 in memory.
  const std::vector<uint8_t> header =
      ElfHeader({{1, 0x1000, kLoad, 0x800, 0x800}, {4, 0x1600, kLoad + 0x600, notes.size(), notes.size()}});
  FakeMemory memory;
  memory.blocks[kLoad] = segment;
  PvhKernel kernel;
  const ResetFault fault = Vet(header, &memory, &kernel);
  ASSERT_EQ(fault.Reason, nullptr) << fault.Reason;
  EXPECT_EQ(kernel.Entry, kLoad + 0x40);
}

// The real stage: its first 8 KiB as QEMU passes them, its segments loaded
// from the file; the entry is the one its ELF header names.
TEST(ResetKernel, FindsTheEntryOfTheStage) {
  std::ifstream in(DXE_QEMU_STAGE, std::ios::binary);
  ASSERT_TRUE(in) << DXE_QEMU_STAGE;
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(file.size(), 0x2000u);
  const std::vector<uint8_t> header(file.begin(), file.begin() + 0x2000);
  PvhKernel kernel;
  // The two steps are called separately here, because the segments that the first one reports have
  // to be put into memory before the second one looks for notes there.
  ASSERT_EQ(ReadKernelHeaders(header.data(), header.size(), &kernel).Reason, nullptr);
  FakeMemory memory;
  for (uint32_t i = 0; i < kernel.SegmentCount; ++i) {
    const PvhSegment& s = kernel.Segments[i];
    // Checked before the copy, since iterators past the end of the file would be undefined
    // behaviour.
    ASSERT_LE(s.FileOffset + s.FileSize, file.size());
    memory.blocks[s.Address].assign(file.begin() + std::ptrdiff_t(s.FileOffset),
                                    file.begin() + std::ptrdiff_t(s.FileOffset + s.FileSize));
  }
  const ResetFault fault = FindPvhEntry(header.data(), header.size(), memory.View(), &kernel);
  ASSERT_EQ(fault.Reason, nullptr) << fault.Reason;
  // Offset 24 of an ELF64 header holds the entry address.
  uint64_t elf_entry;
  std::memcpy(&elf_entry, file.data() + 24, 8);
  EXPECT_EQ(kernel.Entry, elf_entry);
  EXPECT_EQ(kernel.Entry, 0x100000u);
}

// One faulty kernel, with the exit code and the complete reason it must give. A case that passes
// for another reason than the one it was built for therefore fails.
struct Refusal {
  const char* name;
  std::vector<uint8_t> header;
  ResetExit code;
  const char* reason;
  bool memory = false;  // the segment at 1 MiB is in memory (0x800 bytes of 0xCC)
};

// GoogleTest calls this to print the parameter; without it the output would hold a dump of the
// struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Takes the image by value, so the caller's copy stays as it was. The offset must lie inside the
// image, because nothing grows it.
std::vector<uint8_t> With(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// Keeps the default note, so the program headers are the one thing that differs from an accepted
// kernel.
Kernel KernelWith(std::vector<Program> programs) {
  Kernel k;
  k.programs = std::move(programs);
  return k;
}

// Keeps the default segment at 1 MiB, so the notes are the one thing that differs.
Kernel KernelWithNotes(std::vector<Note> notes) {
  Kernel k;
  k.notes = std::move(notes);
  return k;
}

// A note whose name size runs far past the segment.
std::vector<uint8_t> RunawayNote() {
  std::vector<uint8_t> h = ElfHeader({{1, 0x1000, kLoad, 0x800, 0x800}, {4, 0x400, 0, 16, 16}});
  h.resize(0x400, 0);
  // Sums of 32 bits would miss this fault: 12 + 0xFFFFFFF0 + 8 wraps to 4, which seems to fit the
  // 16-byte segment.
  Put<uint32_t>(&h, 0x400, 0xFFFFFFF0);
  Put<uint32_t>(&h, 0x404, 8);
  Put<uint32_t>(&h, 0x408, 18);
  Put<uint32_t>(&h, 0x40C, 0);
  return h;
}

// The segments touch without overlapping: the first ends at 0x101000, where the second starts.
// Seventeen of them thus break the limit on their number and no other rule.
std::vector<Program> Segments(size_t n) {
  std::vector<Program> p;
  for (size_t i = 0; i < n; ++i) p.push_back({1, 0x1000 + 0x1000 * i, kLoad + 0x1000 * i, 0x800, 0x1000});
  return p;
}

// The note segments are empty, so there is no note in them to object to and their number alone is
// at fault.
std::vector<uint8_t> NineNoteSegments() {
  std::vector<Program> p = {{1, 0x1000, kLoad, 0x800, 0x800}};
  for (int i = 0; i < 9; ++i) p.push_back({4, 0x400, 0, 0, 0});
  return ElfHeader(p);
}

// The cases are listed below, and their names become part of the test names. GoogleTest therefore
// needs them to be unique and made of letters and digits.
class ResetKernelRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ResetKernelRefusal, NamesTheFaultAndItsCode) {
  const Refusal& r = GetParam();
  FakeMemory memory;
  // Without this flag the memory answers null to every request. The cases that set it have a
  // loaded segment at hand, so their fault is that the notes lie outside its file bytes.
  if (r.memory) memory.blocks[kLoad] = std::vector<uint8_t>(0x800, 0xCC);
  PvhKernel kernel;
  const ResetFault fault = Vet(r.header, &memory, &kernel);
  ASSERT_NE(fault.Reason, nullptr) << "accepted, entry " << kernel.Entry;
  EXPECT_EQ(fault.Code, r.code) << fault.Reason;
  EXPECT_STREQ(fault.Reason, r.reason);
}

// The accepted image that several cases cut or patch. Its two program headers end at byte 176, so
// the cut at 64 + 56 + 55 = 175 is one byte short. Other cases sit on an edge as well: an entry at
// kLoad + 0x800 is the first byte behind the file bytes though still in the segment's memory, and
// notes at file offset 0xFFFFFFFFFFFFFFF8 with 16 bytes end at 8 if the sum wraps.
const std::vector<uint8_t> kGood = Kernel().Header();

INSTANTIATE_TEST_SUITE_P(
    Cases, ResetKernelRefusal,
    testing::Values(
        Refusal{"TooShort", std::vector<uint8_t>(kGood.begin(), kGood.begin() + 63), kResetBadKernel,
                "the kernel is too short to be an ELF image"},
        Refusal{"NotElf", With(kGood, 0, 'M'), kResetBadKernel, "the kernel is not an ELF image"},
        Refusal{"Elf32", With(kGood, 4, 1), kResetBadKernel,
                "the kernel is not a 64-bit little-endian x86-64 ELF image"},
        Refusal{"BigEndian", With(kGood, 5, 2), kResetBadKernel,
                "the kernel is not a 64-bit little-endian x86-64 ELF image"},
        Refusal{"OtherMachine", ElfHeader({{1, 0x1000, kLoad, 0x800, 0x800}}, 2, 183), kResetBadKernel,
                "the kernel is not a 64-bit little-endian x86-64 ELF image"},
        Refusal{"SharedObject", ElfHeader({{1, 0x1000, kLoad, 0x800, 0x800}}, 3), kResetBadKernel,
                "the kernel is not an ELF executable"},
        Refusal{"ProgramHeaderSize", With(kGood, 54, 32), kResetBadKernel,
                "the kernel's program headers are not 56 bytes long"},
        Refusal{"NoProgramHeaders", ElfHeader({}), kResetBadKernel,
                "the kernel has no program headers, or more than 64"},
        Refusal{"ProgramHeadersPastTheHeaderBytes",
                std::vector<uint8_t>(kGood.begin(), kGood.begin() + 64 + 56 + 55), kResetBadKernel,
                "the kernel's program headers lie beyond the header bytes QEMU passes"},
        Refusal{"MoreFileThanMemory", KernelWith({{1, 0x1000, kLoad, 0x2000, 0x1000}}).Header(), kResetBadKernel,
                "a loadable segment of the kernel has more file bytes than memory bytes"},
        Refusal{"CrossesFourGiB", KernelWith({{1, 0x1000, 0xFFFFF000, 0x800, 0x2000}}).Header(), kResetBadKernel,
                "a loadable segment of the kernel reaches above 4 GiB"},
        Refusal{"WrapsAround", KernelWith({{1, 0x1000, kLoad, 0x800, ~uint64_t(0)}}).Header(), kResetBadKernel,
                "a loadable segment of the kernel reaches above 4 GiB"},
        Refusal{"Overlapping", KernelWith({{1, 0x1000, kLoad, 0x800, 0x2000}, {1, 0x2000, kLoad + 0x1FFF, 1, 1}}).Header(),
                kResetBadKernel, "two loadable segments of the kernel overlap"},
        Refusal{"SeventeenSegments", KernelWith(Segments(17)).Header(), kResetBadKernel,
                "the kernel has more than 16 loadable segments"},
        Refusal{"NoLoadableSegment", KernelWith({{1, 0x1000, kLoad, 0, 0}}).Header(), kResetBadKernel,
                "the kernel has no loadable segment"},
        Refusal{"NineNoteSegments", NineNoteSegments(), kResetBadKernel, "the kernel has more than 8 note segments"},
        Refusal{"NoPvhNote", KernelWithNotes({{"Xen", 17, Entry64(kLoad)}, {"Xem", 18, Entry64(kLoad)}}).Header(),
                kResetNoPvhEntry, "the kernel has no PVH entry note"},
        Refusal{"EntryOfTwoBytes", KernelWithNotes({{"Xen", 18, {0, 0}}}).Header(), kResetNoPvhEntry,
                "the kernel's PVH entry note holds neither 4 nor 8 bytes"},
        Refusal{"NoteRunsPastItsSegment", RunawayNote(), kResetBadKernel, "a note of the kernel runs past its segment"},
        // Past the header and past the segment's file bytes: QEMU loaded none of it.
        Refusal{"NotesWhereNothingWasLoaded",
                ElfHeader({{1, 0x1000, kLoad, 0x800, 0x2000}, {4, 0x1700, kLoad + 0x700, 0x200, 0x200}}),
                kResetNoPvhEntry, "a note segment of the kernel lies where QEMU loaded none of the file", true},
        Refusal{"NotesFarPastTheFile", ElfHeader({{1, 0x1000, kLoad, 0x800, 0x800}, {4, ~uint64_t(0) - 7, 0, 16, 16}}),
                kResetNoPvhEntry, "a note segment of the kernel lies where QEMU loaded none of the file", true},
        Refusal{"EntryInTheZeroedPart", KernelWithNotes({{"Xen", 18, Entry64(kLoad + 0x800)}}).Header(),
                kResetNoPvhEntry, "the kernel's PVH entry lies outside its loaded bytes"},
        Refusal{"EntryBelowTheSegment", KernelWithNotes({{"Xen", 18, Entry64(kLoad - 1)}}).Header(), kResetNoPvhEntry,
                "the kernel's PVH entry lies outside its loaded bytes"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// --- The memory map -------------------------------------------------------------

constexpr uint64_t kFlash = 0xFFFF0000;

// Shrinks the result to the number of ranges written. A count of 0, the answer when the capacity
// is too small, gives an empty vector.
std::vector<PvhMemoryRange> Map(const std::vector<E820Entry>& table, uint32_t capacity = 64) {
  std::vector<PvhMemoryRange> map(capacity);
  const uint32_t n = BuildMemoryMap(table.data(), uint32_t(table.size()), kFlash, map.data(), capacity);
  map.resize(n);
  return map;
}

// One line for each range, as address+size:type with the first two in hexadecimal, so that a
// failed comparison shows both maps in readable form.
std::string Describe(const std::vector<PvhMemoryRange>& map) {
  std::string out;
  // The longest line has two numbers of 16 digits, a type of 10 and four other characters, 46 in
  // all, so it is not cut.
  char line[80];
  for (const PvhMemoryRange& r : map) {
    std::snprintf(line, sizeof(line), "%llx+%llx:%u\n", static_cast<unsigned long long>(r.Address),
                  static_cast<unsigned long long>(r.Size), r.Type);
    out += line;
  }
  return out;
}

// What QEMU's q35 machine with 256 MiB passes: RAM from 0, and the
// reserved window it keeps above 1 TiB.
TEST(ResetMemoryMap, CutsTheLegacyWindowAndTheFlashOutOfQemusTable) {
  // The higher entry comes first on purpose: the map must come out sorted. RAM above the legacy
  // window is what remains of 256 MiB, 0x10000000 - 0x100000 = 0xFF00000.
  const auto map = Map({{0xFD00000000, 0x300000000, 2}, {0, 0x10000000, 1}});
  EXPECT_EQ(Describe(map),
            "0+a0000:1\n"
            "a0000+60000:2\n"
            "100000+ff00000:1\n"
            "ffff0000+10000:2\n"
            "fd00000000+300000000:2\n");
}

TEST(ResetMemoryMap, SplitsRamAroundReservedEntriesAndDropsEmptyOnes) {
  // RAM from 0x100000 to 0x80000000 loses 0x800000 to 0x900000, which leaves pieces of 0x700000
  // and 0x7F700000 bytes. The gap between 0x9F000 and 0xA0000 is in no entry and stays out of the
  // map instead of becoming reserved.
  const auto map = Map({{0, 0x9F000, 1},
                        {0x100000, 0x7FF00000, 1},
                        {0x800000, 0x100000, 2},
                        {0x900000, 0, 1},
                        {0xB0000000, 0x10000000, 2},
                        {0x100000000, 0x180000000, 1}});
  EXPECT_EQ(Describe(map),
            "0+9f000:1\n"
            "a0000+60000:2\n"
            "100000+700000:1\n"
            "800000+100000:2\n"
            "900000+7f700000:1\n"
            "b0000000+10000000:2\n"
            "ffff0000+10000:2\n"
            "100000000+180000000:1\n");
}

TEST(ResetMemoryMap, RamInsideAHoleDisappearsAndRamPastTheTopOfTheAddressSpaceEndsThere) {
  // The first entry lies wholly in the legacy window. The end of the second would wrap to 0x10000;
  // it is held at the highest 64-bit value instead, so the size is 0xFFFF and the very last byte
  // is left out.
  const auto map = Map({{0xA8000, 0x1000, 1}, {0xFFFFFFFFFFFF0000, 0x20000, 1}});
  EXPECT_EQ(Describe(map),
            "a0000+60000:2\n"
            "ffff0000+10000:2\n"
            "ffffffffffff0000+ffff:1\n");
}

TEST(ResetMemoryMap, TooManyRangesForTheCapacityGiveNone) {
  // The eight reserved pages cut the RAM above 1 MiB into nine pieces. With the low RAM, the
  // legacy window and the flash that makes 20 ranges, so a capacity of 19 is one too few and must
  // give nothing, not a shortened map.
  std::vector<E820Entry> table = {{0, 0x10000000, 1}};
  for (uint64_t i = 0; i < 8; ++i) table.push_back({0x200000 + i * 0x200000, 0x1000, 2});
  EXPECT_EQ(Map(table, 64).size(), 2u + 8 + 9 + 1);
  EXPECT_TRUE(Map(table, 19).empty());
}

// Random tables against the rule: every address of an input RAM entry that
// no hole covers is RAM in the map and nothing else is; every hole is kept.
TEST(ResetMemoryMap, RandomTablesKeepRamExactlyWhereNoHoleIs) {
  // The seed is fixed, so a failing round comes back on the next run.
  std::mt19937_64 random(31);
  for (int round = 0; round < 300; ++round) {
    std::vector<E820Entry> table;
    const int entries = 1 + int(random() % 8);
    for (int i = 0; i < entries; ++i) {
      // Addresses near the legacy window and near the flash, in 64 KiB steps.
      const uint64_t base = (random() % 2) ? 0 : 0xFFF00000;
      // Starts reach from 0 to 0x170000, or from 0xFFF00000 to 0x100070000, on both sides of the
      // holes. With the longest length of 0x70000 no entry ends beyond 0x1E0000 from its base, so
      // the scan of 0x200000 below sees all of it.
      const uint64_t start = base + (random() % 24) * 0x10000;
      table.push_back({start, (random() % 8) * 0x10000, uint32_t(random() % 3 == 0 ? 2 : 1)});
    }
    const auto map = Map(table);
    // The two fixed holes are in the map whatever the table holds, so an empty map would mean that
    // 64 ranges were not enough.
    ASSERT_FALSE(map.empty());
    // The rule written a second time, address by address: the legacy window, the flash up to 4
    // GiB, and the table's entries of a type other than 1. A hole wins over RAM wherever both
    // cover an address.
    const auto hole = [&](uint64_t a) {
      if (a >= kLegacyWindowStart && a < kLegacyWindowEnd) return true;
      if (a >= kFlash && a < 0x100000000) return true;
      for (const E820Entry& e : table) {
        if (e.Type != 1 && a >= e.Address && a - e.Address < e.Length) return true;
      }
      return false;
    };
    const auto input_ram = [&](uint64_t a) {
      for (const E820Entry& e : table) {
        if (e.Type == 1 && a >= e.Address && a - e.Address < e.Length) return true;
      }
      return false;
    };
    const auto output_ram = [&](uint64_t a) {
      for (const PvhMemoryRange& r : map) {
        if (r.Type == 1 && a >= r.Address && a - r.Address < r.Size) return true;
      }
      return false;
    };
    for (uint64_t base : {uint64_t(0), uint64_t(0xFFF00000)}) {
      // Range borders lie on multiples of 0x10000, so steps of half that size probe each 64 KiB
      // block twice.
      for (uint64_t a = base; a < base + 0x200000; a += 0x8000) {
        ASSERT_EQ(output_ram(a), input_ram(a) && !hole(a)) << std::hex << a << "\n" << Describe(map);
      }
    }
    // Reserved entries must come through unchanged, even where they overlap each other or a fixed
    // hole; they are neither merged nor trimmed.
    for (const E820Entry& e : table) {
      if (e.Type == 1 || e.Length == 0) continue;
      EXPECT_TRUE(std::any_of(map.begin(), map.end(), [&](const PvhMemoryRange& r) {
        return r.Address == e.Address && r.Size == e.Length && r.Type == e.Type;
      }));
    }
    // Equal addresses are allowed, because holes that overlap may start at the same place.
    for (size_t i = 1; i < map.size(); ++i) ASSERT_LE(map[i - 1].Address, map[i].Address) << Describe(map);
  }
}

// --- The kernel's segments and the initrd ---------------------------------------------

constexpr uint64_t kReservedEnd = 0xF000;  // the reset stage's page 0 and .bss

// Builds the segments directly, without an ELF image, with equal file and memory sizes. The entry
// stays 0.
PvhKernel KernelOf(std::vector<std::pair<uint64_t, uint64_t>> segments) {
  PvhKernel k = {};
  for (const auto& [address, size] : segments) k.Segments[k.SegmentCount++] = {0, size, address, size};
  return k;
}

// RAM from 0 to 0xA0000 and from 0x100000 to 0x10000000, with the legacy window and the flash
// reserved.
const std::vector<PvhMemoryRange> kQemu256 = Map({{0, 0x10000000, 1}});

TEST(ResetSegments, MustLieInRamClearOfTheResetStagesMemory) {
  // An overlap is reported with the segment's start, a lack of RAM with the first address that is
  // not RAM. The segment from 0x9F000 to 0xA1000 leaves RAM at 0xA0000, and the last one is a
  // single byte too long and leaves it at 0x10000000.
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> segments;
    const char* reason;  // null: accepted
    uint64_t address;
  } cases[] = {
      {{{0x100000, 0x13210}}, nullptr, 0},
      {{{0x100000, 0x1000}, {0x0FFFF000, 0x1000}}, nullptr, 0},
      {{{0xE000, 0x2000}}, "a segment of the kernel overlaps the reset stage's memory", 0xE000},
      {{{0x9F000, 0x2000}}, "a segment of the kernel does not lie in RAM", 0xA0000},
      {{{0x100000, 0x1000}, {0x0FFFF000, 0x1001}}, "a segment of the kernel does not lie in RAM", 0x10000000},
  };
  for (const Case& c : cases) {
    const ResetFault f = CheckSegments(KernelOf(c.segments), kQemu256.data(), uint32_t(kQemu256.size()), kReservedEnd);
    if (c.reason == nullptr) {
      EXPECT_EQ(f.Reason, nullptr) << f.Reason;
      continue;
    }
    ASSERT_NE(f.Reason, nullptr) << std::hex << c.segments[0].first;
    EXPECT_EQ(f.Code, kResetNoMemory);
    EXPECT_STREQ(f.Reason, c.reason);
    EXPECT_EQ(f.Address, c.address);
  }
}

TEST(ResetSegments, RamRangesThatMeetHoldASegmentTogether) {
  // The segment runs from 0x100000 to 0x300000, across the border at 0x200000. A check that wanted
  // it inside one range would refuse it.
  const auto map = Map({{0, 0x200000, 1}, {0x200000, 0x200000, 1}});
  const ResetFault f = CheckSegments(KernelOf({{0x100000, 0x200000}}), map.data(), uint32_t(map.size()), kReservedEnd);
  EXPECT_EQ(f.Reason, nullptr) << f.Reason;
}

TEST(ResetInitrd, GoesAsHighAsRamBelowFourGiBAllows) {
  // The stage ends at 0x113210, so the next free page is 0x114000. With RAM up to 0x140000 that
  // leaves 0x2C000 bytes, too few for 0x50000, which then goes below 0xA0000. A result of 0 stands
  // for no place, and a size of 0 gives it too.
  const PvhKernel stage = KernelOf({{0x100000, 0x13210}});
  struct Case {
    std::vector<PvhMemoryRange> map;
    PvhKernel kernel;
    uint64_t size;
    uint64_t expected;
  } cases[] = {
      // What the boot test sees: right below the top of 256 MiB.
      {kQemu256, stage, 139264, 0x10000000 - 0x22000},
      // A size that is not whole pages still starts on a page.
      {kQemu256, stage, 0x1001, 0x10000000 - 0x2000},
      // Below a segment at the top of RAM.
      {kQemu256, KernelOf({{0x0FF00000, 0x100000}}), 0x200000, 0x0FF00000 - 0x200000},
      // RAM above 4 GiB is out of reach of the 32-bit entry.
      {Map({{0, 0x80000000, 1}, {0x100000000, 0x100000000, 1}}), stage, 0x1000, 0x80000000 - 0x1000},
      // A range across 4 GiB is used up to 4 GiB only.
      {{{0xC0000000, 0x80000000, 1, 0}}, stage, 0x1000, 0x100000000 - 0x1000},
      // Too large for the RAM above the stage: the low 640 KiB hold it.
      {Map({{0, 0x140000, 1}}), stage, 0x50000, 0xA0000 - 0x50000},
      // Room for it nowhere.
      {Map({{0, 0x300000, 1}}), stage, 0x280000, 0},
      {kQemu256, stage, 0, 0},
      {kQemu256, stage, 0x10000000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceInitrd(c.size, c.kernel, c.map.data(), uint32_t(c.map.size()), kReservedEnd), c.expected)
        << std::hex << "size " << c.size << "\n" << Describe(c.map);
  }
}

// Random maps and segments in a small space against a search of every page.
TEST(ResetInitrd, RandomLayoutsGetTheHighestPageThatFits) {
  constexpr uint64_t kPage = 0x1000;
  std::mt19937_64 random(32);
  for (int round = 0; round < 500; ++round) {
    std::vector<PvhMemoryRange> map;
    // These maps are neither sorted nor free of overlaps, and a range may start in the middle of a
    // page, so its start has to be rounded up.
    for (int i = 0, n = 1 + int(random() % 4); i < n; ++i) {
      map.push_back({(random() % 64) * kPage + random() % 2 * 0x800, (random() % 32) * kPage,
                     uint32_t(random() % 4 == 0 ? 2 : 1), 0});
    }
    PvhKernel kernel = {};
    for (int i = 0, n = int(random() % 4); i < n; ++i) {
      // Segments start and end at arbitrary bytes, so a page that one merely touches is taken.
      kernel.Segments[kernel.SegmentCount++] = {0, 0, (random() % 64) * kPage + random() % kPage,
                                                1 + random() % (8 * kPage)};
    }
    const uint64_t reserved_end = (1 + random() % 4) * kPage;
    const uint64_t size = 1 + random() % (16 * kPage);
    const uint64_t bytes = (size + kPage - 1) & ~(kPage - 1);
    uint64_t expected = 0;
    // Goes down from above all RAM, since the highest range ends at 63 + 0.5 + 31 = 94.5 pages;
    // the first hit is therefore the highest. Page 0 is not tried, because 0 means that there is
    // no place.
    for (uint64_t base = 96 * kPage; base >= kPage && expected == 0; base -= kPage) {
      // The initrd must fit into one RAM range; two ranges that meet do not count together here.
      const bool in_ram = std::any_of(map.begin(), map.end(), [&](const PvhMemoryRange& r) {
        return r.Type == 1 && base >= r.Address && base + bytes <= r.Address + r.Size;
      });
      bool clear = base >= reserved_end;
      for (uint32_t s = 0; s < kernel.SegmentCount; ++s) {
        const PvhSegment& seg = kernel.Segments[s];
        // Both ranges exclude their end, so a segment that ends exactly at the base does not
        // collide.
        if (base < seg.Address + seg.MemorySize && seg.Address < base + bytes) clear = false;
      }
      if (in_ram && clear) expected = base;
    }
    ASSERT_EQ(PlaceInitrd(size, kernel, map.data(), uint32_t(map.size()), reserved_end), expected)
        << "round " << round << std::hex << " size " << size << "\n" << Describe(map);
  }
}

// --- The fw_cfg directory ------------------------------------------------------------

struct Directory {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  int reads = 0;

  // Delivers all the bytes asked for or none, and moves on only on success. The subtraction cannot
  // wrap, as the position never passes the end. Failed reads are counted too.
  static bool Read(VOID* context, VOID* buffer, UINT32 length) {
    auto* self = static_cast<Directory*>(context);
    ++self->reads;
    if (length > self->bytes.size() - self->at) return false;
    std::memcpy(buffer, self->bytes.data() + self->at, length);
    self->at += length;
    return true;
  }
  FwCfgStream Stream() { return {Read, this}; }
};

// The default count stands for the true number of files; another value makes the directory claim
// more or fewer entries than it holds.
Directory MakeDirectory(const std::vector<std::pair<std::string, uint16_t>>& files, uint32_t count = ~0u) {
  Directory d;
  // The fw_cfg directory stores its numbers big-endian, hence the swaps on this little-endian
  // host.
  Put<uint32_t>(&d.bytes, 0, __builtin_bswap32(count == ~0u ? uint32_t(files.size()) : count));
  for (const auto& [name, select] : files) {
    FwCfgDirectoryEntry e = {};
    // The size follows from the selector, so a test can tell which entry was returned: 0x25 gives
    // 0x125.
    e.Size = __builtin_bswap32(uint32_t(0x100 + select));
    e.Select = __builtin_bswap16(select);
    // A shorter name is followed by the zeros of the fresh entry. One of 56 characters fills the
    // field and leaves no NUL.
    std::memcpy(e.Name, name.data(), std::min(name.size(), sizeof(e.Name)));
    const size_t at = d.bytes.size();
    d.bytes.resize(at + sizeof(e));
    std::memcpy(d.bytes.data() + at, &e, sizeof(e));
  }
  return d;
}

TEST(ResetFwCfgDirectory, FindsTheFileOfExactlyThatName) {
  // The neighbours are one character shorter and one longer, so comparing a prefix would pick the
  // wrong file. The second etc/e820 shows that the first of two equal names wins.
  Directory d = MakeDirectory({{"etc/e82", 0x20}, {"etc/e8200", 0x21}, {"etc/e820", 0x25}, {"etc/e820", 0x26}});
  FwCfgFile file = {};
  ASSERT_EQ(FindFwCfgFile(d.Stream(), "etc/e820", &file), FwCfgLookup::kFound);
  EXPECT_EQ(file.Select, 0x25);
  EXPECT_EQ(file.Size, 0x125u);
  EXPECT_EQ(d.reads, 4);  // the count and three entries: the walk stops at the first match
}

TEST(ResetFwCfgDirectory, MissingNamesAndUnsoundDirectoriesAreNotFound) {
  const std::string long_name(56, 'x');  // no room for its NUL
  struct Case {
    const char* what;
    Directory directory;
    const char* name;
    FwCfgLookup expected;
  } cases[] = {
      {"absent", MakeDirectory({{"etc/e8200", 0x20}, {"bootorder", 0x21}}), "etc/e820", FwCfgLookup::kMissing},
      {"empty", MakeDirectory({}), "etc/e820", FwCfgLookup::kMissing},
      {"unterminated name", MakeDirectory({{long_name, 0x20}}), long_name.c_str(), FwCfgLookup::kMissing},
      {"count past the limit", MakeDirectory({{"etc/e820", 0x20}}, kFwCfgMaximumFiles + 1), "etc/e820",
       FwCfgLookup::kMissing},
      {"count past the entries", MakeDirectory({{"bootorder", 0x20}}, 2), "etc/e820", FwCfgLookup::kDeviceError},
  };
  // The reference must not be const, because reading moves the position inside the directory. In
  // the last case the count promises two entries and one is there, so the second read fails and
  // the answer is a device error, not a missing file.
  for (Case& c : cases) {
    FwCfgFile file = {};
    EXPECT_EQ(FindFwCfgFile(c.directory.Stream(), c.name, &file), c.expected) << c.what;
  }
}

}  // namespace
