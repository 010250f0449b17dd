// fscheck: the application of the file-system driver tests. For every
// volume with EFI_SIMPLE_FILE_SYSTEM_PROTOCOL it prints the volume's label,
// lists its root directory and prints the bytes of each file named in its
// load options (hex, 32 bytes a line) for the test to compare with the
// source. Then it takes each driver that serves a volume away again, the
// file system's first, then the disk I/O driver under it (whose disconnect
// takes the file system's with it):
//
//   1. disconnects the driver from its controllers: the volume goes, and
//      no open by the driver is left on any handle;
//   2. connects the controllers again, reads the files a second time and
//      compares them with the first read, and disconnects; once more, then
//      four times over, and prints how many pages the memory map took over
//      these four, so that a connection that leaks shows;
//   3. unloads the driver: its image's pages are free, nothing else in the
//      memory map was taken, and no handle, protocol interface or open of
//      the driver is left anywhere. A driver without an Unload function
//      cannot be unloaded once started: UnloadImage must refuse it with
//      EFI_UNSUPPORTED, and the driver must serve its volume as before.
//
// Every check that fails prints a line starting "fscheck: FAIL"; the
// application exits with EFI_ABORTED and the reason as exit data then, or
// with EFI_SUCCESS and "fscheck: all checks passed". Between the memory map
// snapshots it allocates nothing: its buffers are its own static data.
#include "base/memory_routines.h"
#include "drivers/lib/driver.h"
#include "drivers/lib/print.h"
#include "drivers/lib/text.h"
#include "efi/protocol/block_io.h"
#include "efi/protocol/component_name.h"
#include "efi/protocol/driver_binding.h"
#include "efi/protocol/handle_types.h"
#include "efi/protocol/loaded_image.h"
#include "efi/protocol/simple_file_system.h"

namespace {

inline constexpr UINTN kMaximumFiles = 8;
inline constexpr UINTN kMaximumFileBytes = 256 * 1024;
inline constexpr UINTN kMaximumVolumes = 8;
inline constexpr UINTN kMapBytes = 64 * 1024;
inline constexpr UINTN kMaximumRanges = 1024;
// Connections after the first whose memory is compared.
inline constexpr UINTN kLeakCycles = 4;

constinit UINTN g_failures = 0;

VOID Fail(const CHAR8* what, EFI_STATUS status) {
  Print("fscheck: FAIL %a: %r\n", what, status);
  g_failures++;
}

EFI_GUID* Guid(const EFI_GUID& guid) { return const_cast<EFI_GUID*>(&guid); }
UINT64 Address(const VOID* p) { return reinterpret_cast<UINTN>(p); }

// --- The files to read ------------------------------------------------------------

constinit CHAR16 g_paths[kMaximumFiles][128] = {};
constinit UINTN g_path_count = 0;

// The load options: paths separated by spaces.
VOID ParsePaths(const EFI_LOADED_IMAGE_PROTOCOL* self) {
  const auto* text = static_cast<const CHAR16*>(self->LoadOptions);
  const UINTN length = text == nullptr ? 0 : Ucs2Length(text, self->LoadOptionsSize / sizeof(CHAR16));
  UINTN at = 0;
  while (at < length && g_path_count < kMaximumFiles) {
    while (at < length && text[at] == u' ') at++;
    UINTN n = 0;
    while (at < length && text[at] != u' ') {
      if (n + 1 < 128) g_paths[g_path_count][n++] = text[at];
      at++;
    }
    if (n != 0) g_paths[g_path_count++][n] = 0;
  }
}

// --- Reading a volume ----------------------------------------------------------------

constinit UINT8 g_first[kMaximumFiles][kMaximumFileBytes] = {};
constinit UINTN g_first_size[kMaximumFiles] = {};
constinit UINT8 g_again[kMaximumFileBytes] = {};
constinit UINT8 g_info[4096] = {};

// Reads the whole file at `path` into `bytes` in pieces of an odd size (so
// that reads end inside blocks), checks that a read at its end gives nothing
// and that the position is its size. Returns the size, or fails.
EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL* root, CHAR16* path, UINT8* bytes, UINTN* size) {
  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) return status;
  UINTN info_size = sizeof(g_info);
  status = file->GetInfo(file, Guid(EFI_FILE_INFO_ID), &info_size, g_info);
  const auto* info = reinterpret_cast<const EFI_FILE_INFO*>(g_info);
  if (!EFI_ERROR(status) && (info->Attribute & EFI_FILE_DIRECTORY) != 0) status = EFI_INVALID_PARAMETER;
  if (!EFI_ERROR(status) && info->FileSize > kMaximumFileBytes) status = EFI_BUFFER_TOO_SMALL;
  UINTN done = 0;
  while (!EFI_ERROR(status) && done < info->FileSize) {
    UINTN piece = info->FileSize - done < 1000 ? UINTN(info->FileSize - done) : 1000;
    status = file->Read(file, &piece, bytes + done);
    if (!EFI_ERROR(status) && piece == 0) status = EFI_END_OF_FILE;
    done += piece;
  }
  if (!EFI_ERROR(status)) {
    UINTN extra = 16;
    UINT8 after[16];
    status = file->Read(file, &extra, after);
    if (!EFI_ERROR(status) && extra != 0) status = EFI_BAD_BUFFER_SIZE;
  }
  UINT64 position = 0;
  if (!EFI_ERROR(status)) status = file->GetPosition(file, &position);
  if (!EFI_ERROR(status) && position != done) status = EFI_BAD_BUFFER_SIZE;
  file->Close(file);
  *size = done;
  return status;
}

