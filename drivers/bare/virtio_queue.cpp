// The layout arithmetic of legacy virtio queues, shared with the host tests.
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
