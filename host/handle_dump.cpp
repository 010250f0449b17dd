/*
 * Lists each handle's address with its protocol GUIDs beneath, using the boot services' own
 * lookups. A handle whose protocols can't be read keeps its address line and the walk goes on.
 */
#include "host/handle_dump.h"

#include "handle/handle.h"
#include "host/guid_names.h"
#include "memory/memory.h"

namespace host {

void PrintHandleDatabase(std::FILE* out) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles) != EFI_SUCCESS) {
    std::fprintf(out, "handle database: empty\n");
    return;
  }
  std::fprintf(out, "handle database: %llu handles\n", static_cast<unsigned long long>(count));
  for (UINTN i = 0; i < count; ++i) {
    std::fprintf(out, "  handle %p\n", handles[i]);
    EFI_GUID** guids = nullptr;
    UINTN n = 0;
    if (ProtocolsPerHandle(handles[i], &guids, &n) != EFI_SUCCESS) continue;
    for (UINTN k = 0; k < n; ++k) {
      // Only the pointer array is freed afterwards; the GUIDs it points to are not.
      std::fprintf(out, "    %s\n", GuidTextAndName(*guids[k]).c_str());
    }
    (void)FreePool(guids);
  }
  (void)FreePool(handles);
}

}  // namespace host