VOID PrintHex(const UINT8* bytes, UINTN size) {
  static const CHAR8 kDigits[] = "0123456789abcdef";
  for (UINTN line = 0; line < size; line += 32) {
    CHAR8 text[65];
    UINTN n = 0;
    for (UINTN i = line; i < size && i < line + 32; i++) {
      text[n++] = kDigits[bytes[i] >> 4];
      text[n++] = kDigits[bytes[i] & 15];
    }
    text[n] = 0;
    Print("fscheck:     %06x %a\n", UINT32(line), text);
  }
}

VOID ListDirectory(EFI_FILE_PROTOCOL* directory) {
  for (UINTN entries = 0; entries < 4096; entries++) {
    UINTN size = sizeof(g_info);
    const EFI_STATUS status = directory->Read(directory, &size, g_info);
    if (EFI_ERROR(status)) {
      Fail("reading the root directory", status);
      return;
    }
    if (size == 0) return;
    const auto* info = reinterpret_cast<const EFI_FILE_INFO*>(g_info);
    if (size < sizeof(EFI_FILE_INFO) || info->Size > size) {
      Fail("a directory entry of a size that does not fit", EFI_BAD_BUFFER_SIZE);
      return;
    }
    Print("fscheck:   %s%a %ld bytes\n", info->FileName, (info->Attribute & EFI_FILE_DIRECTORY) != 0 ? "/" : "",
          info->FileSize);
  }
}

