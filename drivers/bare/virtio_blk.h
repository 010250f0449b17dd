// virtio block devices on PCI, through the legacy interface of transitional
// devices (vendor 0x1AF4, device 0x1001, registers in I/O BAR 0), driven by
// polling one request queue: QEMU's `-drive if=virtio` and
// `-device virtio-blk-pci`.
#pragma once

#include "drivers/bare/pci.h"

struct VirtioBlkDevice {
  PciFunction Pci;
  UINT16 Io;           // the I/O BAR's base
  UINT16 QueueSize;    // entries of the request queue
  UINT8* Queue;        // its pages: descriptors, available ring, used ring
  UINT64 QueuePages;
  UINT8* Request;      // a page for the request header and the status byte
  UINT16 Available;    // requests made
  UINT16 UsedSeen;     // completions taken
  UINT64 Sectors;      // capacity in 512-byte sectors
  BOOLEAN ReadOnly;
  BOOLEAN CanFlush;    // the device has a write cache it flushes on request
  BOOLEAN Broken;      // reset after it broke the queue's rules or went silent; takes no more requests
};

// True for a function that is a transitional virtio block device.
bool IsVirtioBlk(PciFunction f);

// Places the device's I/O BAR, resets it, sets up its request queue in
// pages of boot-services memory and tells it the driver is ready.
EFI_STATUS VirtioBlkStart(PciFunction f, VirtioBlkDevice* device);
// Resets the device, after which it touches no memory (for ExitBootServices,
// which allows no freeing).
VOID VirtioBlkReset(VirtioBlkDevice* device);
// Resets the device and frees its pages.
VOID VirtioBlkStop(VirtioBlkDevice* device);

// Moves `bytes` (a multiple of 512, from sector `sector` on, inside the
// device) between the medium and `buffer`, in requests of at most 1 MiB.
// EFI_DEVICE_ERROR when the device reports a failure or does not answer.
// A device that does not answer in time, or answers against the queue's
// rules, is reset at once (so that it cannot write to a buffer its caller
// has taken back) and refuses every later request.
EFI_STATUS VirtioBlkTransfer(VirtioBlkDevice* device, bool write, UINT64 sector, VOID* buffer, UINTN bytes);
// Makes written data durable; nothing to do without a write cache.
EFI_STATUS VirtioBlkFlush(VirtioBlkDevice* device);

// The layout of a legacy request queue of `size` entries: the byte offsets
// of its available and used rings, and its length in pages (each ring part
// starts where the device expects it: descriptors at 0, the available ring
// right after, the used ring at the next 4 KiB boundary).
struct VirtioQueueLayout {
  UINTN AvailableOffset;
  UINTN UsedOffset;
  UINTN Pages;
};
VirtioQueueLayout VirtioLegacyQueueLayout(UINT16 size);

// Whether a request queue of `size` entries can be driven: a power of two
// (the legacy interface knows no other), at least the three descriptors of
// a request and at most 1024.
bool VirtioQueueSizeUsable(UINT16 size);

// What the used ring of a queue of `queue_size` entries says of the one
// request in flight, whose chain starts at descriptor `head`, when `seen`
// completions were taken before it. A device reports completions by
// raising the ring's index; with one request in flight, it may raise it by
// one only, and for that chain only.
enum class VirtioCompletion { Pending, Done, Broken };
VirtioCompletion VirtioCheckCompletion(const volatile UINT8* used_ring, UINT16 queue_size, UINT16 seen, UINT16 head);
