// The layout arithmetic of legacy virtio queues and the reading of their
// used rings, shared with the host tests.
#include "drivers/bare/virtio_blk.h"

namespace {
constexpr UINTN kPage = 4096;
constexpr UINTN kDescriptorSize = 16;
}  // namespace

VirtioQueueLayout VirtioLegacyQueueLayout(UINT16 size) {
  const UINTN descriptors = kDescriptorSize * size;
  // flags, index, one 16-bit entry per request, the used-event field
  const UINTN available = 2 + 2 + 2 * UINTN(size) + 2;
  const UINTN used_offset = (descriptors + available + kPage - 1) / kPage * kPage;
  // flags, index, one 8-byte element per request, the available-event field
  const UINTN used = 2 + 2 + 8 * UINTN(size) + 2;
  return {descriptors, used_offset, (used_offset + used + kPage - 1) / kPage};
}

bool VirtioQueueSizeUsable(UINT16 size) { return size >= 3 && size <= 1024 && (size & (size - 1)) == 0; }

VirtioCompletion VirtioCheckCompletion(const volatile UINT8* used_ring, UINT16 queue_size, UINT16 seen, UINT16 head) {
  // flags (16 bits), index (16 bits), then elements of a 32-bit chain head and a 32-bit length
  const UINT16 index = UINT16(used_ring[2] | used_ring[3] << 8);
  if (index == seen) return VirtioCompletion::Pending;
  if (UINT16(index - seen) != 1) return VirtioCompletion::Broken;
  const volatile UINT8* element = used_ring + 4 + 8 * UINTN(seen % queue_size);
  const UINT32 id = UINT32(element[0]) | UINT32(element[1]) << 8 | UINT32(element[2]) << 16 | UINT32(element[3]) << 24;
  return id == head ? VirtioCompletion::Done : VirtioCompletion::Broken;
}