// Lists and reads the volume; with `compare`, the files are compared with
// the first read instead of printed.
VOID ReadVolume(EFI_HANDLE handle, bool compare, bool say) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  EFI_STATUS status =
      BootServices->HandleProtocol(handle, Guid(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), reinterpret_cast<VOID**>(&fs));
  if (EFI_ERROR(status)) return Fail("the volume's file system protocol", status);
  EFI_FILE_PROTOCOL* root = nullptr;
  status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) return Fail("OpenVolume", status);
  if (!compare) {
    UINTN size = sizeof(g_info) - sizeof(CHAR16);
    BootServices->SetMem(g_info, sizeof(g_info), 0);
    status = root->GetInfo(root, Guid(EFI_FILE_SYSTEM_INFO_ID), &size, g_info);
    if (EFI_ERROR(status)) {
      Fail("GetInfo of the volume", status);
    } else {
      const auto* info = reinterpret_cast<const EFI_FILE_SYSTEM_INFO*>(g_info);
      Print("fscheck: volume \"%s\"%a, %ld bytes\n", info->VolumeLabel, info->ReadOnly ? " (read-only)" : "",
            info->VolumeSize);
    }
    Print("fscheck:   root directory:\n");
    ListDirectory(root);
  }
  for (UINTN f = 0; f < g_path_count; f++) {
    UINTN size = 0;
    status = ReadWholeFile(root, g_paths[f], compare ? g_again : g_first[f], &size);
    if (EFI_ERROR(status)) {
      Print("fscheck: FAIL reading %s: %r\n", g_paths[f], status);
      g_failures++;
      continue;
    }
    if (compare) {
      if (size != g_first_size[f] || CompareBytes(g_again, g_first[f], size) != 0) {
        Print("fscheck: FAIL %s reads differently after the driver was connected again\n", g_paths[f]);
        g_failures++;
      } else if (say) {
        Print("fscheck:   %s: the same %ld bytes again\n", g_paths[f], UINT64(size));
      }
    } else {
      g_first_size[f] = size;
      Print("fscheck:   file %s: %ld bytes\n", g_paths[f], UINT64(size));
      PrintHex(g_first[f], size);
    }
  }
  root->Close(root);
}

// --- Memory map snapshots --------------------------------------------------------------

struct Range {
  UINT64 Start;
  UINT64 End;  // exclusive
  UINT32 Type;
};
struct Snapshot {
  UINTN Count;
  Range Ranges[kMaximumRanges];
};
constinit UINT8 g_map[kMapBytes] = {};
constinit Snapshot g_connected_once = {};
constinit Snapshot g_disconnected = {};
constinit Snapshot g_unloaded = {};

EFI_STATUS Take(Snapshot* snapshot) {
  UINTN size = sizeof(g_map), key = 0, descriptor_size = 0;
  UINT32 version = 0;
  const EFI_STATUS status = BootServices->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(g_map), &key,
                                                       &descriptor_size, &version);
  if (EFI_ERROR(status)) return status;
  if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_BAD_BUFFER_SIZE;
  snapshot->Count = 0;
  for (UINTN at = 0; at + descriptor_size <= size && snapshot->Count < kMaximumRanges; at += descriptor_size) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(g_map + at);
    snapshot->Ranges[snapshot->Count++] = {d->PhysicalStart, d->PhysicalStart + d->NumberOfPages * 4096, d->Type};
  }
  return EFI_SUCCESS;
}

// The type of the page at `address`, or ~0 when the map does not hold it.
UINT32 TypeAt(const Snapshot& s, UINT64 address) {
  for (UINTN i = 0; i < s.Count; i++) {
    if (address >= s.Ranges[i].Start && address < s.Ranges[i].End) return s.Ranges[i].Type;
  }
  return ~UINT32(0);
}

// The pages of `after` that are taken and were not taken with the same type
// in `before`.
UINT64 PagesTaken(const Snapshot& before, const Snapshot& after) {
  UINT64 taken = 0;
  for (UINTN i = 0; i < after.Count; i++) {
    if (after.Ranges[i].Type == EfiConventionalMemory) continue;
    for (UINT64 page = after.Ranges[i].Start; page < after.Ranges[i].End; page += 4096) {
      if (after.Ranges[i].Type != TypeAt(before, page)) taken++;
    }
  }
  return taken;
}

// Every page of `after` must have the type it had in `before` or be free;
// pages of [free_start, free_end) must be free. Reports each range that
// breaks this.
VOID CompareMaps(const CHAR8* when, const Snapshot& before, const Snapshot& after, UINT64 free_start,
                 UINT64 free_end) {
  for (UINTN i = 0; i < after.Count; i++) {
    for (UINT64 page = after.Ranges[i].Start; page < after.Ranges[i].End; page += 4096) {
      const UINT32 now = after.Ranges[i].Type;
      const bool must_be_free = page >= free_start && page < free_end;
      const bool free_now = now == EfiConventionalMemory;
      if ((must_be_free && !free_now) || (!free_now && now != TypeAt(before, page))) {
        Print("fscheck: FAIL %a: the page at %lx is of type %d, was %d\n", when, page, now, TypeAt(before, page));
        g_failures++;
        return;
      }
    }
  }
}

