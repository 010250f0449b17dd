// A boot service driver that uses the core the way a real driver does: only
// through the system table it is handed. Each call's status lands in a
// results struct, with what the driver saw, and the struct is published as
// the interface of kDriverResultsGuid for the test to read.
#include "efi/tables.h"
#include "tests/integration/images/driver_publish.h"

namespace {

// Collects the whole run: Record stores what each call returned and judges it, Note stores what
// the driver saw and leaves the judging to the test. It is published by address at the end, so it
// must outlive the entry point.
constinit DriverResults g_results = {};
constinit EFI_BOOT_SERVICES* g_bs = nullptr;

// The driver's own protocol: an interface with a bit of data in it.
struct OwnProtocol {
  UINT64 Revision;
  UINT64 Cookie;
};
constinit OwnProtocol g_own = {1, 0x5A5A1234};
// Its address is what gets installed and compared. It is static because the configuration table
// entry stays after the entry point returns.
constinit UINT64 g_table_payload = 0x7AB1E;

// Context of OnSignal. Both fields stay 0 until the notify function has run.
struct NotifyRecord {
  UINT32 Count;
  EFI_TPL SeenTpl;
};
constinit NotifyRecord g_notify = {};
constinit UINT32 g_group_counts[2] = {};

// Stores a status under its step number and goes on after a mismatch, so one failure does not hide
// the later ones. The step must be below kMaxSteps, and each step must be recorded once for
// StepsRun to reach kGoodStepCount.
void Record(UINT32 step, EFI_STATUS got, EFI_STATUS want) {
  g_results.Status[step] = got;
  if (got != want) g_results.Mismatches++;
  g_results.StepsRun++;
}

// Does not touch Mismatches. An index that is never noted reads as 0.
void Note(UINT32 index, UINT64 value) { g_results.Value[index] = value; }

// The level a notify function runs at: raising to the top returns it.
EFI_TPL CurrentTpl() {
  // The boot services have no call that just reports the level. TPL_HIGH_LEVEL is the top, so
  // raising to it is allowed from whatever level is current, and the level must be put back at
  // once or notifications would stay blocked.
  const EFI_TPL now = g_bs->RaiseTPL(TPL_HIGH_LEVEL);
  g_bs->RestoreTPL(now);
  return now;
}

VOID EFIAPI OnSignal(EFI_EVENT, VOID* context) {
  NotifyRecord* record = static_cast<NotifyRecord*>(context);
  record->Count++;
  record->SeenTpl = CurrentTpl();
}

// The context is the member's own counter, which lets one function serve both members of the
// group.
VOID EFIAPI OnGroup(EFI_EVENT, VOID* context) { (*static_cast<UINT32*>(context))++; }

// Walks the table afresh on each call, so an entry installed a moment ago is found. The first
// match wins; null means there is none.
VOID* FindTable(EFI_SYSTEM_TABLE* st, const EFI_GUID& guid) {
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    if (CompareGuid(&st->ConfigurationTable[i].VendorGuid, &guid)) return st->ConfigurationTable[i].VendorTable;
  }
  return nullptr;
}

void Memory() {
  VOID* pool = nullptr;
  Record(kPoolAllocate, g_bs->AllocatePool(EfiBootServicesData, 200, &pool), EFI_SUCCESS);
  Note(kPoolAddress, reinterpret_cast<UINT64>(pool));
  // A failed allocation skips the fill, but the steps around it are still recorded. After the fill
  // the first 8 bytes read 0xC3C3C3C3C3C3C3C3.
  if (pool != nullptr) {
    g_bs->SetMem(pool, 200, 0xC3);
    UINT64 first = 0;
    g_bs->CopyMem(&first, pool, sizeof(first));
    Note(kPoolPattern, first);
  }
  Record(kPoolFree, g_bs->FreePool(pool), EFI_SUCCESS);

  EFI_PHYSICAL_ADDRESS pages = 0;
  Record(kPagesAllocate, g_bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &pages), EFI_SUCCESS);
  Note(kPageAddress, pages);

  // A size of 0 makes the first call a query: it fails with EFI_BUFFER_TOO_SMALL but sets size to
  // the bytes needed and dsize to the length of one descriptor. With 30 descriptors of 48 bytes
  // that is 1440, and the margin of four makes it 1632.
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 version = 0;
  Record(kMapSizeQuery, g_bs->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
  // The buffer's own allocation can split a range: leave room for a few more.
  size += 4 * dsize;
  VOID* map = nullptr;
  Record(kMapBufferAllocate, g_bs->AllocatePool(EfiBootServicesData, size, &map), EFI_SUCCESS);
  Record(kMapRead, g_bs->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR*>(map), &key, &dsize, &version),
         EFI_SUCCESS);
  Note(kMapDescriptorSize, dsize);
  // Set before the walk because 0 is a real memory type (EfiReservedMemoryType) and could not mean
  // that no descriptor matched.
  Note(kPageMapType, ~0ull);
  // The check on dsize also keeps the division below from dividing by zero.
  if (map != nullptr && dsize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    Note(kMapEntries, size / dsize);
    // Steps by dsize, not by sizeof: the firmware may use descriptors longer than the struct. The
    // condition leaves out a partial descriptor at the end.
    for (UINTN off = 0; off + dsize <= size; off += dsize) {
      const EFI_MEMORY_DESCRIPTOR* d =
          reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(static_cast<const UINT8*>(map) + off);
      // The end is exclusive: 3 pages at 0x100000 cover addresses below 0x103000. The descriptor
      // may span more than the 3 pages asked for if neighbours of the same type are merged.
      if (d->PhysicalStart <= pages && pages < d->PhysicalStart + d->NumberOfPages * 4096) {
        Note(kPageMapType, d->Type);
        Note(kPageMapPages, d->NumberOfPages);
      }
    }
  }
  Record(kMapBufferFree, g_bs->FreePool(map), EFI_SUCCESS);
  // Freed only after the map was read, since the walk looks for these pages as allocated memory.
  Record(kPagesFree, g_bs->FreePages(pages, 3), EFI_SUCCESS);
}

