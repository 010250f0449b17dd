// The host platform's parts that the real programs rely on, through their
// images on a booted host machine: the disks over host files, the disk I/O
// driver over any block device, random numbers, the console's extended
// input and the unicode collation.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/platform_env.h"
#include "efi/device_path.h"
#include "efi/protocol/block_io.h"
#include "efi/protocol/component_name.h"
#include "efi/protocol/driver_binding.h"
#include "efi/protocol/handle_types.h"
#include "efi/protocol/loaded_image.h"
#include "efi/protocol/rng.h"
#include "efi/protocol/simple_text.h"
#include "efi/protocol/unicode_collation.h"
#include "handle/handle_debug.h"
#include "memory/memory_debug.h"
#include "realhost/pattern.h"

namespace realhost_test {
namespace {

using platform_test::PlatformTest;

// Starts driver images on the platform booted by PlatformTest and checks the protocols they
// publish. The disk fixtures build on each other: DiskTest turns temporary files into block
// devices, DiskIoTest connects the disk I/O driver to them, and DiskIoOverOwnDeviceTest connects
// it to a device implemented here. Other fixtures start the random-number, console and collation
// drivers. Disk results are compared with a copy of the bytes kept in memory and with the files
// themselves. Calls that connect or stop drivers mostly run inside RunUntilHalt, whose result must
// be empty.
EFI_GUID* Guid(const EFI_GUID& guid) { return const_cast<EFI_GUID*>(&guid); }

// Opens the path anew, so it sees what has reached the file and not what a driver may still hold.
// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// --- Disks ---------------------------------------------------------------------------

class DiskTest : public PlatformTest {
 protected:
  // Disk files of these sizes; the first one writable.
  virtual std::vector<size_t> DiskSizes() const { return {64 * 512 + 100, 16 * 512, 300}; }

  // The order matters: stores are registered before the platform boots, and the disk driver starts
  // last, when both exist. Clearing the stores first makes the numbering begin at 0, which the
  // check in the loop relies on.
  void SetUp() override {
    host::RemoveBlockStores();
    const std::vector<size_t> sizes = DiskSizes();
    for (size_t i = 0; i < sizes.size(); i++) {
      const std::string path = "/tmp/dxe-disk-test-" + std::to_string(getpid()) + "-" + std::to_string(i);
      // Each disk has its own seed, so bytes read from the wrong disk do not match either.
      contents_.push_back(PatternBytes(sizes[i], uint32_t(i + 1)));
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before it is registered as a store.
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(contents_.back().data()), std::streamsize(sizes[i]));
      paths_.push_back(path);
      std::string error;
      // The store's index must equal i, because the tests use one number for the device, paths_
      // and contents_. Only store 0 is writable.
      ASSERT_EQ(host::AddBlockStore(path, i == 0, &error), int(i)) << error;
    }
    PlatformTest::SetUp();
    MustStart(DRIVER_DISK);
  }
  // Undoes SetUp backwards: the platform goes first, then the stores it reads through, and the
  // files last.
  void TearDown() override {
    PlatformTest::TearDown();
    host::RemoveBlockStores();
    for (const std::string& p : paths_) ::unlink(p.c_str());
  }

  // The block devices in handle order, with their disk numbers from the device path.
  std::vector<std::pair<EFI_HANDLE, UINT32>> Disks() {
    std::vector<std::pair<EFI_HANDLE, UINT32>> disks;
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    if (BootServices->LocateHandleBuffer(ByProtocol, Guid(EFI_BLOCK_IO_PROTOCOL_GUID), nullptr, &count, &handles) !=
        EFI_SUCCESS) {
      // Finding no handle is also reported as an error, so it gives an empty list here and not a
      // test failure.
      return disks;
    }
    for (UINTN i = 0; i < count; i++) {
      VOID* path = nullptr;
      EXPECT_EQ(BootServices->HandleProtocol(handles[i], Guid(EFI_DEVICE_PATH_PROTOCOL_GUID), &path), EFI_SUCCESS);
      const auto* node = static_cast<const UINT8*>(path);
      // A vendor hardware node: 4 bytes of header, the GUID, the disk's number; then the end.
      EXPECT_EQ(node[0], HARDWARE_DEVICE_PATH);
      EXPECT_EQ(node[1], 4);
      // 24 bytes are 4 of header, 16 of GUID and 4 of disk number, which puts the number at offset
      // 20 and the end node at 24.
      EXPECT_EQ(DevicePathNodeLength(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path)), 24);
      EXPECT_TRUE(IsDevicePathEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node + 24)));
      UINT32 number = 0;
      // Copied bytewise, since a device path node is not bound to be aligned for a UINT32.
      std::memcpy(&number, node + 20, sizeof(number));
      disks.push_back({handles[i], number});
    }
    // LocateHandleBuffer allocates the array from pool and leaves it to the caller to free.
    BootServices->FreePool(handles);
    return disks;
  }
  // The interface belongs to the driver and is valid only while it stays installed. Callers use
  // the result without a null check, so the handle must be one that carries the protocol.
  EFI_BLOCK_IO_PROTOCOL* BlockIo(EFI_HANDLE handle) {
    VOID* interface = nullptr;
    EXPECT_EQ(BootServices->HandleProtocol(handle, Guid(EFI_BLOCK_IO_PROTOCOL_GUID), &interface), EFI_SUCCESS);
    return static_cast<EFI_BLOCK_IO_PROTOCOL*>(interface);
  }
  // Finds a disk by the number in its device path, so that tests do not depend on the order of
  // handles. It enumerates anew at each call and returns null for a disk without a device.
  EFI_HANDLE DiskHandle(UINT32 number) {
    for (const auto& [handle, n] : Disks())
      if (n == number) return handle;
    return nullptr;
  }

  // Indexed by disk number, like contents_.
  std::vector<std::string> paths_;
  // The bytes each file was created with. Tests that write copy an entry and change the copy to
  // get the expected file.
  std::vector<std::vector<uint8_t>> contents_;
};

TEST_F(DiskTest, EachDiskOfAtLeastOneBlockIsABlockDeviceWithItsWholeBlocks) {
  const auto disks = Disks();
  // The 300-byte disk holds no block and gets no device.
  ASSERT_EQ(disks.size(), 2u);
  struct Expected {
    UINT32 Number;
    // The address of the last block, not a count: 64 * 512 + 100 bytes hold 64 whole blocks and
    // give 63.
    EFI_LBA LastBlock;
    BOOLEAN ReadOnly;
  };
  for (const Expected& e : {Expected{0, 63, FALSE}, Expected{1, 15, TRUE}}) {
    EFI_HANDLE handle = DiskHandle(e.Number);
    ASSERT_NE(handle, nullptr) << e.Number;
    const EFI_BLOCK_IO_MEDIA* media = BlockIo(handle)->Media;
    EXPECT_EQ(BlockIo(handle)->Revision, EFI_BLOCK_IO_PROTOCOL_REVISION3);
    EXPECT_EQ(media->BlockSize, 512u);
    // The 100 bytes past the last whole block of disk 0 are out of reach.
    EXPECT_EQ(media->LastBlock, e.LastBlock);
    EXPECT_EQ(media->ReadOnly, e.ReadOnly);
    EXPECT_TRUE(media->MediaPresent);
    EXPECT_FALSE(media->RemovableMedia);
    EXPECT_FALSE(media->LogicalPartition);
    EXPECT_EQ(media->LogicalBlocksPerPhysicalBlock, 1u);
  }
}

