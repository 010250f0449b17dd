// The service tables after bring-up: headers, the service behind each slot,
// the placeholders and the checksums.
#include <cstring>

#include "base/memory_routines.h"
#include "core_env.h"
#include "event/event.h"
#include "event/timer.h"
#include "event/tpl.h"
#include "handle/handle.h"
#include "memory/attributes_table.h"
#include "memory/gcd.h"
#include "memory/memory.h"

namespace {

using core_test::BootedCore;
using core_test::ExpectedCrc;

// The table is reached through a function because the cases are built during static
// initialisation, before any core has been booted. The pointer must be fetched inside the test
// body.
struct HeaderCase {
  const char* Name;
  const EFI_TABLE_HEADER* (*Header)();
  UINT64 Signature;
  UINT32 Revision;
  UINT32 Size;
};

const EFI_TABLE_HEADER* SystemHeader() { return &SystemTable->Hdr; }
// Goes through the system table, so the test also depends on its link to the boot services table.
const EFI_TABLE_HEADER* BootHeader() { return &SystemTable->BootServices->Hdr; }
const EFI_TABLE_HEADER* RuntimeHeader() { return &SystemTable->RuntimeServices->Hdr; }
// The system table has no member for this one, so it is taken directly.
const EFI_TABLE_HEADER* DxeHeader() { return &DxeServicesTable.Hdr; }

class TableHeaders : public BootedCore, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(TableHeaders, CarrySignatureRevisionAndSize) {
  const HeaderCase& c = GetParam();
  const EFI_TABLE_HEADER* h = c.Header();
  EXPECT_EQ(h->Signature, c.Signature);
  EXPECT_EQ(h->Revision, c.Revision);
  EXPECT_EQ(h->HeaderSize, c.Size);
  EXPECT_EQ(h->Reserved, 0u);
  // No CalculateCrc32 service yet: every checksum is 0.
  EXPECT_EQ(h->CRC32, 0u);
}

// The sizes agree with the slot offsets tested below: the last boot service is at 368, and 368 + 8
// = 376; the last DXE service is at 160, and 160 + 8 = 168. The runtime table is a 24-byte header
// plus 14 slots of 8 bytes, 136 in all.
INSTANTIATE_TEST_SUITE_P(
    Core, TableHeaders,
    ::testing::Values(
        HeaderCase{"System", SystemHeader, 0x5453595320494249ull, 0x20046, 120},
        HeaderCase{"Boot", BootHeader, 0x56524553544F4F42ull, 0x2003C, 376},
        HeaderCase{"Runtime", RuntimeHeader, 0x56524553544E5552ull, 0x2003C, 136},
        HeaderCase{"Dxe", DxeHeader, 0x565245535F455844ull, 0x1003C, 168}),
    [](const auto& info) { return std::string(info.param.Name); });

// Looks up the memory type of each address in the memory map. Runtime-services-data memory stays
// reserved after the exit from boot services, which these tables need because the operating system
// goes on using them.
TEST_F(BootedCore, SystemTableStartsEmptyAndLivesInRuntimePool) {
  EXPECT_EQ(SystemTable->FirmwareVendor, nullptr);
  EXPECT_EQ(SystemTable->FirmwareRevision, 0u);
  EXPECT_EQ(SystemTable->ConIn, nullptr);
  EXPECT_EQ(SystemTable->ConOut, nullptr);
  EXPECT_EQ(SystemTable->StdErr, nullptr);
  EXPECT_EQ(SystemTable->BootServices, &BootServicesTable);
  EXPECT_EQ(SystemTable->RuntimeServices, RuntimeServices);
  // Both copies are in the runtime-services-data part of the memory map.
  for (const VOID* p : {static_cast<const VOID*>(SystemTable), static_cast<const VOID*>(RuntimeServices),
                        static_cast<const VOID*>(SystemTable->ConfigurationTable)}) {
    UINTN size = 0, key = 0, dsize = 0;
    UINT32 version = 0;
    // Called with size 0 to learn the needed size and the descriptor stride.
    ASSERT_EQ(GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
    // Four spare descriptors leave room in case the map has grown by the second call.
    std::vector<UINT8> map(size + 4 * dsize);
    // The size works both ways: it goes in as the capacity and comes back as the bytes used, which
    // then bounds the loop.
    size = map.size();
    ASSERT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &dsize, &version),
              EFI_SUCCESS);
    const UINT64 a = reinterpret_cast<UINT64>(p);
    // Matches no memory type, so an address outside all ranges fails the check below.
    UINT32 type = 0xFFFFFFFF;
    // Steps by the reported descriptor size, which UEFI allows to be larger than the structure
    // known to the compiler.
    for (UINTN off = 0; off < size; off += dsize) {
      const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + off);
      // The end is exclusive: a range of 2 pages from 0x1000 covers 0x1000 to 0x2FFF.
      if (a >= d->PhysicalStart && a < d->PhysicalStart + d->NumberOfPages * 4096) type = d->Type;
    }
    EXPECT_EQ(type, EfiRuntimeServicesData);
  }
}

