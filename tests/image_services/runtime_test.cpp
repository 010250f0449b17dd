// Runtime drivers: the runtime protocol's image list (or the core's own
// until the protocol arrives), the fix-up log and the layout hooks.
#include "image_services/image_services_env.h"

namespace image_services_test {
namespace {

class RuntimeTest : public ImageServicesTest {
 protected:
  // Searches the list that RuntimeArch points to at the moment, the core's own or the installed
  // protocol's. Null means not listed. The entry is good only until its image is unloaded.
  static EFI_RUNTIME_IMAGE_ENTRY* EntryOf(EFI_HANDLE image) {
    for (EFI_RUNTIME_IMAGE_ENTRY* e : LIST_RANGE(&RuntimeArch->ImageHead, EFI_RUNTIME_IMAGE_ENTRY, Link)) {
      if (e->Handle == image) return e;
    }
    return nullptr;
  }
  // Takes the list head from the caller, so that a list can be read whether or not RuntimeArch
  // points to it.
  static std::vector<EFI_HANDLE> ListedImages(LIST_ENTRY* head) {
    std::vector<EFI_HANDLE> images;
    for (EFI_RUNTIME_IMAGE_ENTRY* e : LIST_RANGE(head, EFI_RUNTIME_IMAGE_ENTRY, Link)) images.push_back(e->Handle);
    return images;
  }
};

TEST_F(RuntimeTest, RuntimeDriverIsListedWithAFixupLogOfEveryRebasedPointer) {
  PeFile file(PROBE_RUNTIME);
  EFI_HANDLE image = MustLoad(file.bytes);
  ASSERT_EQ(RuntimeArch, &RuntimeArchTemplate);
  EFI_RUNTIME_IMAGE_ENTRY* entry = EntryOf(image);
  ASSERT_NE(entry, nullptr);
  EFI_LOADED_IMAGE_PROTOCOL* info = LoadedImageOf(image);
  EXPECT_EQ(entry->ImageBase, info->ImageBase);
  EXPECT_EQ(entry->ImageSize, info->ImageSize);
  EXPECT_EQ(MapTypeAt(reinterpret_cast<uint64_t>(entry)), EfiRuntimeServicesData);
  ASSERT_NE(entry->RelocationData, nullptr);
  EXPECT_EQ(MapTypeAt(reinterpret_cast<uint64_t>(entry->RelocationData)), EfiRuntimeServicesData);

  // Walk the image's relocations in memory: every DIR64 fix-up must be in
  // the log, in order, with the value now in the image.
  const uint64_t base = reinterpret_cast<uint64_t>(info->ImageBase);
  const auto* nt = reinterpret_cast<const EFI_IMAGE_NT_HEADERS64*>(base + file.Nt());
  const EFI_IMAGE_DATA_DIRECTORY& relocs = nt->OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  ASSERT_GT(relocs.Size, 0u);
  const auto* log = static_cast<const uint64_t*>(entry->RelocationData);
  size_t logged = 0;
  // The loop has no step of its own: at moves on by SizeOfBlock at the bottom. The check for at
  // least 8 bytes therefore guarantees progress; a block size of 0 would keep the loop on the same
  // block for ever.
  for (uint32_t at = 0; at < relocs.Size;) {
    const auto* block = reinterpret_cast<const EFI_IMAGE_BASE_RELOCATION*>(base + relocs.VirtualAddress + at);
    ASSERT_GE(block->SizeOfBlock, 8u);
    const auto* entries = reinterpret_cast<const uint16_t*>(block + 1);
    // A block is an 8-byte header followed by 2-byte entries, so a SizeOfBlock of 16 holds (16 -
    // 8) / 2 = 4 of them.
    for (uint32_t i = 0; i < (block->SizeOfBlock - 8) / 2; ++i) {
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA010 is type 10,
      // DIR64, at offset 0x010. An ABSOLUTE entry is padding without a slot in the log, so logged
      // does not move for it.
      const uint16_t type = entries[i] >> 12;
      if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
      ASSERT_EQ(type, IMAGE_REL_BASED_DIR64);
      uint64_t now = 0;
      // Copied with memcpy because a fix-up may sit at an address that is not a multiple of 8.
      std::memcpy(&now, reinterpret_cast<const void*>(base + block->VirtualAddress + (entries[i] & 0xFFF)), 8);
      EXPECT_EQ(log[logged], now) << logged;
      EXPECT_GE(now, base);
      EXPECT_LT(now, base + info->ImageSize);
      ++logged;
    }
    at += block->SizeOfBlock;
  }
  EXPECT_GE(logged, 3u);
  LoadedImageRecord* record = RecordFromHandle(image);
  ASSERT_NE(record, nullptr);
  EXPECT_LE(logged * 8, record->Context.FixupLogSize);
}

TEST_F(RuntimeTest, OtherImagesAreNotListed) {
  for (const char* path : {PROBE_APP, PROBE_DRIVER, PROBE_APP_TE}) {
    EFI_HANDLE image = MustLoad(ReadFileBytes(path));
    EXPECT_EQ(EntryOf(image), nullptr) << path;
    LoadedImageRecord* record = RecordFromHandle(image);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Context.FixupLog, nullptr);
  }
}

TEST_F(RuntimeTest, TeRuntimeDriverIsListedToo) {
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_RUNTIME_TE));
  EFI_RUNTIME_IMAGE_ENTRY* entry = EntryOf(image);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->RelocationData, nullptr);
}