TEST_F(DiskTest, ReadsAreCheckedAndGiveTheFilesBytes) {
  EFI_BLOCK_IO_PROTOCOL* disk = BlockIo(DiskHandle(1));
  const UINT32 id = disk->Media->MediaId;
  // One block longer than the disk, so that even a read of the whole disk leaves filler behind it
  // to show an overrun.
  std::vector<uint8_t> buffer(16 * 512 + 512, 0xEE);
  struct Case {
    const char* Name;
    UINT32 MediaId;
    EFI_LBA Lba;
    UINTN Size;
    bool NullBuffer;
    EFI_STATUS Status;
  };
  // Disk 1 has blocks 0 to 15. An empty read is accepted at block 3 but refused at 16. The
  // wrapping case asks for two blocks from ~0 - 1, whose end comes to 0 in 64 bits and would look
  // in range if only the sum were checked.
  const Case cases[] = {
      {"the whole disk", id, 0, 16 * 512, false, EFI_SUCCESS},
      {"the last block", id, 15, 512, false, EFI_SUCCESS},
      {"nothing", id, 3, 0, false, EFI_SUCCESS},
      {"nothing past the end", id, 16, 0, false, EFI_INVALID_PARAMETER},
      {"one block past the end", id, 15, 1024, false, EFI_INVALID_PARAMETER},
      {"a block past the last", id, 16, 512, false, EFI_INVALID_PARAMETER},
      {"an address that wraps", id, ~0ull - 1, 1024, false, EFI_INVALID_PARAMETER},
      {"part of a block", id, 0, 100, false, EFI_BAD_BUFFER_SIZE},
      {"no buffer", id, 0, 512, true, EFI_INVALID_PARAMETER},
      {"another medium", id + 1, 0, 512, false, EFI_MEDIA_CHANGED},
  };
  for (const Case& c : cases) {
    // Refilled for each case; otherwise bytes left by an earlier read would count as written by
    // this one.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(disk->ReadBlocks(disk, c.MediaId, c.Lba, c.Size, c.NullBuffer ? nullptr : buffer.data()), c.Status)
        << c.Name;
    if (c.Status == EFI_SUCCESS && c.Size != 0) {
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.Size, contents_[1].begin() + c.Lba * 512)) << c.Name;
    }
    // Nothing is written past what was asked for, or at all when refused.
    const size_t written = c.Status == EFI_SUCCESS ? c.Size : 0;
    EXPECT_TRUE(std::all_of(buffer.begin() + written, buffer.end(), [](uint8_t b) { return b == 0xEE; })) << c.Name;
  }
}