// --- The driver behind a volume -----------------------------------------------------------

// The agent that holds `protocol` of the controller by driver: the
// file-system driver's binding handle for the disk protocol, the disk I/O
// driver's for the block protocol.
EFI_HANDLE DriverOf(EFI_HANDLE controller, const EFI_GUID& protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(BootServices->OpenProtocolInformation(controller, Guid(protocol), &entries, &count))) {
    return nullptr;
  }
  EFI_HANDLE agent = nullptr;
  for (UINTN i = 0; i < count; i++) {
    if ((entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) agent = entries[i].AgentHandle;
  }
  BootServices->FreePool(entries);
  return agent;
}

bool StillThere(EFI_HANDLE handle) {
  VOID* fs = nullptr;
  return !EFI_ERROR(BootServices->HandleProtocol(handle, Guid(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), &fs));
}

inline constexpr UINT32 kDriverModelOpens =
    EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

// Scans every handle for what is the driver's: after an unload
// (`unloaded`), the handle of its image or binding, a protocol interface
// inside its image and any open by it; after a disconnect, its opens of the
// driver model. Reports each, and returns how many there were.
UINTN ScanForDriver(EFI_HANDLE image, EFI_HANDLE agent, UINT64 base, UINT64 end, bool unloaded, UINTN* scanned) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  *scanned = 0;
  EFI_STATUS status = BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    Fail("LocateHandleBuffer", status);
    return 1;
  }
  UINTN found = 0;
  for (UINTN h = 0; h < count; h++) {
    if (unloaded && (handles[h] == image || handles[h] == agent)) {
      Print("fscheck: FAIL the driver's handle %lx is still there\n", Address(handles[h]));
      found++;
    }
    EFI_GUID** protocols = nullptr;
    UINTN protocol_count = 0;
    if (EFI_ERROR(BootServices->ProtocolsPerHandle(handles[h], &protocols, &protocol_count))) continue;
    for (UINTN p = 0; p < protocol_count; p++) {
      VOID* interface = nullptr;
      if (unloaded && !EFI_ERROR(BootServices->HandleProtocol(handles[h], protocols[p], &interface)) &&
          Address(interface) >= base && Address(interface) < end) {
        Print("fscheck: FAIL protocol %g on handle %lx lies in the unloaded image\n", protocols[p],
              Address(handles[h]));
        found++;
      }
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
      UINTN entry_count = 0;
      if (EFI_ERROR(BootServices->OpenProtocolInformation(handles[h], protocols[p], &entries, &entry_count))) continue;
      for (UINTN e = 0; e < entry_count; e++) {
        if (entries[e].AgentHandle != image && entries[e].AgentHandle != agent) continue;
        // A driver need not close what it opened only to get at an interface
        // (GET_PROTOCOL, BY_HANDLE_PROTOCOL, TEST_PROTOCOL) while it stays
        // loaded; the opens of the driver model it must.
        if (!unloaded && (entries[e].Attributes & kDriverModelOpens) == 0) continue;
        Print("fscheck: FAIL protocol %g on handle %lx is still open by the driver (attributes %x)\n", protocols[p],
              Address(handles[h]), entries[e].Attributes);
        found++;
      }
      BootServices->FreePool(entries);
    }
    BootServices->FreePool(protocols);
  }
  BootServices->FreePool(handles);
  g_failures += found;
  *scanned = count;
  return found;
}

