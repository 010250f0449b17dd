// The runtime architectural protocol and the runtime services that move the
// runtime world to virtual addresses: SetVirtualAddressMap and
// ConvertPointer.
//
// The core links every runtime image (with the fixup log of its load) and
// every runtime event into this driver's lists, and sets AtRuntime at
// ExitBootServices. SetVirtualAddressMap then, in this order: checks the map
// and that it covers every runtime image and the two tables; signals the
// virtual-address-change events, whose functions convert their drivers'
// pointers through ConvertPointer; relocates every runtime image (this one
// included) by its fixup log; converts the runtime services table's slots
// and the system table's pointers, with fresh checksums. It runs on the
// physical addresses it captured at entry throughout: the operating system
// keeps both mappings until the call returns.
#include "drivers/lib/crc32.h"
#include "drivers/lib/driver.h"
#include "drivers/lib/runtime.h"
#include "drivers/runtime/relocate.h"
#include "efi/protocol/arch.h"

namespace {

inline constexpr UINTN EFI_OPTIONAL_PTR = 0x00000001;
inline constexpr UINT64 kPageMask = 0xFFF;

constinit EFI_RUNTIME_ARCH_PROTOCOL g_runtime = {
    {&g_runtime.ImageHead, &g_runtime.ImageHead},
    {&g_runtime.EventHead, &g_runtime.EventHead},
    sizeof(EFI_MEMORY_DESCRIPTOR) + 8,  // the core's descriptors are 48 bytes
    EFI_MEMORY_DESCRIPTOR_VERSION,
    0,
    nullptr,
    nullptr,
    FALSE,
    FALSE,
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) + 8 == kMemoryDescriptorSize);

// The map of the SetVirtualAddressMap call in progress; ConvertPointer works
// only while it is set.
constinit const UINT8* g_map = nullptr;
constinit UINT64 g_map_size = 0;
constinit UINT64 g_descriptor_size = 0;

const EFI_MEMORY_DESCRIPTOR* Descriptor(UINT64 index) {
  return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(g_map + index * g_descriptor_size);
}
UINT64 DescriptorCount() { return g_map_size / g_descriptor_size; }