// Each slot holds the service of its position: a swapped or shifted slot
// sends drivers to the wrong service.
struct SlotCase {
  const char* Name;
  // Byte offset from the start of the table. Slots follow the 24-byte header in steps of 8, so the
  // fifth service, GetMemoryMap, is at 24 + 4 * 8 = 56.
  UINTN Offset;
  // Null where the slot itself must be empty, as in the reserved one.
  const void* Service;
};

// Brings services with different signatures to one pointer type, so that they fit in a single
// column and can be compared with raw slot values.
template <typename F>
const void* Address(F f) {
  return reinterpret_cast<const void*>(f);
}

// Reads by offset instead of by member name. A member moved within the structure would still pass
// a check by name but fails here.
const void* SlotValue(const void* table, UINTN offset) {
  const void* v;
  std::memcpy(&v, static_cast<const UINT8*>(table) + offset, sizeof(v));
  return v;
}

// The GetMemoryMap slot must hold GetSplitMemoryMap, not the plain GetMemoryMap that tests call
// directly. Among the offsets without a row, 240 and 344 are the monotonic count and CRC services,
// which the placeholder test covers.
TEST_F(BootedCore, EveryBootServiceSlotHoldsItsService) {
  const SlotCase cases[] = {
      {"RaiseTPL", 24, Address(RaiseTPL)},
      {"RestoreTPL", 32, Address(RestoreTPL)},
      {"AllocatePages", 40, Address(AllocatePages)},
      {"FreePages", 48, Address(FreePages)},
      {"GetMemoryMap", 56, Address(GetSplitMemoryMap)},
      {"AllocatePool", 64, Address(AllocatePool)},
      {"FreePool", 72, Address(FreePool)},
      {"CreateEvent", 80, Address(CreateEvent)},
      {"SetTimer", 88, Address(SetTimer)},
      {"WaitForEvent", 96, Address(WaitForEvent)},
      {"SignalEvent", 104, Address(SignalEvent)},
      {"CloseEvent", 112, Address(CloseEvent)},
      {"CheckEvent", 120, Address(CheckEvent)},
      {"InstallProtocolInterface", 128, Address(InstallProtocolInterface)},
      {"ReinstallProtocolInterface", 136, Address(ReinstallProtocolInterface)},
      {"UninstallProtocolInterface", 144, Address(UninstallProtocolInterface)},
      {"HandleProtocol", 152, Address(HandleProtocol)},
      {"Reserved", 160, nullptr},
      {"RegisterProtocolNotify", 168, Address(RegisterProtocolNotify)},
      {"LocateHandle", 176, Address(LocateHandle)},
      {"LocateDevicePath", 184, Address(LocateDevicePath)},
      {"InstallConfigurationTable", 192, Address(InstallConfigurationTable)},
      {"ExitBootServices", 232, Address(ExitBootServices)},
      {"Stall", 248, Address(Stall)},
      {"SetWatchdogTimer", 256, Address(SetWatchdogTimer)},
      {"ConnectController", 264, Address(ConnectController)},
      {"DisconnectController", 272, Address(DisconnectController)},
      {"OpenProtocol", 280, Address(OpenProtocol)},
      {"CloseProtocol", 288, Address(CloseProtocol)},
      {"OpenProtocolInformation", 296, Address(OpenProtocolInformation)},
      {"ProtocolsPerHandle", 304, Address(ProtocolsPerHandle)},
      {"LocateHandleBuffer", 312, Address(LocateHandleBuffer)},
      {"LocateProtocol", 320, Address(LocateProtocol)},
      {"InstallMultipleProtocolInterfaces", 328, Address(InstallMultipleProtocolInterfaces)},
      {"UninstallMultipleProtocolInterfaces", 336, Address(UninstallMultipleProtocolInterfaces)},
      {"CopyMem", 352, Address(BootCopyMem)},
      {"SetMem", 360, Address(BootSetMem)},
      {"CreateEventEx", 368, Address(CreateEventEx)},
  };
  for (const SlotCase& c : cases) EXPECT_EQ(SlotValue(SystemTable->BootServices, c.Offset), c.Service) << c.Name;
}