void Events() {
  EFI_EVENT event = nullptr;
  Record(kEventCreate, g_bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSignal, &g_notify, &event), EFI_SUCCESS);
  // TPL_NOTIFY is above the event's TPL_CALLBACK, so SignalEvent can only queue OnSignal.
  // RestoreTPL then runs it before returning, and the count noted should go from 0 to 1 between
  // the two readings.
  const EFI_TPL old = g_bs->RaiseTPL(TPL_NOTIFY);
  Note(kOldTpl, old);
  Record(kEventSignal, g_bs->SignalEvent(event), EFI_SUCCESS);
  // Above the notify level nothing runs until the level comes down again.
  Note(kNotifyCountRaised, g_notify.Count);
  g_bs->RestoreTPL(old);
  Note(kNotifyCountRestored, g_notify.Count);
  Note(kNotifyTpl, g_notify.SeenTpl);
  Record(kEventClose, g_bs->CloseEvent(event), EFI_SUCCESS);

  EFI_EVENT first = nullptr, second = nullptr;
  // Each member gets its own counter, so the test can tell that both were notified and not one of
  // them twice.
  Record(kGroupCreateFirst,
         g_bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGroup, &g_group_counts[0], &kDriverGroupGuid, &first),
         EFI_SUCCESS);
  Record(kGroupCreateSecond,
         g_bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGroup, &g_group_counts[1], &kDriverGroupGuid, &second),
         EFI_SUCCESS);
  // Signalling one member notifies the whole group.
  Record(kGroupSignal, g_bs->SignalEvent(first), EFI_SUCCESS);
  Note(kGroupFirstCount, g_group_counts[0]);
  Note(kGroupSecondCount, g_group_counts[1]);
  Record(kGroupCloseFirst, g_bs->CloseEvent(first), EFI_SUCCESS);
  Record(kGroupCloseSecond, g_bs->CloseEvent(second), EFI_SUCCESS);
}

void Protocols(EFI_HANDLE image) {
  EFI_GUID guid = kDriverOwnProtocolGuid;
  // A null handle asks the core to create a new one, which the calls below then use.
  EFI_HANDLE handle = nullptr;
  Note(kOwnInterface, reinterpret_cast<UINT64>(&g_own));
  Record(kProtocolInstall, g_bs->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &g_own), EFI_SUCCESS);
  Note(kOwnHandle, reinterpret_cast<UINT64>(handle));

  VOID* found = nullptr;
  Record(kProtocolHandle, g_bs->HandleProtocol(handle, &guid, &found), EFI_SUCCESS);
  Note(kHandleInterface, reinterpret_cast<UINT64>(found));
  // Cleared before each lookup so that a pointer left by the previous one cannot pass for a
  // result.
  found = nullptr;
  Record(kProtocolLocate, g_bs->LocateProtocol(&guid, nullptr, &found), EFI_SUCCESS);
  Note(kLocateInterface, reinterpret_cast<UINT64>(found));

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // The core allocates the handle array from pool and the caller has to free it, which is the next
  // step.
  Record(kHandleBufferLocate, g_bs->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles), EFI_SUCCESS);
  Note(kHandleBufferCount, count);
  if (handles != nullptr && count > 0) Note(kHandleBufferFirst, reinterpret_cast<UINT64>(handles[0]));
  Record(kHandleBufferFree, g_bs->FreePool(handles), EFI_SUCCESS);

  // Opened by this driver for the handle as its controller, as a bus driver would.
  found = nullptr;
  Record(kProtocolOpen, g_bs->OpenProtocol(handle, &guid, &found, image, handle, EFI_OPEN_PROTOCOL_BY_DRIVER),
         EFI_SUCCESS);
  Note(kOpenInterface, reinterpret_cast<UINT64>(found));
  found = nullptr;
  // Same agent and same controller as the open above, so the core reports EFI_ALREADY_STARTED. The
  // repeat must not add a second open: one close has to be enough, and the close after that finds
  // nothing.
  Record(kProtocolOpenAgain, g_bs->OpenProtocol(handle, &guid, &found, image, handle, EFI_OPEN_PROTOCOL_BY_DRIVER),
         EFI_ALREADY_STARTED);
  Note(kOpenAgainInterface, reinterpret_cast<UINT64>(found));
  Record(kProtocolClose, g_bs->CloseProtocol(handle, &guid, image, handle), EFI_SUCCESS);
  Record(kProtocolCloseAgain, g_bs->CloseProtocol(handle, &guid, image, handle), EFI_NOT_FOUND);

  // The handle carried only this interface: it goes with it.
  Record(kProtocolUninstall, g_bs->UninstallProtocolInterface(handle, &guid, &g_own), EFI_SUCCESS);
  found = &g_own;
  // EFI_INVALID_PARAMETER and not EFI_UNSUPPORTED, because the handle itself is gone. A live
  // handle that merely lacks the protocol gives the latter.
  Record(kHandleAfterUninstall, g_bs->HandleProtocol(handle, &guid, &found), EFI_INVALID_PARAMETER);
  Record(kLocateAfterUninstall, g_bs->LocateProtocol(&guid, nullptr, &found), EFI_NOT_FOUND);
}

