#include "drivers/bare/virtio_blk.h"

#include "drivers/bare/port_io.h"
#include "drivers/lib/driver.h"

namespace {

constexpr UINT16 kVirtioVendor = 0x1AF4;
constexpr UINT16 kTransitionalBlock = 0x1001;

// Registers of the legacy interface, from the I/O BAR's base (without MSI-X,
// which this driver leaves off, the device's own fields start at 0x14).
constexpr UINT16 kDeviceFeatures = 0x00, kDriverFeatures = 0x04, kQueueAddress = 0x08, kQueueSize = 0x0C,
                 kQueueSelect = 0x0E, kQueueNotify = 0x10, kDeviceStatus = 0x12, kIsrStatus = 0x13,
                 kCapacity = 0x14;
constexpr UINT8 kStatusAcknowledge = 1, kStatusDriver = 2, kStatusDriverOk = 4, kStatusFailed = 0x80;
constexpr UINT32 kFeatureReadOnly = 1u << 5;
constexpr UINT32 kFeatureFlush = 1u << 9;

constexpr UINT16 kDescriptorNext = 1, kDescriptorWrite = 2;
constexpr UINT32 kRequestIn = 0, kRequestOut = 1, kRequestFlush = 4;
constexpr UINT8 kRequestOk = 0;
constexpr UINTN kSectorSize = 512;
constexpr UINTN kMaximumRequestBytes = 1024 * 1024;
// How long a request may take: 10 s in 10 us waits.
constexpr UINT32 kPollLimit = 1000000;

struct Descriptor {
  UINT64 Address;
  UINT32 Length;
  UINT16 Flags;
  UINT16 Next;
};
static_assert(sizeof(Descriptor) == 16);

struct RequestHeader {
  UINT32 Type;
  UINT32 Reserved;
  UINT64 Sector;
};
static_assert(sizeof(RequestHeader) == 16);
constexpr UINTN kStatusOffset = 64;  // the status byte, apart from the header in the same page


// What the device writes must be read after it was written, and what this
// driver writes must be in memory before the device is told.
void Barrier() { __asm__ volatile("mfence" ::: "memory"); }

Descriptor* Descriptors(VirtioBlkDevice* d) { return reinterpret_cast<Descriptor*>(d->Queue); }
volatile UINT16* AvailableRing(VirtioBlkDevice* d) {
  return reinterpret_cast<volatile UINT16*>(d->Queue + VirtioLegacyQueueLayout(d->QueueSize).AvailableOffset);
}
volatile UINT16* UsedRing(VirtioBlkDevice* d) {
  return reinterpret_cast<volatile UINT16*>(d->Queue + VirtioLegacyQueueLayout(d->QueueSize).UsedOffset);
}

VOID Fail(VirtioBlkDevice* d) { OutPort8(UINT16(d->Io + kDeviceStatus), kStatusFailed); }

// A device that went silent or broke the queue's rules may still be working
// on the request: the reset stops it before the request's buffer goes back
// to its caller, and nothing is asked of it again.
EFI_STATUS GiveUp(VirtioBlkDevice* d) {
  OutPort8(UINT16(d->Io + kDeviceStatus), 0);
  d->Broken = TRUE;
  return EFI_DEVICE_ERROR;
}

// One request: the header, `bytes` of data unless it is a flush, the status.
EFI_STATUS Submit(VirtioBlkDevice* d, UINT32 type, UINT64 sector, VOID* data, UINT32 bytes) {
  if (d->Broken) return EFI_DEVICE_ERROR;
  auto* header = reinterpret_cast<RequestHeader*>(d->Request);
  volatile UINT8* status = d->Request + kStatusOffset;
  *header = {type, 0, sector};
  *status = 0xFF;
  Descriptor* desc = Descriptors(d);
  desc[0] = {reinterpret_cast<UINT64>(header), sizeof(RequestHeader), kDescriptorNext, 1};
  if (data != nullptr) {
    desc[1] = {reinterpret_cast<UINT64>(data), bytes,
               UINT16(kDescriptorNext | (type == kRequestIn ? kDescriptorWrite : 0)), 2};
  } else {
    desc[0].Next = 2;
  }
  desc[2] = {reinterpret_cast<UINT64>(status), 1, kDescriptorWrite, 0};
  volatile UINT16* available = AvailableRing(d);
  available[2 + d->Available % d->QueueSize] = 0;  // the chain starts at descriptor 0
  Barrier();
  d->Available++;
  available[1] = d->Available;
  Barrier();
  OutPort16(UINT16(d->Io + kQueueNotify), 0);
  const volatile UINT8* used = reinterpret_cast<const volatile UINT8*>(UsedRing(d));
  for (UINT32 wait = 0;; wait++) {
    const VirtioCompletion completion = VirtioCheckCompletion(used, d->QueueSize, d->UsedSeen, 0);
    if (completion == VirtioCompletion::Done) break;
    if (completion == VirtioCompletion::Broken || wait == kPollLimit) return GiveUp(d);
    BootServices->Stall(10);
  }
  Barrier();
  d->UsedSeen++;
  (void)InPort8(UINT16(d->Io + kIsrStatus));  // takes back an interrupt the device may have raised
  return *status == kRequestOk ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

bool IsVirtioBlk(PciFunction f) {
  return PciRead16(f, kPciVendorId) == kVirtioVendor && PciRead16(f, kPciDeviceId) == kTransitionalBlock;
}

EFI_STATUS VirtioBlkStart(PciFunction f, VirtioBlkDevice* d) {
  *d = VirtioBlkDevice{};
  d->Pci = f;
  EFI_STATUS status = PciPlaceIoBar(f, 0, &d->Io);
  if (EFI_ERROR(status)) return status;
  PciWrite16(f, kPciCommand, UINT16((PciRead16(f, kPciCommand) | kPciCommandIo | kPciCommandBusMaster)));
  const UINT16 io = d->Io;
  OutPort8(UINT16(io + kDeviceStatus), 0);  // reset
  OutPort8(UINT16(io + kDeviceStatus), kStatusAcknowledge);
  OutPort8(UINT16(io + kDeviceStatus), kStatusAcknowledge | kStatusDriver);
  const UINT32 features = InPort32(UINT16(io + kDeviceFeatures));
  d->ReadOnly = (features & kFeatureReadOnly) != 0 ? TRUE : FALSE;
  d->CanFlush = (features & kFeatureFlush) != 0 ? TRUE : FALSE;
  OutPort32(UINT16(io + kDriverFeatures), features & (kFeatureReadOnly | kFeatureFlush));
  OutPort16(UINT16(io + kQueueSelect), 0);
  d->QueueSize = InPort16(UINT16(io + kQueueSize));
  if (!VirtioQueueSizeUsable(d->QueueSize)) {
    Fail(d);
    return EFI_DEVICE_ERROR;
  }
  const VirtioQueueLayout layout = VirtioLegacyQueueLayout(d->QueueSize);
  EFI_PHYSICAL_ADDRESS queue = 0, request = 0;
  status = BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, layout.Pages, &queue);
  if (!EFI_ERROR(status)) status = BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &request);
  // The device takes the queue's page number in 32 bits.
  if (!EFI_ERROR(status) && (queue >> 12) > 0xFFFFFFFF) status = EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(status)) {
    if (queue != 0) BootServices->FreePages(queue, layout.Pages);
    if (request != 0) BootServices->FreePages(request, 1);
    Fail(d);
    return status;
  }
  d->Queue = reinterpret_cast<UINT8*>(queue);
  d->QueuePages = layout.Pages;
  d->Request = reinterpret_cast<UINT8*>(request);
  BootServices->SetMem(d->Queue, layout.Pages * 4096, 0);
  BootServices->SetMem(d->Request, 4096, 0);
  OutPort32(UINT16(io + kQueueAddress), UINT32(queue >> 12));
  const UINT32 low = InPort32(UINT16(io + kCapacity));
  const UINT32 high = InPort32(UINT16(io + kCapacity + 4));
  d->Sectors = UINT64(high) << 32 | low;
  OutPort8(UINT16(io + kDeviceStatus), kStatusAcknowledge | kStatusDriver | kStatusDriverOk);
  return EFI_SUCCESS;
}