// The DXE table has the same header size as the boot table, so its slots also start at 24.
// SetMemorySpaceCapabilities is the last one, well apart from the other memory space services.
TEST_F(BootedCore, EveryDxeServiceSlotHoldsItsService) {
  const SlotCase cases[] = {
      {"AddMemorySpace", 24, Address(AddMemorySpace)},
      {"AllocateMemorySpace", 32, Address(AllocateMemorySpace)},
      {"FreeMemorySpace", 40, Address(FreeMemorySpace)},
      {"RemoveMemorySpace", 48, Address(RemoveMemorySpace)},
      {"GetMemorySpaceDescriptor", 56, Address(GetMemorySpaceDescriptor)},
      {"SetMemorySpaceAttributes", 64, Address(SetMemorySpaceAttributes)},
      {"GetMemorySpaceMap", 72, Address(GetMemorySpaceMap)},
      {"AddIoSpace", 80, Address(AddIoSpace)},
      {"AllocateIoSpace", 88, Address(AllocateIoSpace)},
      {"FreeIoSpace", 96, Address(FreeIoSpace)},
      {"RemoveIoSpace", 104, Address(RemoveIoSpace)},
      {"GetIoSpaceDescriptor", 112, Address(GetIoSpaceDescriptor)},
      {"GetIoSpaceMap", 120, Address(GetIoSpaceMap)},
      {"SetMemorySpaceCapabilities", 160, Address(SetMemorySpaceCapabilities)},
  };
  for (const SlotCase& c : cases) EXPECT_EQ(SlotValue(&DxeServicesTable, c.Offset), c.Service) << c.Name;
}

