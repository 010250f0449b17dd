/*
 * Swaps the lookup entries of the boot services table for wrappers that report failed lookups.
 * TraceProtocolMisses first saves the whole table in g_original; each wrapper then forwards its
 * call to that copy, passes the status and its own return address to NoteMiss where the lookup was
 * by protocol, and returns the status unchanged. NoteMiss filters out ordinary probing, finds the
 * calling image and prints one line per new combination. The helpers also call through g_original,
 * so the tracer's own lookups do not re-enter the wrappers.
 */
#include "host/service_trace.h"

#include <cinttypes>
#include <set>
#include <string>
#include <tuple>

#include "common/table_pointers.h"
#include "core/service_tables.h"
#include "host/dispatch_dump.h"
#include "host/guid_names.h"
#include "efi/protocol/loaded_image.h"

namespace host {
namespace {

// Doubles as the installed flag: once it is set, another TraceProtocolMisses call returns at once
// instead of saving the wrappers as originals.
std::FILE* g_out = nullptr;
// A copy by value, because the live table is overwritten in place; through a mere pointer the
// wrappers would end up calling themselves.
EFI_BOOT_SERVICES g_original = {};
// (caller, service, GUID text) of every miss printed.
std::set<std::tuple<std::string, std::string, std::string>> g_printed;

// Asks with a zero-sized buffer, so nothing is allocated: if a handle exists the service answers
// EFI_BUFFER_TOO_SMALL, and EFI_NOT_FOUND means there is none.
bool NoHandleCarries(EFI_GUID* protocol) {
  UINTN size = 0;
  return g_original.LocateHandle(ByProtocol, protocol, nullptr, &size, nullptr) == EFI_NOT_FOUND;
}

// The name of the image whose code holds `address`: the caller of a
// service, found by its return address (the running image is not it when a
// driver's binding functions run under ConnectController).
std::string ImageAt(const void* address) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  std::string name;
  if (g_original.LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), nullptr,
                                    &count, &handles) != EFI_SUCCESS) {
    // An empty name, here or when no image holds the address, is turned into "the core" by
    // NoteMiss.
    return name;
  }
  const auto at = reinterpret_cast<uintptr_t>(address);
  for (UINTN i = 0; i < count && name.empty(); ++i) {
    EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
    if (g_original.HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                  reinterpret_cast<VOID**>(&image)) != EFI_SUCCESS) {
      continue;
    }
    const auto base = reinterpret_cast<uintptr_t>(image->ImageBase);
    // The first test keeps the subtraction from wrapping. The end is exclusive: base 0x10000 with
    // size 0x2000 holds 0x10000 to 0x11FFF.
    if (at >= base && at - base < image->ImageSize) {
      name = ImageName(handles[i]);
      // A nameless image gets its base address as text, so that it is not mistaken for the core,
      // which an empty result stands for.
      if (name.empty()) {
        char text[48];
        std::snprintf(text, sizeof(text), "the image at 0x%" PRIxPTR, base);
        name = text;
      }
    }
  }
  // The handle array is pool memory owned by the caller; the loop has no early return, so it is
  // released on each path after a successful lookup.
  g_original.FreePool(handles);
  return name;
}

// Prints the miss of `service` for `protocol`, called from `caller`, unless
// it was printed for the same caller before, or some handle carries the
// protocol.
void NoteMiss(const char* service, EFI_GUID* protocol, EFI_STATUS status, const void* return_address) {
  // An absent protocol shows up as EFI_UNSUPPORTED from the handle-based services and as
  // EFI_NOT_FOUND from the locate services. The null test must precede the dereference below.
  if (protocol == nullptr || (status != EFI_NOT_FOUND && status != EFI_UNSUPPORTED)) return;
  if (!NoHandleCarries(protocol)) return;
  std::string caller = ImageAt(return_address);
  if (caller.empty()) caller = "the core";
  const std::string guid = GuidTextAndName(*protocol);
  // insert() reports false for a key already present, so a program that polls prints one line. The
  // key is text: two images of the same name share their entries.
  if (!g_printed.insert({caller, service, guid}).second) return;
  std::fprintf(g_out, "protocol miss: %s: %s %s\n", caller.c_str(), service, guid.c_str());
  std::fflush(g_out);
}

// The return address has to be taken in the wrapper itself, where it points into the calling
// image; taken inside NoteMiss it would point into the wrapper.
EFI_STATUS EFIAPI TracedHandleProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface) {
  const EFI_STATUS status = g_original.HandleProtocol(Handle, Protocol, Interface);
  NoteMiss("HandleProtocol", Protocol, status, __builtin_return_address(0));
  return status;
}

