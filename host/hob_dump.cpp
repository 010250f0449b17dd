/*
 * Walks a hand-off list from its first record and writes a line of text for each: address, type
 * and length, then the fields that belong to that type. The walk has no bound of its own and ends
 * just at the end-of-list record, so the caller must pass a non-null list that contains one. The
 * records are read in place, each header being cast to the full structure its type names.
 */
#include "host/hob_dump.h"

#include <cinttypes>

#include "common/hand_off_list.h"

namespace host {

namespace {

// Writes no newline, so that callers can go on with the same line. The last eight bytes are
// printed in memory order, the first three fields as numbers.
void PrintGuid(std::FILE* out, const EFI_GUID& g) {
  std::fprintf(out, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
               g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

const char* ResourceName(uint32_t type) {
  // The position in this table is the resource type number, so the order matters: type 0 is system
  // memory and type 6 reserved I/O.
  static const char* const kNames[] = {"system memory", "memory-mapped I/O", "I/O", "firmware device",
                                       "memory-mapped I/O port", "reserved memory", "reserved I/O"};
  return type < 7 ? kNames[type] : "unknown";
}

}  // namespace

void PrintHobList(std::FILE* out, const void* list) {
  const auto* at = static_cast<const EFI_HOB_GENERIC_HEADER*>(list);
  for (;; at = NextHob(at)) {
    // Leaves the line open; the case chosen below must finish it with a newline.
    std::fprintf(out, "  %016" PRIx64 " type %04X length %4u  ", reinterpret_cast<uint64_t>(at), at->HobType,
                 at->HobLength);
    switch (at->HobType) {
      case EFI_HOB_TYPE_HANDOFF: {
        const auto* p = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(at);
        std::fprintf(out, "PHIT boot mode %u memory %" PRIx64 "-%" PRIx64 " free %" PRIx64 "-%" PRIx64 "\n",
                     p->BootMode, p->EfiMemoryBottom, p->EfiMemoryTop, p->EfiFreeMemoryBottom, p->EfiFreeMemoryTop);
        break;
      }
      case EFI_HOB_TYPE_MEMORY_ALLOCATION: {
        const auto* m = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(at);
        std::fprintf(out, "memory allocation %" PRIx64 " +%" PRIx64 " type %u name ",
                     m->AllocDescriptor.MemoryBaseAddress, m->AllocDescriptor.MemoryLength,
                     m->AllocDescriptor.MemoryType);
        PrintGuid(out, m->AllocDescriptor.Name);
        std::fprintf(out, "\n");
        break;
      }
      case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: {
        const auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(at);
        // The number after the plus sign is a length, unlike the PHIT ranges above, which print
        // both ends.
        std::fprintf(out, "resource %s %" PRIx64 " +%" PRIx64 " attributes %08X\n", ResourceName(r->ResourceType),
                     r->PhysicalStart, r->ResourceLength, r->ResourceAttribute);
        break;
      }
      case EFI_HOB_TYPE_GUID_EXTENSION: {
        const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(at);
        std::fprintf(out, "GUID extension ");
        PrintGuid(out, g->Name);
        // The cast gives the argument the type that %zu requires.
        std::fprintf(out, " %zu data bytes\n", static_cast<size_t>(GuidHobDataSize(g)));
        break;
      }
      case EFI_HOB_TYPE_FV: {
        const auto* f = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(at);
        std::fprintf(out, "firmware volume %" PRIx64 " +%" PRIx64 "\n", f->BaseAddress, f->Length);
        break;
      }
      case EFI_HOB_TYPE_FV2: {
        const auto* f = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME2*>(at);
        std::fprintf(out, "firmware volume 2 %" PRIx64 " +%" PRIx64 "\n", f->BaseAddress, f->Length);
        break;
      }
      case EFI_HOB_TYPE_CPU: {
        const auto* c = reinterpret_cast<const EFI_HOB_CPU*>(at);
        std::fprintf(out, "CPU memory space %u bits, I/O space %u bits\n", c->SizeOfMemorySpace, c->SizeOfIoSpace);
        break;
      }
      case EFI_HOB_TYPE_END_OF_HOB_LIST: std::fprintf(out, "end of list\n"); return;
      // A type without a case still gets its line completed, and the walk goes on past it.
      default: std::fprintf(out, "(not interpreted)\n"); break;
    }
  }
}

}  // namespace host