// Calls the slots through the tables, as a driver would. Null arguments are enough in many calls
// because the expected answer does not depend on them. ResetSystem has its own test, since it also
// reports a status code.
TEST_F(BootedCore, UnprovidedServicesAnswerNotAvailableYet) {
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  UINT64 count = 0;
  EXPECT_EQ(bs->GetNextMonotonicCount(&count), EFI_NOT_AVAILABLE_YET);
  UINT32 crc = 0x1234;
  UINT8 data[4] = {1, 2, 3, 4};
  EXPECT_EQ(bs->CalculateCrc32(data, sizeof(data), &crc), EFI_NOT_AVAILABLE_YET);
  // A placeholder must leave the output alone, so the caller's value survives.
  EXPECT_EQ(crc, 0x1234u);

  EFI_RUNTIME_SERVICES* rt = SystemTable->RuntimeServices;
  EFI_TIME time{};
  EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(rt->SetTime(&time), EFI_NOT_AVAILABLE_YET);
  BOOLEAN b1 = 0, b2 = 0;
  EXPECT_EQ(rt->GetWakeupTime(&b1, &b2, &time), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(rt->SetWakeupTime(TRUE, &time), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(rt->SetVirtualAddressMap(0, 48, 1, nullptr), EFI_NOT_AVAILABLE_YET);
  VOID* p = nullptr;
  EXPECT_EQ(rt->ConvertPointer(0, &p), EFI_NOT_AVAILABLE_YET);
  UINTN size = 4;
  EXPECT_EQ(rt->GetVariable(const_cast<CHAR16*>(u"X"), nullptr, nullptr, &size, nullptr), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(rt->GetNextVariableName(&size, nullptr, nullptr), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(rt->SetVariable(nullptr, nullptr, 0, 0, nullptr), EFI_NOT_AVAILABLE_YET);
  UINT32 high = 0;
  EXPECT_EQ(rt->GetNextHighMonotonicCount(&high), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(rt->UpdateCapsule(nullptr, 0, 0), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(rt->QueryCapsuleCapabilities(nullptr, 0, nullptr, nullptr), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(rt->QueryVariableInfo(0, nullptr, nullptr, nullptr), EFI_NOT_AVAILABLE_YET);
}

TEST_F(BootedCore, ResetPlaceholderReportsTheMinorRuntimeError) {
  core_test::StatusCodeSink sink;
  core_test::InstallThroughTable(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &sink.Protocol);
  // A real reset would not return. The placeholder must come back with an error after sending its
  // code.
  EXPECT_EQ(SystemTable->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr),
            EFI_NOT_AVAILABLE_YET);
  ASSERT_EQ(sink.Codes.size(), 1u);
  EXPECT_EQ(sink.Codes[0].Type, 0x40000002u);
  EXPECT_EQ(sink.Codes[0].Value, 0x03111000u);
  EXPECT_EQ(sink.Codes[0].Instance, 0u);
  EXPECT_TRUE(CompareGuid(&sink.Codes[0].CallerId, &CoreFileGuid));
  // The code goes out without an extended data block.
  EXPECT_FALSE(sink.Codes[0].HasData);
}

// An arrival makes the core recompute its table checksums, but without the service each result
// stays 0.
TEST_F(BootedCore, ChecksumsStayZeroWithoutCrcServiceEvenAfterAnArrival) {
  core_test::FakeMetronome metronome;
  core_test::InstallThroughTable(EFI_METRONOME_ARCH_PROTOCOL_GUID, &metronome.Protocol);
  // Shows that the arrival was really processed. Otherwise the zeros below would also hold if
  // nothing had happened.
  EXPECT_EQ(MetronomeArch, &metronome.Protocol);
  EXPECT_EQ(SystemTable->Hdr.CRC32, 0u);
  EXPECT_EQ(BootServicesTable.Hdr.CRC32, 0u);
  EXPECT_EQ(RuntimeServices->Hdr.CRC32, 0u);
  EXPECT_EQ(DxeServicesTable.Hdr.CRC32, 0u);
}

TEST_F(BootedCore, ArrivalWithCrcServiceMakesAllFourChecksumsCorrect) {
  // Filling the slot recomputes nothing by itself; the installation below triggers that. The boot
  // services checksum must then cover the table with this new pointer in it.
  BootServices->CalculateCrc32 = core_test::ZlibCrc32;
  core_test::FakeMetronome metronome;
  core_test::InstallThroughTable(EFI_METRONOME_ARCH_PROTOCOL_GUID, &metronome.Protocol);
  for (const EFI_TABLE_HEADER* h :
       {&SystemTable->Hdr, &BootServicesTable.Hdr, &RuntimeServices->Hdr, &DxeServicesTable.Hdr}) {
    // Rules out a match between two zeros, which would hide a checksum that was never computed.
    EXPECT_NE(h->CRC32, 0u);
    EXPECT_EQ(h->CRC32, ExpectedCrc(h)) << std::hex << h->Signature;
  }
}

// What CalculateCrc32 was asked for, in order.
std::vector<const VOID*>& CrcRequests() {
  // Kept for the life of the process, so a test has to clear it between two phases that it wants
  // to compare.
  static std::vector<const VOID*> requests;
  return requests;
}
// Notes the address and then computes the real checksum, so the core goes on as it would with the
// normal service.
EFI_STATUS EFIAPI RecordingCrc(VOID* data, UINTN size, UINT32* crc) {
  CrcRequests().push_back(data);
  return core_test::ZlibCrc32(data, size, crc);
}

TEST_F(BootedCore, ArrivalChecksumsRuntimeBootSystemAndDxeTablesInThatOrder) {
  // The second half expects this address in the request list, so the pointer page must exist.
  ASSERT_NE(SystemTablePointer, nullptr);
  BootServices->CalculateCrc32 = RecordingCrc;
  core_test::FakeMetronome metronome;
  core_test::InstallThroughTable(EFI_METRONOME_ARCH_PROTOCOL_GUID, &metronome.Protocol);
  const std::vector<const VOID*> tables = {RuntimeServices, &BootServicesTable, SystemTable, &DxeServicesTable};
  // Comparing the whole list checks the order and also that there are exactly four requests: an
  // ordinary arrival does not touch the pointer page.
  EXPECT_EQ(CrcRequests(), tables);

  // The runtime protocol has the pointer page checksummed first.
  CrcRequests().clear();
  core_test::FakeRuntime runtime;
  core_test::InstallThroughTable(EFI_RUNTIME_ARCH_PROTOCOL_GUID, &runtime.Protocol);
  // The expected list is the pointer page followed by the same four tables, five requests in all.
  std::vector<const VOID*> with_page = {SystemTablePointer};
  with_page.insert(with_page.end(), tables.begin(), tables.end());
  EXPECT_EQ(CrcRequests(), with_page);
}

// Writes a value before failing, so that a caller which keeps the output in spite of the error is
// caught.
EFI_STATUS EFIAPI FailingCrc(VOID*, UINTN, UINT32* crc) {
  *crc = 0xDEAD;
  return EFI_DEVICE_ERROR;
}

// Runs without a booted core, with `BootServices` set by hand. Both the failing service and the
// absent table must leave a checksum of 0, while the returned status tells them apart.
TEST(RecomputeTableCrc, FailingCrcServiceLeavesZero) {
  // Static, so the global pointer never refers to a dead stack object, even if a check ends the
  // test early.
  static EFI_BOOT_SERVICES table{};
  BootServices = &table;
  table.CalculateCrc32 = FailingCrc;
  // The checksum starts as 0x55, so a result of 0 proves that the old value was cleared.
  EFI_TABLE_HEADER h{1, 2, sizeof(EFI_TABLE_HEADER), 0x55, 0};
  EXPECT_EQ(RecomputeTableCrc(&h), EFI_DEVICE_ERROR);
  EXPECT_EQ(h.CRC32, 0u);
  // Sets up the second case, in which no table exists at all, and also leaves the global empty for
  // later tests.
  BootServices = nullptr;
  h.CRC32 = 0x77;
  EXPECT_EQ(RecomputeTableCrc(&h), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(h.CRC32, 0u);
}

}  // namespace