void Tables(EFI_SYSTEM_TABLE* st) {
  EFI_GUID guid = kDriverTableGuid;
  Note(kTableAddress, reinterpret_cast<UINT64>(&g_table_payload));
  Record(kConfigTableInstall, g_bs->InstallConfigurationTable(&guid, &g_table_payload), EFI_SUCCESS);
  Note(kTableFound, reinterpret_cast<UINT64>(FindTable(st, kDriverTableGuid)));

  DXE_SERVICES* dxe = static_cast<DXE_SERVICES*>(FindTable(st, DXE_SERVICES_TABLE_GUID));
  Note(kDxeServices, reinterpret_cast<UINT64>(dxe));
  // The driver's own code lies in system memory that the core handed out.
  const EFI_PHYSICAL_ADDRESS probe = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(&Record);
  Note(kSpaceProbe, probe);
  // Kept if the DXE services table is missing or its signature is wrong, so the step is still
  // recorded, as a mismatch.
  EFI_STATUS status = EFI_NOT_FOUND;
  if (dxe != nullptr && dxe->Hdr.Signature == DXE_SERVICES_SIGNATURE) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
    // Cleared first so that a failed call leaves zeros in the noted values and not whatever was on
    // the stack.
    g_bs->SetMem(&d, sizeof(d), 0);
    status = dxe->GetMemorySpaceDescriptor(probe, &d);
    Note(kSpaceBase, d.BaseAddress);
    Note(kSpaceLength, d.Length);
    Note(kSpaceType, d.GcdMemoryType);
  }
  Record(kSpaceDescriptorGet, status, EFI_SUCCESS);

  // CopyMem moves overlapping ranges as if through a temporary buffer.
  UINT8 bytes[16];
  // The bytes are 1 to 16, and 8 of them move up by 2. The first 8 then read 1, 2, 1, 2, 3, 4, 5,
  // 6, which the loop below packs lowest byte first into 0x0605040302010201. A plain forward byte
  // copy would overwrite its own source and give 0x0201020102010201.
  for (UINT32 i = 0; i < 16; i++) bytes[i] = static_cast<UINT8>(i + 1);
  g_bs->CopyMem(bytes + 2, bytes, 8);
  UINT64 moved = 0;
  for (UINT32 i = 0; i < 8; i++) moved |= static_cast<UINT64>(bytes[i]) << (8 * i);
  Note(kCopyResult, moved);
}

// Expects EFI_NOT_AVAILABLE_YET from four services, so a core that starts to provide one of them
// turns that step into a mismatch. ResetSystem comes last and has to return for the run to finish.
void Placeholders(EFI_SYSTEM_TABLE* st) {
  UINT64 count = 0;
  Record(kMonotonicCount, g_bs->GetNextMonotonicCount(&count), EFI_NOT_AVAILABLE_YET);
  EFI_RUNTIME_SERVICES* rt = st->RuntimeServices;
  EFI_TIME time;
  Record(kRtGetTime, rt->GetTime(&time, nullptr), EFI_NOT_AVAILABLE_YET);
  CHAR16 name[] = {'B', 'o', 'o', 't', 0};
  EFI_GUID vendor = kNobodyGuid;
  UINT32 attributes = 0;
  UINTN data_size = sizeof(count);
  Record(kRtGetVariable, rt->GetVariable(name, &vendor, &attributes, &data_size, &count), EFI_NOT_AVAILABLE_YET);
  Record(kRtResetSystem, rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr), EFI_NOT_AVAILABLE_YET);
}

}  // namespace

// g_bs must be set first, since the groups and the notify functions call through it. ImageHandle
// serves as the agent when Protocols opens its own interface. Success needs all kGoodStepCount
// steps recorded without a mismatch, which is why the groups record a step even when an earlier
// call failed.
extern "C" EFI_STATUS EFIAPI GoodDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  g_bs = SystemTable->BootServices;
  g_results.Signature = kResultsSignature;
  Memory();
  Events();
  Protocols(ImageHandle);
  Tables(SystemTable);
  Placeholders(SystemTable);

  return PublishDriverResults(g_bs, &g_results, kGoodStepCount);
}