VOID VirtioBlkReset(VirtioBlkDevice* d) {
  if (d->Io != 0) OutPort8(UINT16(d->Io + kDeviceStatus), 0);
}

VOID VirtioBlkStop(VirtioBlkDevice* d) {
  VirtioBlkReset(d);
  if (d->Queue != nullptr) BootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(d->Queue), d->QueuePages);
  if (d->Request != nullptr) BootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(d->Request), 1);
  d->Queue = nullptr;
  d->Request = nullptr;
}

EFI_STATUS VirtioBlkTransfer(VirtioBlkDevice* d, bool write, UINT64 sector, VOID* buffer, UINTN bytes) {
  if (bytes % kSectorSize != 0 || sector > d->Sectors || bytes / kSectorSize > d->Sectors - sector) {
    return EFI_INVALID_PARAMETER;
  }
  if (write && d->ReadOnly) return EFI_WRITE_PROTECTED;
  auto* at = static_cast<UINT8*>(buffer);
  while (bytes != 0) {
    const UINTN chunk = bytes < kMaximumRequestBytes ? bytes : kMaximumRequestBytes;
    const EFI_STATUS status = Submit(d, write ? kRequestOut : kRequestIn, sector, at, UINT32(chunk));
    if (EFI_ERROR(status)) return status;
    at += chunk;
    sector += chunk / kSectorSize;
    bytes -= chunk;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VirtioBlkFlush(VirtioBlkDevice* d) {
  return d->CanFlush ? Submit(d, kRequestFlush, 0, nullptr, 0) : EFI_SUCCESS;
}