EFI_STATUS EFIAPI TracedOpenProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE Agent,
                                     EFI_HANDLE Controller, UINT32 Attributes) {
  const EFI_STATUS status = g_original.OpenProtocol(Handle, Protocol, Interface, Agent, Controller, Attributes);
  NoteMiss("OpenProtocol", Protocol, status, __builtin_return_address(0));
  return status;
}

EFI_STATUS EFIAPI TracedLocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  const EFI_STATUS status = g_original.LocateProtocol(Protocol, Registration, Interface);
  // With a registration key the service looks for newly installed instances, and finding no more
  // of them is a normal outcome.
  if (Registration == nullptr) NoteMiss("LocateProtocol", Protocol, status, __builtin_return_address(0));
  return status;
}

EFI_STATUS EFIAPI TracedLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* BufferSize, EFI_HANDLE* Buffer) {
  const EFI_STATUS status = g_original.LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
  // For the other search types the service ignores Protocol, so the pointer may be meaningless and
  // must not be dereferenced by NoteMiss.
  if (SearchType == ByProtocol) NoteMiss("LocateHandle", Protocol, status, __builtin_return_address(0));
  return status;
}

EFI_STATUS EFIAPI TracedLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                           UINTN* NoHandles, EFI_HANDLE** Buffer) {
  const EFI_STATUS status = g_original.LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
  if (SearchType == ByProtocol) NoteMiss("LocateHandleBuffer", Protocol, status, __builtin_return_address(0));
  return status;
}

EFI_STATUS EFIAPI TracedLocateDevicePath(EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                         EFI_HANDLE* Device) {
  const EFI_STATUS status = g_original.LocateDevicePath(Protocol, DevicePath, Device);
  NoteMiss("LocateDevicePath", Protocol, status, __builtin_return_address(0));
  return status;
}

}  // namespace

void TraceProtocolMisses(std::FILE* out) {
  if (BootServices == nullptr || g_out != nullptr) return;
  g_out = out;
  // The copy must be complete before the first entry below is replaced, and the checksum can be
  // recomputed only after the last, since it covers the entries.
  g_original = *BootServices;
  BootServices->HandleProtocol = TracedHandleProtocol;
  BootServices->OpenProtocol = TracedOpenProtocol;
  BootServices->LocateProtocol = TracedLocateProtocol;
  BootServices->LocateHandle = TracedLocateHandle;
  BootServices->LocateHandleBuffer = TracedLocateHandleBuffer;
  BootServices->LocateDevicePath = TracedLocateDevicePath;
  (void)RecomputeTableCrc(&BootServices->Hdr);

  // The runtime services that still hold the core's placeholder.
  static const char* const kRuntimeNames[] = {
      "GetTime",     "SetTime",         "GetWakeupTime",      "SetWakeupTime",          "SetVirtualAddressMap",
      "ConvertPointer", "GetVariable",  "GetNextVariableName", "SetVariable",           "GetNextHighMonotonicCount",
      "ResetSystem", "UpdateCapsule",   "QueryCapsuleCapabilities", "QueryVariableInfo",
  };
  constexpr size_t kSlots = sizeof(kRuntimeNames) / sizeof(kRuntimeNames[0]);
  // Fails the build when the number of names differs from the number of pointers after the table
  // header. The order is not checked: name i must belong to slot i.
  static_assert(sizeof(EFI_RUNTIME_SERVICES) == sizeof(EFI_TABLE_HEADER) + kSlots * sizeof(VOID*));
  const auto* now = reinterpret_cast<VOID* const*>(reinterpret_cast<const UINT8*>(RuntimeServices) +
                                                   sizeof(EFI_TABLE_HEADER));
  const auto* placeholder = reinterpret_cast<VOID* const*>(reinterpret_cast<const UINT8*>(&RuntimeServicesTemplate) +
                                                           sizeof(EFI_TABLE_HEADER));
  std::string missing;
  for (size_t i = 0; i < kSlots; ++i) {
    // An entry equal to the template's was not replaced up to this moment; services installed
    // later are still listed as missing.
    if (now[i] == placeholder[i]) missing += std::string(" ") + kRuntimeNames[i];
  }
  std::fprintf(out, "protocol miss: runtime services nobody provided:%s\n", missing.empty() ? " none" : missing.c_str());
  std::fflush(out);
}

}  // namespace host