// Until a runtime protocol is installed, RuntimeArch is the core's template and images collect
// there. The installation moves the entries over in load order and empties the template. Later
// loads are appended to the protocol's list, and unloading the middle image keeps its neighbours
// in order.
TEST_F(RuntimeTest, ImagesListedBeforeTheRuntimeProtocolFollowItInOrder) {
  const std::vector<uint8_t> bytes = ReadFileBytes(PROBE_RUNTIME);
  EFI_HANDLE first = MustLoad(bytes);
  EFI_HANDLE second = MustLoad(bytes);
  EXPECT_EQ(ListedImages(&RuntimeArchTemplate.ImageHead), (std::vector<EFI_HANDLE>{first, second}));

  core_test::FakeRuntime runtime;
  core_test::InstallThroughTable(EFI_RUNTIME_ARCH_PROTOCOL_GUID, &runtime.Protocol);
  ASSERT_EQ(RuntimeArch, &runtime.Protocol);
  EXPECT_TRUE(IsListEmpty(&RuntimeArchTemplate.ImageHead));
  EFI_HANDLE third = MustLoad(bytes);
  EXPECT_EQ(ListedImages(&runtime.Protocol.ImageHead), (std::vector<EFI_HANDLE>{first, second, third}));

  ASSERT_EQ(BootServices->UnloadImage(second), EFI_SUCCESS);
  EXPECT_EQ(ListedImages(&runtime.Protocol.ImageHead), (std::vector<EFI_HANDLE>{first, third}));
}

// Records the calls of the two layout hooks. The hooks get no argument that could carry the log,
// so they find it through Current(), which the constructor sets before it installs them.
struct LayoutLog {
  static LayoutLog*& Current() {
    static LayoutLog* current = nullptr;
    return current;
  }
  std::vector<std::pair<char, EFI_RUNTIME_IMAGE_ENTRY*>> Calls;
  // Read from the entry while the hook runs, which shows that the handle was already filled in at
  // that time.
  std::vector<EFI_HANDLE> Handles;
  static VOID Add(EFI_RUNTIME_IMAGE_ENTRY* entry) {
    Current()->Calls.push_back({'+', entry});
    Current()->Handles.push_back(entry->Handle);
  }
  static VOID Remove(EFI_RUNTIME_IMAGE_ENTRY* entry) { Current()->Calls.push_back({'-', entry}); }
  LayoutLog() {
    Current() = this;
    AddImageLayoutRecordHook = Add;
    RemoveImageLayoutRecordHook = Remove;
  }
};

TEST_F(RuntimeTest, LayoutRecordsAreAskedForOnRegistrationAndDroppedOnUnload) {
  LayoutLog layout;
  MustLoad(ReadFileBytes(PROBE_DRIVER));
  EXPECT_TRUE(layout.Calls.empty());
  EFI_HANDLE image = MustLoad(ReadFileBytes(PROBE_RUNTIME));
  EFI_RUNTIME_IMAGE_ENTRY* entry = EntryOf(image);
  ASSERT_EQ(layout.Calls.size(), 1u);
  EXPECT_EQ(layout.Calls[0], std::make_pair('+', entry));
  EXPECT_EQ(layout.Handles[0], image);
  ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  ASSERT_EQ(layout.Calls.size(), 2u);
  // Here entry is compared as an address only; it must not be dereferenced after the unload.
  EXPECT_EQ(layout.Calls[1], std::make_pair('-', entry));
}

// Compares the whole memory map after one round with the map after 300 more, so even a small leak
// per round adds up until it shows.
TEST_F(RuntimeTest, RepeatedLoadsAndUnloadsGiveTheirRuntimeMemoryBack) {
  const std::vector<uint8_t> bytes = ReadFileBytes(PROBE_RUNTIME);
  // One round brings the pool of each type to its steady state.
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadBuffer(bytes, &image), EFI_SUCCESS);
  ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  const auto map = MemoryMap();
  // Enough rounds that a fix-up log or entry left behind each time would
  // need pages of its own.
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(LoadBuffer(bytes, &image), EFI_SUCCESS);
    ASSERT_EQ(BootServices->UnloadImage(image), EFI_SUCCESS);
  }
  EXPECT_EQ(MemoryMap(), map);
  EXPECT_TRUE(IsListEmpty(&RuntimeArch->ImageHead));
  ExpectCoreInvariants();
}

}  // namespace
}  // namespace image_services_test
