// A boot service driver that calls the core's services with arguments a
// careless driver might pass: null pointers, types out of range, pointers
// that are not handles or events, GUIDs nobody installed. Each status lands
// in a results struct published as the interface of kDriverResultsGuid.
#include "efi/tables.h"
#include "tests/integration/images/driver_publish.h"

namespace {

// Filled by Record one step at a time and handed to the test by address once the four groups of
// calls have run. It has static storage because the test reads it through the published interface
// after the entry point has returned.
constinit DriverResults g_results = {};
constinit EFI_BOOT_SERVICES* g_bs = nullptr;

// Zeroed memory posing as a handle, an event and a pool block: its
// signature fields match nothing. Large enough for any header read before it.
constinit UINT64 g_decoy[32] = {};

// A valid notify function, so that the CreateEvent calls passing it are refused for the one
// argument that is wrong.
VOID EFIAPI Ignore(EFI_EVENT, VOID*) {}

// The call under test runs while the arguments are evaluated, so this sees just its status. A
// mismatch is counted and the run goes on. Nothing checks step against the array: it has to be a
// BadStep value, which the static_assert on kBadStepCount keeps below kMaxSteps. StepsRun counts
// calls, so recording a step twice would upset the final total.
void Record(UINT32 step, EFI_STATUS got, EFI_STATUS want) {
  g_results.Status[step] = got;
  if (got != want) g_results.Mismatches++;
  g_results.StepsRun++;
}

void Memory() {
  VOID* buffer = nullptr;
  Record(kBadPoolType, g_bs->AllocatePool(EfiConventionalMemory, 16, &buffer), EFI_INVALID_PARAMETER);
  Record(kBadPoolReservedType, g_bs->AllocatePool(15, 16, &buffer), EFI_INVALID_PARAMETER);
  Record(kBadPoolNullBuffer, g_bs->AllocatePool(EfiBootServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  Record(kBadFreePoolNull, g_bs->FreePool(nullptr), EFI_INVALID_PARAMETER);
  // Pointing at the middle of the array leaves 16 * 8 = 128 zeroed bytes in front, so a pool
  // header looked up before the block is read from memory this driver owns.
  Record(kBadFreePoolForeign, g_bs->FreePool(&g_decoy[16]), EFI_INVALID_PARAMETER);

  EFI_PHYSICAL_ADDRESS pages = 0;
  Record(kBadPagesAllocType, g_bs->AllocatePages(3, EfiBootServicesData, 1, &pages), EFI_INVALID_PARAMETER);
  Record(kBadPagesMemoryType, g_bs->AllocatePages(AllocateAnyPages, 15, 1, &pages), EFI_INVALID_PARAMETER);
  Record(kBadPagesNull, g_bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr),
         EFI_INVALID_PARAMETER);
  // A real allocation, so that the next call fails for its alignment alone: a page address is a
  // multiple of 4096, and adding 8 breaks that (0x100000 becomes 0x100008). The refused call must
  // leave both pages allocated, because the step after it frees them and expects success.
  Record(kBadPagesGood, g_bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  Record(kBadFreePagesUnaligned, g_bs->FreePages(pages + 8, 1), EFI_INVALID_PARAMETER);
  Record(kBadFreePagesGood, g_bs->FreePages(pages, 2), EFI_SUCCESS);
  // Far above any memory the machine has.
  Record(kBadFreePagesNowhere, g_bs->FreePages(0x7FFFFFFF0000ull, 1), EFI_NOT_FOUND);

  // The size claims 64 KiB so that the missing buffer is the fault. With a size of 0 the same null
  // buffer is an ordinary size query, which the well-behaved driver expects to end in
  // EFI_BUFFER_TOO_SMALL.
  UINTN size = 0x10000, key = 0, dsize = 0;
  UINT32 version = 0;
  Record(kBadMapNullSize, g_bs->GetMemoryMap(nullptr, nullptr, &key, &dsize, &version), EFI_INVALID_PARAMETER);
  Record(kBadMapNullBuffer, g_bs->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_INVALID_PARAMETER);
}

void Events() {
  EFI_EVENT event = nullptr;
  Record(kBadEventNullOut, g_bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, nullptr, nullptr),
         EFI_INVALID_PARAMETER);
  Record(kBadEventType, g_bs->CreateEvent(0x00001000, TPL_CALLBACK, Ignore, nullptr, &event), EFI_INVALID_PARAMETER);
  // 5 lies between TPL_APPLICATION (4) and TPL_CALLBACK (8) and is not a level an event may use.
  Record(kBadEventTpl, g_bs->CreateEvent(EVT_NOTIFY_SIGNAL, 5, Ignore, nullptr, &event), EFI_INVALID_PARAMETER);
  Record(kBadEventNullNotify, g_bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &event),
         EFI_INVALID_PARAMETER);
  // The decoy is neither null nor misaligned, so it can be told from an event only by its
  // contents.
  Record(kBadSignalBogus, g_bs->SignalEvent(g_decoy), EFI_INVALID_PARAMETER);
  Record(kBadCloseBogus, g_bs->CloseEvent(g_decoy), EFI_INVALID_PARAMETER);
  Record(kBadCheckNull, g_bs->CheckEvent(nullptr), EFI_INVALID_PARAMETER);
}

// Here image is the one real handle; g_decoy stands in for the others. The refused installs must
// leave nothing behind: if one of them did install kNobodyGuid, the later lookups that expect
// EFI_NOT_FOUND would mismatch too.
void Protocols(EFI_HANDLE image) {
  EFI_GUID nobody = kNobodyGuid;
  EFI_GUID results_guid = kDriverResultsGuid;
  EFI_HANDLE handle = nullptr;
  EFI_HANDLE bogus = g_decoy;
  VOID* found = nullptr;
  Record(kBadInstallNullHandle, g_bs->InstallProtocolInterface(nullptr, &nobody, EFI_NATIVE_INTERFACE, g_decoy),
         EFI_INVALID_PARAMETER);
  Record(kBadInstallNullGuid, g_bs->InstallProtocolInterface(&handle, nullptr, EFI_NATIVE_INTERFACE, g_decoy),
         EFI_INVALID_PARAMETER);
  Record(kBadInstallType,
         g_bs->InstallProtocolInterface(&handle, &nobody, static_cast<EFI_INTERFACE_TYPE>(1), g_decoy),
         EFI_INVALID_PARAMETER);
  Record(kBadInstallOnBogus, g_bs->InstallProtocolInterface(&bogus, &nobody, EFI_NATIVE_INTERFACE, g_decoy),
         EFI_INVALID_PARAMETER);
  Record(kBadHandleBogus, g_bs->HandleProtocol(g_decoy, &nobody, &found), EFI_INVALID_PARAMETER);
  Record(kBadHandleNullOut, g_bs->HandleProtocol(image, &nobody, nullptr), EFI_INVALID_PARAMETER);
  // The handle is real and lacks the protocol, hence EFI_UNSUPPORTED. LocateProtocol searches all
  // handles for the same GUID and reports EFI_NOT_FOUND instead.
  Record(kBadHandleUnknownGuid, g_bs->HandleProtocol(image, &nobody, &found), EFI_UNSUPPORTED);
  Record(kBadLocateNullOut, g_bs->LocateProtocol(&nobody, nullptr, nullptr), EFI_INVALID_PARAMETER);
  Record(kBadLocateNullGuid, g_bs->LocateProtocol(nullptr, nullptr, &found), EFI_NOT_FOUND);
  Record(kBadLocateUnknown, g_bs->LocateProtocol(&nobody, nullptr, &found), EFI_NOT_FOUND);

  UINTN count = 7;
  EFI_HANDLE* handles = nullptr;
  Record(kBadHandleBufferNullCount, g_bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, nullptr, &handles),
         EFI_INVALID_PARAMETER);
  Record(kBadHandleBufferUnknown, g_bs->LocateHandleBuffer(ByProtocol, &nobody, nullptr, &count, &handles),
         EFI_NOT_FOUND);