// The runtime descriptor holding [address, address + length), or null.
const EFI_MEMORY_DESCRIPTOR* RuntimeRangeOf(UINT64 address, UINT64 length) {
  for (UINT64 i = 0; i < DescriptorCount(); i++) {
    const EFI_MEMORY_DESCRIPTOR* d = Descriptor(i);
    if ((d->Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    const UINT64 bytes = d->NumberOfPages << 12;
    if (address >= d->PhysicalStart && address - d->PhysicalStart < bytes &&
        length <= bytes - (address - d->PhysicalStart)) {
      return d;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI ConvertPointer(UINTN DebugDisposition, VOID** Address) {
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  if (*Address == nullptr) return (DebugDisposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  if (g_map == nullptr) return EFI_UNSUPPORTED;
  const UINT64 address = reinterpret_cast<UINT64>(*Address);
  const EFI_MEMORY_DESCRIPTOR* d = RuntimeRangeOf(address, 1);
  if (d == nullptr) return EFI_NOT_FOUND;
  *Address = reinterpret_cast<VOID*>(address - d->PhysicalStart + d->VirtualStart);
  return EFI_SUCCESS;
}

template <typename T>
VOID Convert(T** pointer) {
  ConvertPointer(EFI_OPTIONAL_PTR, reinterpret_cast<VOID**>(pointer));
}

// Every runtime descriptor moves to a page-aligned virtual range that does
// not wrap.
bool MapIsSound() {
  for (UINT64 i = 0; i < DescriptorCount(); i++) {
    const EFI_MEMORY_DESCRIPTOR* d = Descriptor(i);
    if ((d->Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    if (((d->PhysicalStart | d->VirtualStart) & kPageMask) != 0) return false;
    if (d->NumberOfPages == 0 || d->NumberOfPages > (~UINT64(0) >> 12)) return false;
    const UINT64 bytes = d->NumberOfPages << 12;
    if (bytes - 1 > ~UINT64(0) - d->VirtualStart || bytes - 1 > ~UINT64(0) - d->PhysicalStart) return false;
  }
  return true;
}

EFI_RUNTIME_IMAGE_ENTRY* ImageOf(LIST_ENTRY* link) {
  return reinterpret_cast<EFI_RUNTIME_IMAGE_ENTRY*>(reinterpret_cast<UINT8*>(link) -
                                                    offsetof(EFI_RUNTIME_IMAGE_ENTRY, Link));
}
EFI_RUNTIME_EVENT_ENTRY* EventOf(LIST_ENTRY* link) {
  return reinterpret_cast<EFI_RUNTIME_EVENT_ENTRY*>(reinterpret_cast<UINT8*>(link) -
                                                    offsetof(EFI_RUNTIME_EVENT_ENTRY, Link));
}

// The runtime services table and the system table as they are at entry.
struct Tables {
  EFI_SYSTEM_TABLE* System;
  EFI_RUNTIME_SERVICES* Runtime;
};

// Whether [address, address + length) lies in runtime descriptors that all
// move it by the same distance. With a memory attributes table the map
// describes a runtime image in several pieces (code apart from data); the
// image is relocated by one distance, so its pieces must agree on it.
bool MovesAsOne(UINT64 address, UINT64 length) {
  const EFI_MEMORY_DESCRIPTOR* first = RuntimeRangeOf(address, 1);
  if (first == nullptr) return false;
  const UINT64 distance = first->VirtualStart - first->PhysicalStart;
  if (length == 0 || length - 1 > ~UINT64(0) - address) return length == 0;
  const UINT64 last = address + (length - 1);
  for (const EFI_MEMORY_DESCRIPTOR* d = first;;) {
    const UINT64 end = d->PhysicalStart + (d->NumberOfPages << 12);  // 0 for a piece that ends the space
    if (end == 0 || last < end) return true;
    d = RuntimeRangeOf(end, 1);
    if (d == nullptr || d->VirtualStart - d->PhysicalStart != distance) return false;
  }
}

bool EverythingMapped(const Tables& tables) {
  if (!MovesAsOne(reinterpret_cast<UINT64>(tables.System), sizeof(EFI_SYSTEM_TABLE)) ||
      !MovesAsOne(reinterpret_cast<UINT64>(tables.Runtime), sizeof(EFI_RUNTIME_SERVICES))) {
    return false;
  }
  for (LIST_ENTRY* link = g_runtime.ImageHead.ForwardLink; link != &g_runtime.ImageHead; link = link->ForwardLink) {
    const EFI_RUNTIME_IMAGE_ENTRY* image = ImageOf(link);
    if (!MovesAsOne(reinterpret_cast<UINT64>(image->ImageBase), image->ImageSize)) return false;
  }
  return true;
}

VOID SignalVirtualAddressChange() {
  for (LIST_ENTRY* link = g_runtime.EventHead.ForwardLink; link != &g_runtime.EventHead; link = link->ForwardLink) {
    EFI_RUNTIME_EVENT_ENTRY* event = EventOf(link);
    if ((event->Type & EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE &&
        event->NotifyFunction != nullptr) {
      event->NotifyFunction(reinterpret_cast<EFI_EVENT>(event->Event), event->NotifyContext);
    }
  }
}

// Relocates every runtime image; their entries are read first, since the
// list heads in this image's data move with it.
VOID RelocateImages() {
  for (LIST_ENTRY* link = g_runtime.ImageHead.ForwardLink; link != &g_runtime.ImageHead;) {
    EFI_RUNTIME_IMAGE_ENTRY* image = ImageOf(link);
    link = link->ForwardLink;
    VOID* moved = image->ImageBase;
    Convert(&moved);
    // A malformed image keeps its physical addresses: the check before
    // proved it mapped, and nothing of it was written.
    RelocateImageForRuntime(reinterpret_cast<UINT64>(image->ImageBase), image->ImageSize,
                            reinterpret_cast<UINT64>(moved), image->RelocationData);
  }
}

VOID ConvertTables(const Tables& tables) {
  EFI_RUNTIME_SERVICES* rt = tables.Runtime;
  Convert(&rt->GetTime);
  Convert(&rt->SetTime);
  Convert(&rt->GetWakeupTime);
  Convert(&rt->SetWakeupTime);
  Convert(&rt->SetVirtualAddressMap);
  Convert(&rt->ConvertPointer);
  Convert(&rt->GetVariable);
  Convert(&rt->GetNextVariableName);
  Convert(&rt->SetVariable);
  Convert(&rt->GetNextHighMonotonicCount);
  Convert(&rt->ResetSystem);
  Convert(&rt->UpdateCapsule);
  Convert(&rt->QueryCapsuleCapabilities);
  Convert(&rt->QueryVariableInfo);
  rt->Hdr.CRC32 = 0;
  rt->Hdr.CRC32 = Crc32(rt, rt->Hdr.HeaderSize);

  EFI_SYSTEM_TABLE* st = tables.System;
  Convert(&st->FirmwareVendor);
  Convert(&st->ConfigurationTable);
  Convert(&st->RuntimeServices);
  st->Hdr.CRC32 = 0;
  st->Hdr.CRC32 = Crc32(st, st->Hdr.HeaderSize);
}

EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                       EFI_MEMORY_DESCRIPTOR* VirtualMap) {
  if (!g_runtime.AtRuntime || g_runtime.VirtualMode) return EFI_UNSUPPORTED;
  if (VirtualMap == nullptr || DescriptorVersion != EFI_MEMORY_DESCRIPTOR_VERSION ||
      DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || DescriptorSize % 8 != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const Tables tables = {SystemTable, RuntimeServices};
  g_map = reinterpret_cast<const UINT8*>(VirtualMap);
  g_map_size = MemoryMapSize;
  g_descriptor_size = DescriptorSize;
  if (!MapIsSound()) {
    g_map = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  if (!EverythingMapped(tables)) {
    g_map = nullptr;
    return EFI_NO_MAPPING;
  }
  g_runtime.VirtualMode = TRUE;
  g_runtime.MemoryMapSize = MemoryMapSize;
  g_runtime.MemoryMapPhysical = VirtualMap;

  SignalVirtualAddressChange();
  RelocateImages();
  ConvertTables(tables);
  g_map = nullptr;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = InitializeRuntimeDriver();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  status = InstallProtocol(&handle, EFI_RUNTIME_ARCH_PROTOCOL_GUID, &g_runtime);
  if (EFI_ERROR(status)) return status;
  RuntimeServices->SetVirtualAddressMap = SetVirtualAddressMap;
  RuntimeServices->ConvertPointer = ConvertPointer;
  UpdateTableCrc(&RuntimeServices->Hdr);
  return EFI_SUCCESS;
}