// Connects the controllers again and reads their volumes a second time
// (printing what it found only when `say`).
VOID ConnectAndRead(EFI_HANDLE* controllers, UINTN controller_count, bool say) {
  for (UINTN c = 0; c < controller_count; c++) {
    const EFI_STATUS status = BootServices->ConnectController(controllers[c], nullptr, nullptr, TRUE);
    if (EFI_ERROR(status)) Fail("ConnectController", status);
    if (!StillThere(controllers[c])) {
      Fail("the volume after ConnectController", EFI_NOT_FOUND);
      continue;
    }
    ReadVolume(controllers[c], true, say);
  }
}

VOID TakeDriverAway(EFI_HANDLE agent, EFI_HANDLE* controllers, UINTN controller_count) {
  EFI_DRIVER_BINDING_PROTOCOL* binding = nullptr;
  EFI_STATUS status = BootServices->HandleProtocol(agent, Guid(EFI_DRIVER_BINDING_PROTOCOL_GUID),
                                                   reinterpret_cast<VOID**>(&binding));
  if (EFI_ERROR(status)) return Fail("the volume driver's binding", status);
  const EFI_HANDLE image = binding->ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  status = BootServices->HandleProtocol(image, Guid(EFI_LOADED_IMAGE_PROTOCOL_GUID), reinterpret_cast<VOID**>(&loaded));
  if (EFI_ERROR(status)) return Fail("the volume driver's loaded image", status);
  const UINT64 base = Address(loaded->ImageBase);
  const UINT64 end = base + loaded->ImageSize;
  EFI_COMPONENT_NAME2_PROTOCOL* names = nullptr;
  CHAR16* name = nullptr;
  if (!EFI_ERROR(BootServices->HandleProtocol(agent, Guid(EFI_COMPONENT_NAME2_PROTOCOL_GUID),
                                              reinterpret_cast<VOID**>(&names)))) {
    names->GetDriverName(names, const_cast<CHAR8*>("en"), &name);
  } else if (!EFI_ERROR(BootServices->HandleProtocol(agent, Guid(EFI_COMPONENT_NAME_PROTOCOL_GUID),
                                                     reinterpret_cast<VOID**>(&names)))) {
    names->GetDriverName(names, const_cast<CHAR8*>("eng"), &name);
  }
  Print("fscheck: driver \"%s\", image at %lx, %ld bytes\n", name != nullptr ? name : u"(no name)", base,
        loaded->ImageSize);

  for (UINTN c = 0; c < controller_count; c++) {
    status = BootServices->DisconnectController(controllers[c], agent, nullptr);
    if (EFI_ERROR(status)) Fail("DisconnectController", status);
    if (StillThere(controllers[c])) Fail("the volume after DisconnectController", EFI_ALREADY_STARTED);
  }
  UINTN scanned = 0;
  if (ScanForDriver(image, agent, base, end, false, &scanned) == 0) {
    Print("fscheck:   disconnected: the volume is gone, and no driver-model open by the driver is left on %ld handles\n",
          UINT64(scanned));
  }
  // One more connection lets the pool settle to what connections take;
  // after it, further connections may not take more.
  for (UINTN cycle = 0; cycle <= kLeakCycles; cycle++) {
    if (cycle == 1) {
      status = Take(&g_connected_once);
      if (EFI_ERROR(status)) return Fail("GetMemoryMap", status);
    }
    ConnectAndRead(controllers, controller_count, cycle == 0);
    for (UINTN c = 0; c < controller_count; c++) {
      status = BootServices->DisconnectController(controllers[c], agent, nullptr);
      if (EFI_ERROR(status)) Fail("DisconnectController after a connection", status);
    }
  }
  status = Take(&g_disconnected);
  if (EFI_ERROR(status)) return Fail("GetMemoryMap", status);
  // Reported, not judged here: a driver's own leak is the driver's, and the
  // test knows which drivers have one.
  Print("fscheck:   connected and disconnected %d more times: the memory map took %ld more pages\n",
        INT32(kLeakCycles + 1), PagesTaken(g_connected_once, g_disconnected));

  if (loaded->Unload == nullptr) {
    // A driver without an Unload function cannot be unloaded once started:
    // the refusal must leave it whole.
    status = BootServices->UnloadImage(image);
    if (status != EFI_UNSUPPORTED) return Fail("UnloadImage of a driver without an Unload function", status);
    Print("fscheck:   the driver has no Unload function: UnloadImage refuses it (%r)\n", status);
    ConnectAndRead(controllers, controller_count, true);
    Print("fscheck:   and it serves its volume as before\n");
    return;
  }
  status = BootServices->UnloadImage(image);
  if (EFI_ERROR(status)) return Fail("UnloadImage of the driver", status);
  status = Take(&g_unloaded);
  if (EFI_ERROR(status)) return Fail("GetMemoryMap", status);
  CompareMaps("after the unload", g_disconnected, g_unloaded, base & ~UINT64(4095), (end + 4095) & ~UINT64(4095));
  Print("fscheck:   unloaded: its pages are free and nothing else was taken\n");
  if (ScanForDriver(image, agent, base, end, true, &scanned) == 0) {
    Print("fscheck:   no handle, interface or open of the driver is left on %ld handles\n", UINT64(scanned));
  }
}

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(Image, Guid(EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                             reinterpret_cast<VOID**>(&self)))) {
    return EFI_LOAD_ERROR;
  }
  ParsePaths(self);
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  EFI_STATUS status = BootServices->LocateHandleBuffer(ByProtocol, Guid(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), nullptr,
                                                       &count, &handles);
  if (EFI_ERROR(status) || count == 0) {
    Print("fscheck: FAIL no volume has a file system: %r\n", status);
    return EFI_NOT_FOUND;
  }
  if (count > kMaximumVolumes) count = kMaximumVolumes;
  EFI_HANDLE volumes[kMaximumVolumes];
  // The drivers of each volume, top first: the file system's, the disk I/O one under it.
  constexpr UINTN kLayers = 2;
  EFI_HANDLE agents[kLayers][kMaximumVolumes];
  for (UINTN v = 0; v < count; v++) {
    volumes[v] = handles[v];
    agents[0][v] = DriverOf(handles[v], EFI_DISK_IO_PROTOCOL_GUID);
    agents[1][v] = DriverOf(handles[v], EFI_BLOCK_IO_PROTOCOL_GUID);
  }
  BootServices->FreePool(handles);
  Print("fscheck: %ld volumes\n", UINT64(count));
  for (UINTN v = 0; v < count; v++) ReadVolume(volumes[v], false, true);

  // Each driver once, with all the volumes it serves.
  for (UINTN layer = 0; layer < kLayers; layer++) {
    for (UINTN v = 0; v < count; v++) {
      if (agents[layer][v] == nullptr) {
        Fail(layer == 0 ? "no driver holds the volume's disk protocol" : "no driver holds the volume's block protocol",
             EFI_NOT_FOUND);
        continue;
      }
      EFI_HANDLE controllers[kMaximumVolumes];
      UINTN controller_count = 0;
      bool seen = false;
      for (UINTN w = 0; w < count; w++) {
        if (agents[layer][w] != agents[layer][v]) continue;
        if (w < v) seen = true;
        controllers[controller_count++] = volumes[w];
      }
      if (!seen) TakeDriverAway(agents[layer][v], controllers, controller_count);
    }
  }

  if (g_failures != 0) {
    Print("fscheck: %d checks failed\n", INT32(g_failures));
    // Exit data is pool memory that the caller of StartImage frees.
    constexpr UINTN kReasonCharacters = 64;
    auto* reason = static_cast<CHAR16*>(AllocateZeroPool(EfiBootServicesData, kReasonCharacters * sizeof(CHAR16)));
    if (reason == nullptr) return EFI_ABORTED;
    FormatUcs2(reason, kReasonCharacters, "%d checks failed", INT32(g_failures));
    return BootServices->Exit(Image, EFI_ABORTED, kReasonCharacters * sizeof(CHAR16), reason);
  }
  Print("fscheck: all checks passed\n");
  return EFI_SUCCESS;
}