TEST_F(DiskTest, WritesReachAWritableDisksFileAndAReadOnlyDiskRefusesThem) {
  EFI_BLOCK_IO_PROTOCOL* rw = BlockIo(DiskHandle(0));
  EFI_BLOCK_IO_PROTOCOL* ro = BlockIo(DiskHandle(1));
  std::vector<uint8_t> block = PatternBytes(1024, 99);
  EXPECT_EQ(ro->WriteBlocks(ro, ro->Media->MediaId, 0, 512, block.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(ro->FlushBlocks(ro), EFI_SUCCESS);
  // Blocks 62 and 63 are the last two, so 1024 bytes just fit; the same length from 63 would cross
  // the end.
  ASSERT_EQ(rw->WriteBlocks(rw, rw->Media->MediaId, 62, 1024, block.data()), EFI_SUCCESS);
  EXPECT_EQ(rw->WriteBlocks(rw, rw->Media->MediaId, 63, 1024, block.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rw->WriteBlocks(rw, rw->Media->MediaId, 0, 511, block.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(rw->FlushBlocks(rw), EFI_SUCCESS);
  std::vector<uint8_t> expected = contents_[0];
  std::copy(block.begin(), block.end(), expected.begin() + 62 * 512);
  // Comparing the whole file also shows that the refused writes changed nothing and that the 100
  // bytes after the last block survived.
  EXPECT_EQ(ReadFile(paths_[0]), expected);
  EXPECT_EQ(ReadFile(paths_[1]), contents_[1]);
}

// --- Disk I/O over the disks ---------------------------------------------------------------

class DiskIoTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // The image handle is kept because tests disconnect and unload the driver by it and recognise
    // its opens by it.
    ASSERT_EQ(Start(DRIVER_DISK_IO, &disk_io_image_), EFI_SUCCESS);
    // Only disks 0 and 1 have a device; the 300-byte file has no handle to connect.
    for (UINT32 disk : {0u, 1u}) {
      ASSERT_EQ(core_test::RunUntilHalt(
                    [&] { EXPECT_EQ(BootServices->ConnectController(DiskHandle(disk), nullptr, nullptr, TRUE),
                                    EFI_SUCCESS); }),
                "");
    }
  }
  // The opens of `guid` on `handle` but the core's own lookups (HandleProtocol).
  std::vector<std::pair<EFI_HANDLE, UINT32>> DriverOpens(EFI_HANDLE handle, const EFI_GUID& guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    std::vector<std::pair<EFI_HANDLE, UINT32>> opens;
    EXPECT_EQ(BootServices->OpenProtocolInformation(handle, Guid(guid), &entries, &count), EFI_SUCCESS);
    for (UINTN i = 0; i < count; i++) {
      // Each HandleProtocol call leaves a record under the core's own image handle, and the
      // helpers of these fixtures make many. Both agent and attributes must match, so any other
      // kind of open by the core would still be listed.
      if (entries[i].AgentHandle == OwnImageHandle && entries[i].Attributes == EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL) {
        continue;
      }
      opens.push_back({entries[i].AgentHandle, entries[i].Attributes});
    }
    if (entries != nullptr) BootServices->FreePool(entries);
    return opens;
  }
  // Returns null without failing the test, because several tests use null as the proof that the
  // driver is not on the disk.
  EFI_DISK_IO_PROTOCOL* DiskIo(UINT32 disk) {
    VOID* interface = nullptr;
    if (BootServices->HandleProtocol(DiskHandle(disk), Guid(EFI_DISK_IO_PROTOCOL_GUID), &interface) != EFI_SUCCESS) {
      return nullptr;
    }
    return static_cast<EFI_DISK_IO_PROTOCOL*>(interface);
  }
  EFI_HANDLE disk_io_image_ = nullptr;
};

TEST_F(DiskIoTest, AnyByteRangeInsideTheMediumReadsAsTheFileHoldsIt) {
  EFI_DISK_IO_PROTOCOL* disk = DiskIo(1);
  ASSERT_NE(disk, nullptr);
  const UINT32 id = BlockIo(DiskHandle(1))->Media->MediaId;
  const UINT64 medium = 16 * 512;
  struct Case {
    UINT64 Offset;
    UINTN Size;
    EFI_STATUS Status;
  };
  // The medium is 8192 bytes. {511, 2} straddles two blocks, and {100, 3000} ends at 3100, so it
  // begins and ends inside a block. An empty read is accepted at the very end but not one byte
  // later, and ~0 + 2 wraps to 1.
  const Case cases[] = {
      {0, 1, EFI_SUCCESS},           {511, 2, EFI_SUCCESS},         {100, 3000, EFI_SUCCESS},
      {512, 1024, EFI_SUCCESS},      {0, medium, EFI_SUCCESS},      {medium - 1, 1, EFI_SUCCESS},
      {medium, 0, EFI_SUCCESS},      {medium - 1, 2, EFI_INVALID_PARAMETER},
      {medium + 1, 0, EFI_INVALID_PARAMETER}, {~0ull, 2, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // The 16 spare bytes leave one guard byte before the data and 15 after it, both looked at
    // below.
    std::vector<uint8_t> buffer(c.Size + 16, 0xEE);
    // An odd address, so that whole blocks go through the bounce buffer as well.
    uint8_t* at = buffer.data() + 1;
    EXPECT_EQ(disk->ReadDisk(disk, id, c.Offset, c.Size, at), c.Status) << c.Offset << "+" << c.Size;
    if (c.Status != EFI_SUCCESS) continue;
    EXPECT_TRUE(std::equal(at, at + c.Size, contents_[1].begin() + c.Offset)) << c.Offset << "+" << c.Size;
    EXPECT_EQ(at[c.Size], 0xEE);
    EXPECT_EQ(buffer[0], 0xEE);
  }
  uint8_t byte = 0;
  EXPECT_EQ(disk->ReadDisk(disk, id + 1, 0, 1, &byte), EFI_MEDIA_CHANGED);
  // A null buffer is refused for one byte but accepted for none, as the next line shows.
  EXPECT_EQ(disk->ReadDisk(disk, id, 0, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(disk->ReadDisk(disk, id, 0, 0, nullptr), EFI_SUCCESS);
}

// File-system drivers read a disk thousands of times: a read is no change
// of the memory map (whose every change signals its event group).
TEST_F(DiskIoTest, ReadsAndWritesLeaveTheMemoryMapAsItWas) {
  EFI_DISK_IO_PROTOCOL* disk = DiskIo(0);
  ASSERT_NE(disk, nullptr);
  std::vector<uint8_t> buffer(8192);
  // Once, so that the pool holds what a partial block needs.
  ASSERT_EQ(disk->ReadDisk(disk, 0, 5, 3, buffer.data()), EFI_SUCCESS);
  struct Case {
    const char* Name;
    bool Write;
    UINT64 Offset;
    UINTN Size;
  };
  // With 512-byte blocks, {4096, 4096} is blocks 8 to 15, {700, 100} lies inside block 1, and
  // {300, 5000} runs from inside block 0 to inside block 10. The write of 20 bytes at 10 covers
  // only part of block 0, so the rest of that block has to be kept.
  for (const Case& c : {Case{"whole blocks", false, 4096, 4096}, Case{"a part of a block", false, 700, 100},
                        Case{"across blocks", false, 300, 5000}, Case{"a write of whole blocks", true, 1024, 2048},
                        Case{"a write of a part", true, 10, 20}}) {
    // The key changes with the memory map, so the same key before and after means the transfer
    // made no lasting or passing change to it.
    const UINTN key = core_test::CurrentMapKey();
    EXPECT_EQ(c.Write ? disk->WriteDisk(disk, 0, c.Offset, c.Size, buffer.data())
                      : disk->ReadDisk(disk, 0, c.Offset, c.Size, buffer.data()),
              EFI_SUCCESS)
        << c.Name;
    EXPECT_EQ(core_test::CurrentMapKey(), key) << c.Name;
  }
}

TEST_F(DiskIoTest, PartialBlocksAreWrittenByReadingAndWritingThemBack) {
  EFI_DISK_IO_PROTOCOL* rw = DiskIo(0);
  EFI_DISK_IO_PROTOCOL* ro = DiskIo(1);
  ASSERT_NE(rw, nullptr);
  const std::vector<uint8_t> bytes = PatternBytes(2000, 5);
  EXPECT_EQ(ro->WriteDisk(ro, 0, 10, 4, const_cast<uint8_t*>(bytes.data())), EFI_WRITE_PROTECTED);
  std::vector<uint8_t> expected = contents_[0];
  // In turn: inside block 0; from inside block 0 over blocks 1 to 3 into block 4 (500 + 2000 =
  // 2500); exactly block 8; and the last 7 bytes of the medium. `expected` collects all four, so
  // the file is compared once at the end.
  for (const auto& [offset, size] : {std::pair<UINT64, UINTN>{3, 5}, {500, 2000}, {4096, 512}, {64 * 512 - 7, 7}}) {
    ASSERT_EQ(rw->WriteDisk(rw, 0, offset, size, const_cast<uint8_t*>(bytes.data())), EFI_SUCCESS) << offset;
    std::copy(bytes.begin(), bytes.begin() + size, expected.begin() + offset);
  }
  // One byte more than the last case. The file does go on for another 100 bytes, but they are not
  // part of the medium.
  EXPECT_EQ(rw->WriteDisk(rw, 0, 64 * 512 - 7, 8, const_cast<uint8_t*>(bytes.data())), EFI_INVALID_PARAMETER);
  // Shows that the bytes around each partial write were put back as they were.
  EXPECT_EQ(ReadFile(paths_[0]), expected);
}

TEST_F(DiskIoTest, DisconnectingAndUnloadingLeaveNoProtocolOrOpenBehind) {
  EFI_HANDLE disk = DiskHandle(0);
  // The disk I/O driver holds the block protocol by driver.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(BootServices->OpenProtocolInformation(disk, Guid(EFI_BLOCK_IO_PROTOCOL_GUID), &entries, &count),
            EFI_SUCCESS);
  // The count is exact because nothing in this test has looked up the block protocol yet:
  // DiskHandle asks only for the device path. A BlockIo() call before this point would add a
  // record of the core's own.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].AgentHandle, disk_io_image_);
  EXPECT_EQ(entries[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  BootServices->FreePool(entries);
  ASSERT_EQ(BootServices->DisconnectController(disk, disk_io_image_, nullptr), EFI_SUCCESS);
  // The stop took the disk protocol off the handle, and the next query shows that it also closed
  // the block protocol.
  EXPECT_EQ(DiskIo(0), nullptr);
  ASSERT_EQ(BootServices->OpenProtocolInformation(disk, Guid(EFI_BLOCK_IO_PROTOCOL_GUID), &entries, &count),
            EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
  BootServices->FreePool(entries);
  // The unload stops the driver on the other disk itself and takes its binding away.
  ASSERT_NE(DiskIo(1), nullptr);
  // Disk 1 is still connected here on purpose, so that the unload has a device to stop.
  ASSERT_EQ(BootServices->UnloadImage(disk_io_image_), EFI_SUCCESS);
  EXPECT_EQ(DiskIo(1), nullptr);
  VOID* binding = nullptr;
  // LocateProtocol searches the whole database, so this also requires that no other image started
  // by the fixture publishes a binding.
  EXPECT_EQ(BootServices->LocateProtocol(Guid(EFI_DRIVER_BINDING_PROTOCOL_GUID), nullptr, &binding), EFI_NOT_FOUND);
  EXPECT_EQ(BootServices->LocateProtocol(Guid(EFI_COMPONENT_NAME2_PROTOCOL_GUID), nullptr, &binding), EFI_NOT_FOUND);
  const char* why = nullptr;
  EXPECT_TRUE(CheckDatabaseInvariants(&why)) << why;
}

// An exclusive open of the block protocol (a tool that wants the raw disk)
// pushes the disk I/O driver out; once it closes, a connect brings it back.
TEST_F(DiskIoTest, AnExclusiveOpenOfTheBlockProtocolStopsTheDriverAndAConnectRestartsIt) {
  const UINT32 number = 1;
  EFI_HANDLE disk = DiskHandle(number);
  ASSERT_NE(DiskIo(number), nullptr);
  EFI_HANDLE agent = nullptr;
  UINT64 token = 0;
  // An open needs an existing handle as its agent. Installing a made-up protocol on a null handle
  // creates one; only the handle matters.
  ASSERT_EQ(BootServices->InstallProtocolInterface(&agent, Guid(MakeGuid("9A1B2C3D-0000-4000-8000-0000000E1C15")),
                                                   EFI_NATIVE_INTERFACE, &token),
            EFI_SUCCESS);
  VOID* block_io = nullptr;
  // For an exclusive open the core first disconnects the drivers that hold the protocol by driver,
  // so a driver's Stop runs inside this call.
  std::string halt = core_test::RunUntilHalt([&] {
    EXPECT_EQ(BootServices->OpenProtocol(disk, Guid(EFI_BLOCK_IO_PROTOCOL_GUID), &block_io, agent, nullptr,
                                         EFI_OPEN_PROTOCOL_EXCLUSIVE),
              EFI_SUCCESS);
  });
  ASSERT_EQ(halt, "");
  EXPECT_EQ(DiskIo(number), nullptr);
  std::vector<std::pair<EFI_HANDLE, UINT32>> expected = {{agent, EFI_OPEN_PROTOCOL_EXCLUSIVE}};
  EXPECT_EQ(DriverOpens(disk, EFI_BLOCK_IO_PROTOCOL_GUID), expected);
  // While the tool holds it, the driver cannot start.
  halt = core_test::RunUntilHalt(
      [&] { EXPECT_NE(BootServices->ConnectController(disk, nullptr, nullptr, TRUE), EFI_SUCCESS); });
  ASSERT_EQ(halt, "");
  EXPECT_EQ(DiskIo(number), nullptr);
  // The close has to name the same agent and controller as the open; the controller was null there
  // as well.
  ASSERT_EQ(BootServices->CloseProtocol(disk, Guid(EFI_BLOCK_IO_PROTOCOL_GUID), agent, nullptr), EFI_SUCCESS);
  halt = core_test::RunUntilHalt(
      [&] { EXPECT_EQ(BootServices->ConnectController(disk, nullptr, nullptr, TRUE), EFI_SUCCESS); });
  ASSERT_EQ(halt, "");
  // Looked up again, because the interface from before the exclusive open went away when the
  // driver stopped.
  EFI_DISK_IO_PROTOCOL* disk_io = DiskIo(number);
  ASSERT_NE(disk_io, nullptr);
  uint8_t byte = 0;
  EXPECT_EQ(disk_io->ReadDisk(disk_io, BlockIo(disk)->Media->MediaId, 1000, 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, contents_[number][1000]);
  expected = {{disk_io_image_, EFI_OPEN_PROTOCOL_BY_DRIVER}};
  EXPECT_EQ(DriverOpens(disk, EFI_BLOCK_IO_PROTOCOL_GUID), expected);
}

// A block device of the test's own whose medium wants its buffers aligned,
// with blocks larger than the disks': it refuses (and counts) any transfer
// into a buffer that is not aligned.
struct AlignedBlockDevice {
  // Must stay the first member: Self casts the protocol pointer back to the whole device, and the
  // static_assert below holds the offset at 0.
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  // BlockIo points at this record, so a test changes the medium by writing to it directly. For the
  // same reason the device must not be copied or moved while it is installed.
  EFI_BLOCK_IO_MEDIA Media{};
  // The whole medium; its size is the block size times the number of blocks.
  std::vector<uint8_t> Bytes;
  UINTN Misaligned = 0;
  // Counts every call that reaches Move, refused ones included, so an unchanged count proves that
  // the driver never touched the device.
  UINTN Transfers = 0;
  EFI_HANDLE Handle = nullptr;
  // A complete device path: a vendor node of 4 + 16 = 20 bytes without a number after the GUID,
  // then the 4-byte end node. Lengths are stored low byte first.
  struct {
    EFI_DEVICE_PATH_PROTOCOL Vendor;
    EFI_GUID Guid;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path = {{HARDWARE_DEVICE_PATH, 4, {20, 0}},
            MakeGuid("0DDB10C4-0000-4000-8000-00000000A11C"),
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};

  // With StopOnce, the next transfer first disconnects StopDriver from the
  // device, as a notification that interrupts a transfer may.
  bool StopOnce = false;
  // The image handle given to DisconnectController; set together with StopOnce.
  EFI_HANDLE StopDriver = nullptr;
  // What that disconnect returned, stored by Move for the test to read afterwards.
  EFI_STATUS NestedStop = EFI_NOT_STARTED;

  static AlignedBlockDevice* Self(EFI_BLOCK_IO_PROTOCOL* b) { return reinterpret_cast<AlignedBlockDevice*>(b); }
  // Shared by Read and Write. The call is counted and the requested disconnect made before any
  // check, so both happen even for a transfer that is then refused.
  static EFI_STATUS Move(EFI_BLOCK_IO_PROTOCOL* This, EFI_LBA Lba, UINTN Size, VOID* Buffer, bool write) {
    AlignedBlockDevice* self = Self(This);
    self->Transfers++;
    if (self->StopOnce) {
      // Cleared before the disconnect, so that a transfer started from within it would not
      // disconnect a second time.
      self->StopOnce = false;
      self->NestedStop = BootServices->DisconnectController(self->Handle, self->StopDriver, nullptr);
    }
    // IoAlign is used as a divisor and must be at least 1 here; with 1 every address passes.
    if (reinterpret_cast<uintptr_t>(Buffer) % self->Media.IoAlign != 0) {
      self->Misaligned++;
      return EFI_INVALID_PARAMETER;
    }
    if (Size % self->Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
    // Worked out before the range check but used only after it. Once Lba is known to be at most
    // LastBlock, `at` is below the size of Bytes, so the subtraction in the next line cannot wrap;
    // the `||` keeps that order.
    const size_t at = size_t(Lba) * self->Media.BlockSize;
    if (Lba > self->Media.LastBlock || Size > self->Bytes.size() - at) return EFI_INVALID_PARAMETER;
    if (write) {
      std::memcpy(self->Bytes.data() + at, Buffer, Size);
    } else {
      std::memcpy(Buffer, self->Bytes.data() + at, Size);
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
  // The media id is ignored, here and in Write, so EFI_MEDIA_CHANGED can come only from the driver
  // under test.
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL* This, UINT32, EFI_LBA Lba, UINTN Size, VOID* Buffer) {
    return Move(This, Lba, Size, Buffer, false);
  }
  static EFI_STATUS EFIAPI Write(EFI_BLOCK_IO_PROTOCOL* This, UINT32, EFI_LBA Lba, UINTN Size, VOID* Buffer) {
    return Move(This, Lba, Size, Buffer, true);
  }
  static EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL*) { return EFI_SUCCESS; }

  // Needs at least one block, as LastBlock is blocks - 1. MediaId keeps its initial 0, the id most
  // of the tests pass.
  AlignedBlockDevice(UINT32 block_size, UINT32 io_align, UINTN blocks) : Bytes(PatternBytes(block_size * blocks, 77)) {
    Media.MediaPresent = TRUE;
    Media.BlockSize = block_size;
    Media.IoAlign = io_align;
    Media.LastBlock = blocks - 1;
    BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &Media, Reset, Read, Write, Flush};
  }
};
// Self is valid only while this holds.
static_assert(offsetof(AlignedBlockDevice, BlockIo) == 0);

class DiskIoOverOwnDeviceTest : public DiskIoTest {
 protected:
  // Publishes the device and connects the disk I/O driver to it; its disk protocol.
  EFI_DISK_IO_PROTOCOL* Connect(AlignedBlockDevice& device) {
    // The handle is null at first, so the install creates one and stores it in the device. The
    // null pointer at the end closes the argument list.
    EXPECT_EQ(BootServices->InstallMultipleProtocolInterfaces(&device.Handle, Guid(EFI_DEVICE_PATH_PROTOCOL_GUID),
                                                              &device.Path, Guid(EFI_BLOCK_IO_PROTOCOL_GUID),
                                                              &device.BlockIo, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(core_test::RunUntilHalt([&] {
                EXPECT_EQ(BootServices->ConnectController(device.Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
              }),
              "");
    VOID* interface = nullptr;
    // Null tells the caller that the driver did not take the device.
    if (BootServices->HandleProtocol(device.Handle, Guid(EFI_DISK_IO_PROTOCOL_GUID), &interface) != EFI_SUCCESS) {
      return nullptr;
    }
    return static_cast<EFI_DISK_IO_PROTOCOL*>(interface);
  }
  // Stops the driver on it and takes the device away again.
  void Disconnect(AlignedBlockDevice& device) {
    // Call this before the device goes out of scope, since the handle's interfaces point into it.
    // The driver is stopped first, which ends its hold on the block protocol; then both protocols
    // come off, and with the last one the handle goes too.
    EXPECT_EQ(core_test::RunUntilHalt([&] {
                EXPECT_EQ(BootServices->DisconnectController(device.Handle, disk_io_image_, nullptr), EFI_SUCCESS);
              }),
              "");
    EXPECT_EQ(BootServices->UninstallMultipleProtocolInterfaces(device.Handle, Guid(EFI_DEVICE_PATH_PROTOCOL_GUID),
                                                                &device.Path, Guid(EFI_BLOCK_IO_PROTOCOL_GUID),
                                                                &device.BlockIo, nullptr),
              EFI_SUCCESS);
  }
};

TEST_F(DiskIoOverOwnDeviceTest, BuffersTheMediumCannotUseGoThroughAnAlignedBounceBufferInRuns) {
  AlignedBlockDevice device(2048, 64, 160);  // 320 KiB: runs longer than the bounce buffer
  // Taken before the device is published, so that the comparison at the end covers the handle, the
  // driver's record and its buffers together.
  const UINT64 free_before = FreeMemoryBytes();
  EFI_DISK_IO_PROTOCOL* disk = Connect(device);
  ASSERT_NE(disk, nullptr);
  const UINT64 medium = device.Bytes.size();
  struct Case {
    UINT64 Offset;
    UINTN Size;
    size_t Misalign;  // of the caller's buffer, from a 64-byte boundary
  };
  std::vector<uint8_t> expected = device.Bytes;
  // Blocks are 2048 bytes. The first case is one aligned block and the second the same block at an
  // odd address. The next moves 100 whole blocks, then a range that starts and ends inside blocks,
  // the unaligned tail of the medium, ten bytes inside block 0, and finally the whole medium at an
  // odd address.
  for (const Case& c : {Case{0, 2048, 0}, Case{0, 2048, 1}, Case{2048, 200 * 1024, 8}, Case{1000, 100 * 1024, 3},
                        Case{medium - 5000, 5000, 32}, Case{77, 10, 63}, Case{0, size_t(medium), 1}}) {
    // Read: the medium's bytes at any address of the caller's.
    std::vector<uint8_t> storage(c.Size + 128, 0xEE);
    // Rounds up to the next multiple of 64 and adds the wanted offset. With an address that leaves
    // 16, it adds 64 - 16 = 48; the outer % 64 turns 64 into 0 when it is aligned already. At most
    // 63 + 63 = 126 bytes are skipped, within the 128 spare ones.
    uint8_t* at = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64 + c.Misalign;
    ASSERT_EQ(disk->ReadDisk(disk, 0, c.Offset, c.Size, at), EFI_SUCCESS) << c.Offset << "+" << c.Size;
    EXPECT_TRUE(std::equal(at, at + c.Size, expected.begin() + c.Offset)) << c.Offset << "+" << c.Size;
    // Write: a new pattern, read back the same way; nothing else changes.
    const std::vector<uint8_t> pattern = PatternBytes(c.Size, uint32_t(c.Offset + c.Size));
    std::copy(pattern.begin(), pattern.end(), at);
    ASSERT_EQ(disk->WriteDisk(disk, 0, c.Offset, c.Size, at), EFI_SUCCESS) << c.Offset << "+" << c.Size;
    // Kept from case to case, so later reads are checked against what earlier cases wrote.
    std::copy(pattern.begin(), pattern.end(), expected.begin() + c.Offset);
    // Compares the whole medium, so a changed byte outside the range shows too.
    EXPECT_EQ(device.Bytes, expected) << c.Offset << "+" << c.Size;
  }
  // The device refuses an unaligned buffer, so the count names the cause where the status alone
  // would not.
  EXPECT_EQ(device.Misaligned, 0u) << "of " << device.Transfers << " transfers";
  Disconnect(device);
  // The driver's record and its bounce buffer went with the Stop, and the handle with the device.
  EXPECT_EQ(FreeMemoryBytes(), free_before);
}

// A Stop that comes in the middle of a transfer (from a notification that
// interrupted it) would free the record and the bounce buffer the transfer
// still uses: it is refused, and a later one goes through.
TEST_F(DiskIoOverOwnDeviceTest, AStopInTheMiddleOfATransferIsRefusedAndALaterOneGoesThrough) {
  AlignedBlockDevice device(512, 64, 64);
  const UINT64 free_before = FreeMemoryBytes();
  EFI_DISK_IO_PROTOCOL* disk = Connect(device);
  ASSERT_NE(disk, nullptr);
  struct Case {
    UINT64 Offset;
    UINTN Size;
    size_t Misalign;
  };
  for (const Case& c : {Case{100, 3000, 1}, Case{1024, 4096, 0}}) {  // through the bounce buffer, and straight
    std::vector<uint8_t> storage(c.Size + 128, 0xEE);
    uint8_t* at = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64 + c.Misalign;
    // Set again for each case, because Move clears it at the first transfer.
    device.StopOnce = true;
    device.StopDriver = disk_io_image_;
    std::string halt;
    // The read itself has to succeed: the disconnect made during its first transfer must not
    // disturb it.
    halt = core_test::RunUntilHalt([&] { EXPECT_EQ(disk->ReadDisk(disk, 0, c.Offset, c.Size, at), EFI_SUCCESS); });
    ASSERT_EQ(halt, "") << c.Offset;
    EXPECT_NE(device.NestedStop, EFI_SUCCESS) << c.Offset;
    EXPECT_TRUE(std::equal(at, at + c.Size, device.Bytes.begin() + c.Offset)) << c.Offset;
    VOID* interface = nullptr;
    // The refused stop must leave the disk protocol installed.
    EXPECT_EQ(BootServices->HandleProtocol(device.Handle, Guid(EFI_DISK_IO_PROTOCOL_GUID), &interface), EFI_SUCCESS);
  }
  // The same stop, now with no transfer under way, has to succeed, and the memory must then be
  // back.
  Disconnect(device);
  EXPECT_EQ(FreeMemoryBytes(), free_before);
}

TEST_F(DiskIoOverOwnDeviceTest, AChangedOrMissingMediumIsReportedAndNothingIsMoved) {
  // An alignment of 1 accepts any buffer, so only the state of the medium can cause a refusal
  // here.
  AlignedBlockDevice device(512, 1, 16);
  device.Media.RemovableMedia = TRUE;
  EFI_DISK_IO_PROTOCOL* disk = Connect(device);
  ASSERT_NE(disk, nullptr);
  uint8_t bytes[600] = {};
  // A new medium: the old id is refused, the new one reads.
  device.Media.MediaId = 7;
  EXPECT_EQ(disk->ReadDisk(disk, 0, 10, 600, bytes), EFI_MEDIA_CHANGED);
  EXPECT_EQ(disk->WriteDisk(disk, 0, 10, 600, bytes), EFI_MEDIA_CHANGED);
  // The driver must compare the id with the current Media record before it moves a block; this
  // device would have accepted the transfer.
  EXPECT_EQ(device.Transfers, 0u);
  EXPECT_EQ(disk->ReadDisk(disk, 7, 10, 600, bytes), EFI_SUCCESS);
  // The medium taken out: nothing reads, not even nothing.
  device.Media.MediaPresent = FALSE;
  // The successful read above has raised the count, so the refusals below are measured from here.
  const UINTN transfers = device.Transfers;
  EXPECT_EQ(disk->ReadDisk(disk, 7, 10, 600, bytes), EFI_NO_MEDIA);
  EXPECT_EQ(disk->WriteDisk(disk, 7, 0, 512, bytes), EFI_NO_MEDIA);
  // The missing medium is reported even for an empty read, which a medium in place would accept.
  EXPECT_EQ(disk->ReadDisk(disk, 7, 0, 0, bytes), EFI_NO_MEDIA);
  EXPECT_EQ(device.Transfers, transfers);
  // A read-only medium takes no write, whatever its size.
  device.Media.MediaPresent = TRUE;
  device.Media.ReadOnly = TRUE;
  // Write protection likewise comes before the shortcut for an empty transfer.
  EXPECT_EQ(disk->WriteDisk(disk, 7, 0, 0, bytes), EFI_WRITE_PROTECTED);
  EXPECT_EQ(device.Transfers, transfers);
  Disconnect(device);
}

// A driver of the test's own that holds a disk's disk protocol by driver,
// as a file-system driver does, and lets go only when it is told to.
struct HoldingDriver {
  // Must stay the first member, for the cast in Self.
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  // Serves as the binding's handle, as its image handle and as the agent of the open the test
  // makes.
  EFI_HANDLE Handle = nullptr;
  // An error at first, so the driver refuses to stop until the test sets EFI_SUCCESS.
  EFI_STATUS StopStatus = EFI_DEVICE_ERROR;
  UINTN Stops = 0;
  static HoldingDriver* Self(EFI_DRIVER_BINDING_PROTOCOL* b) { return reinterpret_cast<HoldingDriver*>(b); }
  // Supported and Start both refuse, so a connect never binds this driver; the test opens the disk
  // protocol in its name instead.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
    return EFI_UNSUPPORTED;
  }
  // Letting go means closing the open with the same agent and controller it was made with. While
  // StopStatus is an error, nothing is closed and the error goes back to the caller.
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
    HoldingDriver* self = Self(This);
    self->Stops++;
    if (EFI_ERROR(self->StopStatus)) return self->StopStatus;
    return BootServices->CloseProtocol(Controller, Guid(EFI_DISK_IO_PROTOCOL_GUID), self->Handle, Controller);
  }
  HoldingDriver() {
    Binding = {Supported, Start, Stop, 0x10, nullptr, nullptr};
  }
  // The handle exists only once the protocol is installed, so the binding's two handle fields are
  // filled in afterwards. The holder object must outlive the uses of its binding.
  void Install() {
    ASSERT_EQ(BootServices->InstallProtocolInterface(&Handle, Guid(EFI_DRIVER_BINDING_PROTOCOL_GUID),
                                                     EFI_NATIVE_INTERFACE, &Binding),
              EFI_SUCCESS);
    Binding.ImageHandle = Handle;
    Binding.DriverBindingHandle = Handle;
  }
};
static_assert(offsetof(HoldingDriver, Binding) == 0);

TEST_F(DiskIoTest, StopWhileAnotherDriverHoldsTheDiskProtocolLeavesTheDiskAsItWasUntilThatDriverLetsGo) {
  const UINT32 number = 0;
  EFI_HANDLE disk = DiskHandle(number);
  HoldingDriver holder;
  holder.Install();
  VOID* interface = nullptr;
  // Opened the way a driver's Start would do it: by driver, with the disk as the controller.
  ASSERT_EQ(BootServices->OpenProtocol(disk, Guid(EFI_DISK_IO_PROTOCOL_GUID), &interface, holder.Handle, disk,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // The holder refuses to stop: the disk I/O driver cannot stop either.
  std::string halt = core_test::RunUntilHalt(
      [&] { EXPECT_NE(BootServices->DisconnectController(disk, disk_io_image_, nullptr), EFI_SUCCESS); });
  ASSERT_EQ(halt, "");
  // The disk I/O driver can take its protocol away only after the holder is asked to let go. How
  // often it is asked is left open.
  EXPECT_GE(holder.Stops, 1u);
  ASSERT_NE(DiskIo(number), nullptr);
  // Only the holder's open is left on the disk protocol (and the core's own
  // lookups of this test): the refused stop left none of its own.
  using Open = std::pair<EFI_HANDLE, UINT32>;  // agent, attributes
  std::vector<Open> expected = {{holder.Handle, EFI_OPEN_PROTOCOL_BY_DRIVER}};
  EXPECT_EQ(DriverOpens(disk, EFI_DISK_IO_PROTOCOL_GUID), expected);
  // The disk still works, and the block protocol is still the driver's.
  EFI_DISK_IO_PROTOCOL* disk_io = DiskIo(number);
  uint8_t byte = 0;
  // BlockIo adds a lookup record on the block protocol, which DriverOpens leaves out below.
  EXPECT_EQ(disk_io->ReadDisk(disk_io, BlockIo(disk)->Media->MediaId, 5, 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, contents_[number][5]);
  expected = {{disk_io_image_, EFI_OPEN_PROTOCOL_BY_DRIVER}};
  EXPECT_EQ(DriverOpens(disk, EFI_BLOCK_IO_PROTOCOL_GUID), expected);

  // Once the holder lets go, the stop goes through and leaves nothing behind.
  holder.StopStatus = EFI_SUCCESS;
  // The stop now runs through: taking the disk protocol away calls the holder's Stop, which closes
  // its open, and then the block protocol is released.
  halt = core_test::RunUntilHalt(
      [&] { EXPECT_EQ(BootServices->DisconnectController(disk, disk_io_image_, nullptr), EFI_SUCCESS); });
  ASSERT_EQ(halt, "");
  EXPECT_EQ(DiskIo(number), nullptr);
  EXPECT_EQ(DriverOpens(disk, EFI_BLOCK_IO_PROTOCOL_GUID), std::vector<Open>{});
  const char* why = nullptr;
  EXPECT_TRUE(CheckDatabaseInvariants(&why)) << why;
}

// --- Random numbers ---------------------------------------------------------------------

class RngTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    MustStart(DRIVER_RNG);
    rng_ = Locate<EFI_RNG_PROTOCOL>(EFI_RNG_PROTOCOL_GUID);
    ASSERT_NE(rng_, nullptr);
  }
  EFI_RNG_PROTOCOL* rng_ = nullptr;
};

TEST_F(RngTest, TheOneAlgorithmIsTheSourceAndItsBytesDifferFromCallToCall) {
  UINTN size = 0;
  // The usual two-step query: a size of 0 is refused, but the needed size is stored for the next
  // call.
  EXPECT_EQ(rng_->GetInfo(rng_, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_GUID));
  EFI_RNG_ALGORITHM list[2] = {};
  // Offers room for two entries, so the returned size must shrink to the one that is there.
  size = sizeof(list);
  ASSERT_EQ(rng_->GetInfo(rng_, &size, list), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_GUID));
  EXPECT_TRUE(CompareGuid(&list[0], &EFI_RNG_ALGORITHM_RAW));
  EXPECT_EQ(rng_->GetInfo(rng_, nullptr, list), EFI_INVALID_PARAMETER);

  std::vector<uint8_t> a(64), b(64);
  ASSERT_EQ(rng_->GetRNG(rng_, nullptr, a.size(), a.data()), EFI_SUCCESS);
  // The same request with the algorithm named; the call before left the choice to the driver with
  // null.
  ASSERT_EQ(rng_->GetRNG(rng_, &list[0], b.size(), b.data()), EFI_SUCCESS);
  // Two honest draws of 64 bytes agree with a chance of 1 in 2^512, so a match means repeated
  // output.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(64, 0));
  // An algorithm that GetInfo did not list.
  EFI_GUID other = MakeGuid("44F0DE6E-4D8C-4045-A8C7-4DD168856B9E");
  EXPECT_EQ(rng_->GetRNG(rng_, &other, a.size(), a.data()), EFI_UNSUPPORTED);
  EXPECT_EQ(rng_->GetRNG(rng_, nullptr, 0, a.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rng_->GetRNG(rng_, nullptr, 8, nullptr), EFI_INVALID_PARAMETER);
}

// --- The console's extended input ---------------------------------------------------------

class ConsoleExTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    MustStart(DRIVER_CONSOLE);
    ex_ = Locate<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL>(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID);
    ASSERT_NE(ex_, nullptr);
    // The list is static and survives from test to test, so it is emptied here.
    Notified().clear();
  }
  // Static because OnKey gets nothing but the key and has no way to reach the fixture object.
  static std::vector<EFI_KEY_DATA>& Notified() {
    static std::vector<EFI_KEY_DATA> keys;
    return keys;
  }
  // Stores a copy of the key data, since nothing here says how long the pointer stays valid after
  // the call.
  static EFI_STATUS EFIAPI OnKey(EFI_KEY_DATA* key) {
    Notified().push_back(*key);
    return EFI_SUCCESS;
  }
  // Feeds the bytes and then reads until the driver has no more keys. The result belongs to
  // `typed` alone only if nothing was waiting before. The tests look at Notified() after this has
  // returned.
  std::vector<EFI_KEY_DATA> Read(const std::string& typed) {
    EXPECT_TRUE(host::FeedConsoleInput(typed.data(), typed.size()));
    std::vector<EFI_KEY_DATA> keys;
    EFI_KEY_DATA key{};
    while (ex_->ReadKeyStrokeEx(ex_, &key) == EFI_SUCCESS) keys.push_back(key);
    return keys;
  }
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* ex_ = nullptr;
};

TEST_F(ConsoleExTest, ControlCharactersAreLettersWithCtrlAndTheStatesAreValid) {
  // Nine bytes make seven keys, as ESC [ A is one. Byte 1 becomes 'a' with Ctrl and byte 26 'z'
  // with Ctrl. Backspace, tab and return (8, 9, 13) fall in the same range but stay themselves,
  // without Ctrl.
  const auto keys = Read("a\x01\x1a\b\t\r\x1b[A");
  struct Expected {
    UINT16 Scan;
    CHAR16 Character;
    UINT32 Shift;
  };
  const Expected expected[] = {
      {0, u'a', 0}, {0, u'a', EFI_LEFT_CONTROL_PRESSED}, {0, u'z', EFI_LEFT_CONTROL_PRESSED},
      {0, 8, 0},    {0, 9, 0},                           {0, 13, 0},
      {SCAN_UP, 0, 0},
  };
  ASSERT_EQ(keys.size(), std::size(expected));
  for (size_t i = 0; i < keys.size(); i++) {
    EXPECT_EQ(keys[i].Key.ScanCode, expected[i].Scan) << i;
    EXPECT_EQ(keys[i].Key.UnicodeChar, expected[i].Character) << i;
    // The valid flag has to be there even when no shift key is reported.
    EXPECT_EQ(keys[i].KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID | expected[i].Shift) << i;
    EXPECT_EQ(keys[i].KeyState.KeyToggleState, EFI_TOGGLE_STATE_VALID) << i;
  }
  // The plain protocol still gives the control character itself.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = Locate<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID);
  // The same byte as above, read this time through the plain protocol, which has no shift state to
  // carry the Ctrl.
  ASSERT_TRUE(host::FeedConsoleInput("\x01", 1));
  EFI_INPUT_KEY plain{};
  ASSERT_EQ(in->ReadKeyStroke(in, &plain), EFI_SUCCESS);
  EXPECT_EQ(plain.UnicodeChar, 1);
  EXPECT_EQ(ex_->ReadKeyStrokeEx(ex_, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ConsoleExTest, ToggleStatesAreKeptAndExposedKeysAreRefused) {
  EFI_KEY_TOGGLE_STATE state = EFI_TOGGLE_STATE_VALID | EFI_NUM_LOCK_ACTIVE | EFI_CAPS_LOCK_ACTIVE;
  ASSERT_EQ(ex_->SetState(ex_, &state), EFI_SUCCESS);
  const auto keys = Read("x");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].KeyState.KeyToggleState, state);
  EFI_KEY_TOGGLE_STATE exposed = EFI_TOGGLE_STATE_VALID | EFI_KEY_STATE_EXPOSED;
  EXPECT_EQ(ex_->SetState(ex_, &exposed), EFI_UNSUPPORTED);
  // Lacks EFI_TOGGLE_STATE_VALID, without which the state is refused.
  EFI_KEY_TOGGLE_STATE invalid = EFI_NUM_LOCK_ACTIVE;
  EXPECT_EQ(ex_->SetState(ex_, &invalid), EFI_UNSUPPORTED);
  EXPECT_EQ(ex_->SetState(ex_, nullptr), EFI_INVALID_PARAMETER);
  // The refused calls changed nothing.
  EXPECT_EQ(Read("y")[0].KeyState.KeyToggleState, state);
}

TEST_F(ConsoleExTest, ARegisteredFunctionIsCalledForItsKeyOnlyUntilItIsUnregistered) {
  // The fields are scan code and character, then shift and toggle state. This one asks for the
  // left Ctrl key.
  EFI_KEY_DATA ctrl_x{{0, u'x'}, {EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED, 0}};
  // States of 0 mean that the shift and toggle keys do not matter.
  EFI_KEY_DATA any_q{{0, u'q'}, {0, 0}};
  VOID* first = nullptr;
  VOID* second = nullptr;
  VOID* again = nullptr;
  ASSERT_EQ(ex_->RegisterKeyNotify(ex_, &ctrl_x, OnKey, &first), EFI_SUCCESS);
  ASSERT_EQ(ex_->RegisterKeyNotify(ex_, &any_q, OnKey, &second), EFI_SUCCESS);
  // The same function for the same key is one registration.
  ASSERT_EQ(ex_->RegisterKeyNotify(ex_, &ctrl_x, OnKey, &again), EFI_SUCCESS);
  // The handle is the same, so one unregister ends it; a second registration would also have shown
  // as an extra call below.
  EXPECT_EQ(again, first);
  EXPECT_EQ(ex_->RegisterKeyNotify(ex_, nullptr, OnKey, &again), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ex_->RegisterKeyNotify(ex_, &ctrl_x, nullptr, &again), EFI_INVALID_PARAMETER);

  // x without Ctrl does not match; Ctrl-X and q in any state do, once each.
  EXPECT_EQ(Read("x\x18qQ").size(), 4u);
  // Four keys were read but two were notified: the plain x has no Ctrl, and Q is another character
  // than q. Notified keys are still delivered to the reader.
  ASSERT_EQ(Notified().size(), 2u);
  EXPECT_EQ(Notified()[0].Key.UnicodeChar, u'x');
  EXPECT_EQ(Notified()[0].KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED);
  EXPECT_EQ(Notified()[1].Key.UnicodeChar, u'q');

  ASSERT_EQ(ex_->UnregisterKeyNotify(ex_, first), EFI_SUCCESS);
  // A handle is good for one unregister. The next line passes a pointer that was never a handle,
  // and it is refused the same way.
  EXPECT_EQ(ex_->UnregisterKeyNotify(ex_, first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ex_->UnregisterKeyNotify(ex_, &ctrl_x), EFI_INVALID_PARAMETER);
  Read("\x18q");
  // The list was not cleared, so the count goes from 2 to 3: q was notified, Ctrl-X no longer.
  ASSERT_EQ(Notified().size(), 3u);
  EXPECT_EQ(Notified()[2].Key.UnicodeChar, u'q');
  ASSERT_EQ(ex_->UnregisterKeyNotify(ex_, second), EFI_SUCCESS);
}

TEST_F(ConsoleExTest, TheExtendedWaitEventIsSignalledOnceAKeyIsThere) {
  EXPECT_EQ(BootServices->CheckEvent(ex_->WaitForKeyEx), EFI_NOT_READY);
  ASSERT_TRUE(host::FeedConsoleInput("k", 1));
  // Checking the event does not take the key, which the read below still finds.
  EXPECT_EQ(BootServices->CheckEvent(ex_->WaitForKeyEx), EFI_SUCCESS);
  EFI_KEY_DATA key{};
  ASSERT_EQ(ex_->ReadKeyStrokeEx(ex_, &key), EFI_SUCCESS);
  EXPECT_EQ(key.Key.UnicodeChar, u'k');
  // With the only key read, the event must not stay signalled.
  EXPECT_EQ(BootServices->CheckEvent(ex_->WaitForKeyEx), EFI_NOT_READY);
  // A reset drops what was typed.
  ASSERT_TRUE(host::FeedConsoleInput("zz", 2));
  ASSERT_EQ(ex_->Reset(ex_, FALSE), EFI_SUCCESS);
  EXPECT_EQ(ex_->ReadKeyStrokeEx(ex_, &key), EFI_NOT_READY);
}

// --- Unicode collation ---------------------------------------------------------------------

class CollationTest : public PlatformTest {
 protected:
  // One driver publishes both protocols; each is looked up under its own GUID.
  void SetUp() override {
    PlatformTest::SetUp();
    MustStart(DRIVER_UNICODE_COLLATION);
    collation_ = Locate<EFI_UNICODE_COLLATION_PROTOCOL>(EFI_UNICODE_COLLATION_PROTOCOL_GUID);
    collation2_ = Locate<EFI_UNICODE_COLLATION2_PROTOCOL>(EFI_UNICODE_COLLATION2_PROTOCOL_GUID);
    ASSERT_NE(collation_, nullptr);
    ASSERT_NE(collation2_, nullptr);
  }
  // Drops const only because the protocol's parameters have none. StrUpr and StrLwr do write
  // through the pointer, so those two must be given a string that may be changed. The pointer is
  // valid as long as the string lives, for a temporary until the end of the full expression.
  static CHAR16* Text(const std::u16string& s) { return const_cast<CHAR16*>(s.c_str()); }
  EFI_UNICODE_COLLATION_PROTOCOL* collation_ = nullptr;
  EFI_UNICODE_COLLATION2_PROTOCOL* collation2_ = nullptr;
};

TEST_F(CollationTest, TheLanguagesAreEnglishInBothForms) {
  // The older protocol names languages by three letters, the newer one by two.
  EXPECT_STREQ(collation_->SupportedLanguages, "eng");
  EXPECT_STREQ(collation2_->SupportedLanguages, "en");
}

TEST_F(CollationTest, ComparisonIgnoresCaseOfAsciiAndLatin1Letters) {
  struct Case {
    std::u16string A, B;
    int Sign;
  };
  // The division and multiplication signs (F7 and D7) lie 0x20 apart like a letter and its
  // capital, but are no pair, so they must compare as different. The same goes for FF and DF, both
  // letters, neither the other's capital.
  const Case cases[] = {
      {u"README.txt", u"readme.TXT", 0}, {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0}, {u"abc", u"abd", -1},
      {u"abc", u"ab", 1},                {u"", u"", 0},                          {u"\u00f7", u"\u00d7", 1},
      {u"\u00ff", u"\u00df", 1},
  };
  for (const Case& c : cases) {
    const INTN result = collation_->StriColl(collation_, Text(c.A), Text(c.B));
    // Only the sign of the result is compared, reduced to -1, 0 or 1; its size is not fixed.
    EXPECT_EQ((result > 0) - (result < 0), c.Sign) << std::string(c.A.begin(), c.A.end());
  }
  std::u16string text = u"MiXeD \u00c0\u00e0 \u00f7\u00d7";
  collation_->StrUpr(collation_, Text(text));
  // The conversion is done in place. The accented letter changes, and the two signs do not.
  EXPECT_EQ(text, u"MIXED \u00c0\u00c0 \u00f7\u00d7");
  collation_->StrLwr(collation_, Text(text));
  EXPECT_EQ(text, u"mixed \u00e0\u00e0 \u00f7\u00d7");
}

TEST_F(CollationTest, PatternsMatchWholeTextsWithStarsQuestionMarksAndSets) {
  struct Case {
    std::u16string Text, Pattern;
    bool Matches;
  };
  // A pattern has to cover the whole text, so "*b" does not match "abc". In "[-]" the hyphen
  // stands for itself, and a set without its closing bracket matches nothing. The patterns with
  // many stars, above all the one that fails, would take very long in a matcher that tries every
  // split.
  const Case cases[] = {
      {u"BOOTX64.EFI", u"*.efi", true},      {u"bootx64.efi", u"BOOT???.EFI", true},
      {u"bootx64.efi", u"boot??.efi", false}, {u"abc", u"a*c*", true},
      {u"abc", u"*b", false},                {u"", u"*", true},
      {u"", u"?", false},                    {u"file7", u"file[0-9]", true},
      {u"fileA", u"file[0-9]", false},       {u"x-y", u"x[-]y", true},
      {u"b", u"[abc", false},                {u"aaaaaaaaaaaaaaaaaaaab", u"*a*a*a*a*a*b", true},
      {u"aaaaaaaaaaaaaaaaaaaaa", u"*a*a*a*a*a*b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collation_->MetaiMatch(collation_, Text(c.Text), Text(c.Pattern)) == TRUE, c.Matches)
        << std::string(c.Text.begin(), c.Text.end()) << " ~ " << std::string(c.Pattern.begin(), c.Pattern.end());
  }
}

TEST_F(CollationTest, FatShortNamesConvertBothWaysAndSayWhenCharactersWereReplaced) {
  CHAR16 text[12] = {};
  CHAR8 fat[8] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' '};
  // Only 6 of the 8 characters are converted, which leaves out the padding spaces.
  collation_->FatToStr(collation_, 6, fat, text);
  EXPECT_EQ(std::u16string(text), u"README");
  CHAR8 out[8];
  // The dot is dropped and the letters are made capitals; neither counts as a replacement, so the
  // result is FALSE.
  EXPECT_FALSE(collation_->StrToFat(collation_, Text(u"read.me"), sizeof(out), out));
  EXPECT_EQ(std::string(out, 6), "README");
  // The array was not initialised, so this zero was written by the conversion after the last
  // letter.
  EXPECT_EQ(out[6], 0);
  // The star and the accented letter each become an underscore, which is what TRUE reports.
  EXPECT_TRUE(collation_->StrToFat(collation_, Text(u"a*b\u00e9c"), sizeof(out), out));
  EXPECT_EQ(std::string(out, 5), "A_B_C");
  // Never more than the name's size.
  out[7] = 'Z';
  // Twelve letters into a size of 7: the name is cut off, which is not reported as a replacement,
  // and the marker in the eighth byte must survive.
  EXPECT_FALSE(collation_->StrToFat(collation_, Text(u"verylongname"), 7, out));
  EXPECT_EQ(std::string(out, 7), "VERYLON");
  EXPECT_EQ(out[7], 'Z');
}

}  // namespace
}  // namespace realhost_test
