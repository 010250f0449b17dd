// Fuzzes what the memory bring-up reads from a hand-off list that passed the
// check: the resource that holds the PHIT's free memory, and the search for
// a stretch of a range that no memory allocation record touches.
//
// Input: a 64-bit minimal length, then the list. The list is copied to a
// fixed address in the arena with poisoned bytes around it (under
// AddressSanitizer), as in the hand-off list target. Each answer is compared
// with a plain reference: the first matching resource in list order, and the
// highest free gap of at least the minimal length between the merged
// allocations (the list itself counts as one) that overlap the range.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/hand_off_list.h"
#include "guarded_window.h"
#include "memory/memory_init.h"

namespace {

using fuzz_window::kGuard;
using fuzz_window::kMaxInput;
using fuzz_window::Window;

void Require(bool condition) {
  if (!condition) std::abort();
}

uint64_t SaturatingEnd(uint64_t start, uint64_t length) { return length > ~start ? ~uint64_t{0} : start + length; }

bool TestedSystemMemory(const EFI_HOB_RESOURCE_DESCRIPTOR* r) {
  constexpr uint32_t kMask = 0x85C387;
  constexpr uint32_t kWant =
      EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED;
  return r->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY && (r->ResourceAttribute & kMask) == kWant;
}

// The highest gap in [lo, hi) of at least `minimum` bytes between the
// allocations, which are merged first; the range unchanged when none of
// them overlaps it.
EFI_STATUS ReferenceHole(uint64_t* base, uint64_t* length, uint64_t minimum,
                         const std::vector<std::pair<uint64_t, uint64_t>>& allocations) {
  const uint64_t lo = *base;
  const uint64_t hi = SaturatingEnd(*base, *length);
  std::vector<std::pair<uint64_t, uint64_t>> inside;
  for (const auto& [start, end] : allocations) {
    if (end > lo && start < hi) inside.emplace_back(std::max(start, lo), std::min(end, hi));
  }
  if (inside.empty()) return EFI_SUCCESS;
  std::sort(inside.begin(), inside.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& a : inside) {
    if (!merged.empty() && a.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, a.second);
    } else {
      merged.push_back(a);
    }
  }
  uint64_t top = hi;
  for (size_t i = merged.size() + 1; i-- > 0;) {
    const uint64_t bottom = i == 0 ? lo : merged[i - 1].second;
    if (top > bottom && top - bottom >= minimum) {
      *base = bottom;
      *length = top - bottom;
      return EFI_SUCCESS;
    }
    if (i != 0) top = merged[i - 1].first;
  }
  return EFI_NOT_FOUND;
}

void CheckRange(uint64_t base, uint64_t length, uint64_t minimum, const void* list,
                const std::vector<std::pair<uint64_t, uint64_t>>& allocations) {
  uint64_t got_base = base, got_length = length;
  const EFI_STATUS got = FindUnallocatedHole(&got_base, &got_length, minimum, list);
  uint64_t want_base = base, want_length = length;
  const EFI_STATUS want = ReferenceHole(&want_base, &want_length, minimum, allocations);
  Require(got == want);
  if (want == EFI_SUCCESS) Require(got_base == want_base && got_length == want_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* window = Window();
  if (size < 8 || size - 8 > kMaxInput) return 0;
  uint64_t minimum = 0;
  std::memcpy(&minimum, data, 8);
  data += 8;
  size -= 8;
  uint8_t* list = window + kGuard;
  UNPOISON(list, size);
  if (size != 0) std::memcpy(list, data, size);

  if (CheckHandOffList(list, reinterpret_cast<UINTN>(list) + size, nullptr) == EFI_SUCCESS) {
    const EFI_HOB_HANDOFF_INFO_TABLE* phit = PhitOf(list);
    const EFI_HOB_RESOURCE_DESCRIPTOR* first = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> allocations;
    allocations.emplace_back(reinterpret_cast<uint64_t>(list), phit->EfiFreeMemoryBottom);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (EFI_HOB_GENERIC_HEADER* h : HobRange(list)) {
      if (h->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
        const auto& d = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h)->AllocDescriptor;
        if (d.MemoryLength != 0) {
          allocations.emplace_back(d.MemoryBaseAddress, SaturatingEnd(d.MemoryBaseAddress, d.MemoryLength));
        }
      } else if (h->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
        const auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
        ranges.emplace_back(r->PhysicalStart, r->ResourceLength);
        if (first == nullptr && TestedSystemMemory(r) && r->PhysicalStart <= phit->EfiFreeMemoryBottom &&
            phit->EfiFreeMemoryTop <= SaturatingEnd(r->PhysicalStart, r->ResourceLength)) {
          first = r;
        }
      }
    }
    Require(PhitResource(list) == first);
    if (phit->EfiFreeMemoryTop > phit->EfiFreeMemoryBottom) {
      ranges.emplace_back(phit->EfiFreeMemoryBottom, phit->EfiFreeMemoryTop - phit->EfiFreeMemoryBottom);
    }
    for (const auto& [base, length] : ranges) CheckRange(base, length, minimum, list, allocations);
  }
  POISON(list, size);
  return 0;
}