  Record(kBadOpenBogus, g_bs->OpenProtocol(g_decoy, &nobody, &found, image, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
         EFI_INVALID_PARAMETER);
  // The image does not carry kNobodyGuid, so EFI_INVALID_PARAMETER here and in the next step also
  // pins the order of checks: attributes and agent are judged before the protocol is looked up.
  Record(kBadOpenZeroAttributes, g_bs->OpenProtocol(image, &nobody, &found, image, nullptr, 0),
         EFI_INVALID_PARAMETER);
  Record(kBadOpenByDriverNoAgent,
         g_bs->OpenProtocol(image, &nobody, &found, nullptr, image, EFI_OPEN_PROTOCOL_BY_DRIVER),
         EFI_INVALID_PARAMETER);
  Record(kBadCloseProtocolBogus, g_bs->CloseProtocol(image, &nobody, g_decoy, nullptr), EFI_INVALID_PARAMETER);
  Record(kBadUninstallBogus, g_bs->UninstallProtocolInterface(g_decoy, &nobody, g_decoy), EFI_INVALID_PARAMETER);
  // The GUID is absent from image even later on, since PublishDriverResults installs it on a new
  // handle.
  Record(kBadUninstallNotThere, g_bs->UninstallProtocolInterface(image, &results_guid, g_decoy), EFI_NOT_FOUND);
}

void Tables(EFI_SYSTEM_TABLE* st) {
  EFI_GUID nobody = kNobodyGuid;
  Record(kBadConfigNullGuid, g_bs->InstallConfigurationTable(nullptr, g_decoy), EFI_INVALID_PARAMETER);
  // A null table pointer asks for removal, and there is no entry under this GUID to remove.
  Record(kBadConfigRemoveMissing, g_bs->InstallConfigurationTable(&nobody, nullptr), EFI_NOT_FOUND);

  DXE_SERVICES* dxe = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    if (CompareGuid(&st->ConfigurationTable[i].VendorGuid, &DXE_SERVICES_TABLE_GUID)) {
      dxe = static_cast<DXE_SERVICES*>(st->ConfigurationTable[i].VendorTable);
    }
  }
  // Stays in place if the DXE services table is absent, so the step is still recorded and counts
  // as a mismatch instead of being skipped. The address passed below is that of real code, which
  // leaves the null descriptor as the only bad argument.
  EFI_STATUS status = EFI_NOT_FOUND;
  if (dxe != nullptr) status = dxe->GetMemorySpaceDescriptor(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(&Record), nullptr);
  Record(kBadSpaceNullDescriptor, status, EFI_INVALID_PARAMETER);
}

}  // namespace

// g_bs has to be set before the first group, as all of them call through it. The entry succeeds
// only when all kBadStepCount steps were recorded and none mismatched, so a new step needs both an
// enum value and a Record call.
extern "C" EFI_STATUS EFIAPI BadArgsDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  g_bs = SystemTable->BootServices;
  g_results.Signature = kResultsSignature;
  Memory();
  Events();
  Protocols(ImageHandle);
  Tables(SystemTable);

  return PublishDriverResults(g_bs, &g_results, kBadStepCount);
}
