// Shared set-up of the memory attributes table tests: a booted core with the
// CPU and timer protocols, runtime drivers loaded through the boot services,
// and views of the split memory map and of the published table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/table_pointers.h"
#include "core/core_env.h"
#include "efi/protocol/loaded_image.h"
#include "event/event.h"
#include "handle/handle.h"
#include "memory/attributes_table_internal.h"
#include "memory/memory_debug.h"
#include "memory/memory_internal.h"

namespace attributes_test {

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing test image " << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A descriptor as tests compare it.
struct Piece {
  uint32_t Type;
  uint64_t Start;
  uint64_t Pages;
  uint64_t Attribute;
  bool operator==(const Piece&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "{type " << p.Type << ", 0x" << std::hex << p.Start << std::dec << ", " << p.Pages
            << " pages, attr 0x" << std::hex << p.Attribute << std::dec << "}";
}

inline std::vector<Piece> Pieces(const uint8_t* bytes, size_t size, size_t descriptor_size) {
  std::vector<Piece> pieces;
  for (size_t at = 0; at + descriptor_size <= size; at += descriptor_size) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(bytes + at);
    pieces.push_back({d->Type, d->PhysicalStart, d->NumberOfPages, d->Attribute});
  }
  return pieces;
}

// The map that the boot services table's GetMemoryMap returns.
inline std::vector<Piece> TableMemoryMap() {
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EXPECT_EQ(BootServices->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buffer(size);
  EXPECT_EQ(BootServices->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                                       &descriptor_size, &version),
            EFI_SUCCESS);
  return Pieces(buffer.data(), size, descriptor_size);
}

// The plain map of the page allocator.
inline std::vector<Piece> PlainMemoryMap() {
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EXPECT_EQ(GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buffer(size);
  EXPECT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptor_size,
                         &version),
            EFI_SUCCESS);
  return Pieces(buffer.data(), size, descriptor_size);
}

// The pieces of a map that lie inside [start, start + bytes).
inline std::vector<Piece> PiecesWithin(const std::vector<Piece>& map, uint64_t start, uint64_t bytes) {
  std::vector<Piece> inside;
  for (const Piece& p : map) {
    if (p.Start >= start && p.Start + p.Pages * 4096 <= start + bytes) inside.push_back(p);
  }
  return inside;
}

// The descriptor of a map that holds `address`.
inline Piece PieceAt(const std::vector<Piece>& map, uint64_t address) {
  for (const Piece& p : map) {
    if (p.Start <= address && address < p.Start + p.Pages * 4096) return p;
  }
  ADD_FAILURE() << "no descriptor holds 0x" << std::hex << address;
  return {};
}

// The configuration table entry of the attributes table, or null.
inline VOID* InstalledTable() {
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    if (CompareGuid(&SystemTable->ConfigurationTable[i].VendorGuid, &EFI_MEMORY_ATTRIBUTES_TABLE_GUID)) {
      return SystemTable->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

// The entries of the installed table.
inline std::vector<Piece> TableEntries() {
  const auto* table = static_cast<const EFI_MEMORY_ATTRIBUTES_TABLE*>(InstalledTable());
  if (table == nullptr) return {};
  return Pieces(reinterpret_cast<const uint8_t*>(table + 1), size_t(table->NumberOfEntries) * table->DescriptorSize,
                table->DescriptorSize);
}

// Every VendorTable the attributes table's group saw, in order.
struct TableInstallLog {
  EFI_EVENT Event = nullptr;
  std::vector<VOID*> Seen;
  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
    static_cast<TableInstallLog*>(context)->Seen.push_back(InstalledTable());
  }
  TableInstallLog() {
    EXPECT_EQ(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this,
                                          &EFI_MEMORY_ATTRIBUTES_TABLE_GUID, &Event),
              EFI_SUCCESS);
  }
};

inline constexpr uint64_t kRuntimeXp = EFI_MEMORY_RUNTIME | EFI_MEMORY_XP;
inline constexpr uint64_t kRuntimeRo = EFI_MEMORY_RUNTIME | EFI_MEMORY_RO;

// A core brought up to where drivers run, with the CPU and timer protocols
// in place, as the drivers that load runtime images see it.
class AttributesTest : public core_test::BootedCore {
 protected:
  void SetUp() override {
    core_test::BootedCore::SetUp();
    core_test::InstallThroughTable(EFI_CPU_ARCH_PROTOCOL_GUID, &cpu_.Protocol);
    core_test::InstallThroughTable(EFI_TIMER_ARCH_PROTOCOL_GUID, &timer_.Protocol);
    BootServices->CalculateCrc32 = core_test::ZlibCrc32;
  }
  void TearDown() override {
    const char* why = nullptr;
    EXPECT_TRUE(CheckImageLayoutInvariants(&why)) << why;
    EXPECT_TRUE(CheckMemoryMapInvariants(&why)) << why;
    EXPECT_TRUE(CheckPoolInvariants(&why)) << why;
  }

  EFI_HANDLE Load(const std::string& path) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(BootServices->LoadImage(FALSE, OwnImageHandle, nullptr, bytes.data(), bytes.size(), &image),
              EFI_SUCCESS)
        << path;
    return image;
  }
  static EFI_LOADED_IMAGE_PROTOCOL* LoadedImageOf(EFI_HANDLE image) {
    VOID* interface = nullptr;
    EXPECT_EQ(BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &interface),
              EFI_SUCCESS);
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  }
  static uint64_t BaseOf(EFI_HANDLE image) { return reinterpret_cast<uint64_t>(LoadedImageOf(image)->ImageBase); }
  static void SignalReadyToBoot() { SignalEventGroup(&EFI_EVENT_GROUP_READY_TO_BOOT); }

  core_test::FakeCpu cpu_;
  core_test::FakeTimer timer_;
};

}  // namespace attributes_test
