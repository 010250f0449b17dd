/*
 * Keeps a log of what the dispatcher does with its driver records and turns it into readable
 * lines. WatchDispatch clears the log and installs OnDispatchNote; a Found note creates a driver's
 * entry, and later notes look it up by record pointer and fill it in. PrintDispatchOrder then
 * joins that log with the live DriverList to explain what ran and what still waits. WatchDispatch
 * has to come before the dispatcher runs, because notes for a record whose Found note was missed
 * are dropped.
 */
#include "host/dispatch_dump.h"

#include <cinttypes>
#include <cstring>
#include <map>
#include <vector>

#include "common/arch_slots.h"
#include "common/table_pointers.h"
#include "diag/print.h"
#include "dispatcher/dispatcher.h"
#include "efi/protocol/loaded_image.h"
#include "handle/handle.h"
#include "host/guid_names.h"
#include "image/device_path.h"
#include "memory/memory.h"
#include "tools/fvtool/fvtool.h"

namespace host {
namespace {

// What the runner learnt of one driver record while the dispatcher ran.
struct SeenDriver {
  // Borrowed from the dispatcher and read again when names and reports are made, so the record
  // must outlive the log.
  const DriverRecord* Record = nullptr;
  std::string Name;
  std::vector<uint8_t> Depex;  // the expression as read, before any rewriting
  bool HadDepex = false;
  bool Deferred = false;     // its expression could not be read yet when it was found
  std::string WaitedFor;     // what did not hold when it was found ("" when nothing)
  std::string Queued;        // why it was queued, last time
  // Also set for a volume image once it has been processed, whatever the outcome; StartStatus has
  // a meaning from then on.
  bool Started = false;
  EFI_STATUS StartStatus = EFI_SUCCESS;
  bool LoadFailed = false;
  EFI_STATUS LoadStatus = EFI_SUCCESS;
};

struct DispatchLog {
  std::FILE* Out = nullptr;
  std::vector<SeenDriver> Drivers;  // in the order they were found
  // Holds positions and not pointers, since Drivers moves its elements as it grows.
  std::map<const DriverRecord*, size_t> Index;
  std::vector<size_t> StartOrder;   // indices, in the order they started or were processed
  std::vector<std::string> Volumes; // volume images published at their volume's arrival
  // The images being started by the dispatcher, from the start to the
  // return: the progress code after the start still names a failed one,
  // whose handle is gone by then.
  std::map<EFI_HANDLE, std::string> Starting;
};

DispatchLog& Log() {
  static DispatchLog log;
  return log;
}

std::string StatusText(EFI_STATUS status) {
  char text[64];
  FormatTextVariadic(text, sizeof(text), 0, "%r", status);
  return text;
}

// The name a reader knows a GUID by: a protocol's name, a driver's name, or the GUID.
std::string NameOf(const EFI_GUID& guid) {
  if (const char* name = GuidName(guid)) return name;
  for (const SeenDriver& d : Log().Drivers) {
    // A driver without a user-interface name is passed over, so that its GUID is returned and not
    // an empty string.
    if (CompareGuid(&d.Record->FileName, &guid) && !d.Name.empty()) return d.Name;
  }
  return GuidText(guid);
}

std::string DriverLabel(const SeenDriver& d) {
  const std::string guid = GuidText(d.Record->FileName);
  return d.Name.empty() ? guid : d.Name + " (" + guid + ")";
}

bool Installed(const EFI_GUID& guid) {
  VOID* interface = nullptr;
  // Any handle that carries the protocol counts; the interface found is not used.
  return LocateProtocol(const_cast<EFI_GUID*>(&guid), nullptr, &interface) == EFI_SUCCESS;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string MissingArchProtocols() {
  std::vector<std::string> missing;
  // The table ends with a row whose ProtocolGuid is null.
  for (const ArchProtocolSlot* row = RequiredArchProtocols; row->ProtocolGuid != nullptr; ++row) {
    if (!row->Present) missing.push_back(NameOf(*row->ProtocolGuid));
  }
  return Join(missing);
}

// The protocols the expression pushes that are not installed now. A PUSH
// rewritten as satisfied is found by definition.
std::string MissingProtocols(const uint8_t* depex, size_t size) {
  std::vector<std::string> missing;
  for (size_t i = 0; i < size;) {
    const uint8_t op = depex[i];
    const bool has_guid = op == EFI_DEP_PUSH || op == EFI_DEP_BEFORE || op == EFI_DEP_AFTER || op == kDepexSatisfiedPush;
    // An operand cut off by the end of the expression stops the walk before the copy below could
    // read past it.
    if (has_guid && size - i < kDepexGuidOpcodeSize) break;
    // Operators are not evaluated, so for A OR B with neither installed both are listed.
    if (op == EFI_DEP_PUSH) {
      EFI_GUID guid;
      std::memcpy(&guid, depex + i + 1, sizeof(guid));
      if (!Installed(guid)) missing.push_back(NameOf(guid));
    }
    if (op == EFI_DEP_END) break;
    // An opcode with an operand is one byte plus a 16-byte GUID. PUSH, PUSH, AND, END therefore
    // sit at offsets 0, 17, 34 and 35; stepping by one byte would take GUID bytes for opcodes.
    i += has_guid ? kDepexGuidOpcodeSize : 1;
  }
  return Join(missing);
}

// The readable expression with the GUIDs it names replaced by their names.
std::string DescribeWithNames(const std::vector<uint8_t>& depex) {
  bool well_formed = false;
  std::string text = fvtool::DescribeDepex(depex.data(), depex.size(), &well_formed);
  for (size_t i = 0; i + 1 < depex.size();) {
    const uint8_t op = depex[i];
    if ((op == EFI_DEP_PUSH || op == EFI_DEP_BEFORE || op == EFI_DEP_AFTER) && depex.size() - i >= 17) {
      EFI_GUID guid;
      std::memcpy(&guid, depex.data() + i + 1, sizeof(guid));
      const std::string from = GuidText(guid);
      const std::string to = NameOf(guid);
      // The search resumes behind the inserted text. When NameOf knows no name it returns the GUID
      // itself, and searching again from the same place would never end.
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
      i += 17;
      continue;
    }
    if (op == EFI_DEP_END) break;
    ++i;
  }
  return text;
}

// What kept a driver from running when it was found, or "".
std::string WaitReason(const DriverRecord* d, const std::vector<uint8_t>& depex) {
  // The order of these tests matters: a deferred expression is reported first, because further
  // down a null DepexCopy is taken to mean that the driver has no expression.
  if (d->DepexDeferred) return "its expression, inside a section whose decoder had not arrived";
  if (d->Unrequested) return "Schedule (its expression begins with SOR)";
  if (d->Before) return "the driver it runs before, " + NameOf(d->OrderTargetGuid) + ", to be queued";
  if (d->After) return "the driver it runs after, " + NameOf(d->OrderTargetGuid) + ", to be queued";
  if (d->DepexCopy == nullptr) {
    const std::string missing = MissingArchProtocols();
    return missing.empty() ? "" : "every architectural protocol (it has no expression): " + missing;
  }
  return MissingProtocols(depex.data(), depex.size());
}

// Returns null for a record without an entry. The pointer holds until the next Found note, which
// may move the vector's storage.
SeenDriver* Find(const DriverRecord* record) {
  auto it = Log().Index.find(record);
  return it == Log().Index.end() ? nullptr : &Log().Drivers[it->second];
}

// The format may use one or two %s; with one, the second string is ignored. Flushing puts a start
// line out before the driver runs, so it is seen even if the driver never returns.
void Line(const char* format, const std::string& a, const std::string& b = "") {
  if (Log().Out == nullptr) return;
  std::fprintf(Log().Out, format, a.c_str(), b.c_str());
  std::fflush(Log().Out);
}

// The dispatcher's callback. Found is handled first because it creates the entry the other driver
// notes need.
VOID OnDispatchNote(DispatchNote note, const DriverRecord* record, const EFI_GUID* file, EFI_STATUS status) {
  DispatchLog& log = Log();
  if (note == DispatchNote::Found) {
    SeenDriver d;
    d.Record = record;
    d.Name = FileUiName(record->VolumeHandle, record->FileName);
    d.HadDepex = record->DepexCopy != nullptr;
    d.Deferred = record->DepexDeferred != 0;
    if (record->DepexCopy != nullptr) d.Depex.assign(record->DepexCopy, record->DepexCopy + record->DepexLength);
    // Worked out now, while the protocols are as the driver met them; the same question asked at
    // report time could get another answer.
    d.WaitedFor = WaitReason(record, d.Depex);
    // The size before the push is the index the new entry will have.
    log.Index[record] = log.Drivers.size();
    log.Drivers.push_back(std::move(d));
    return;
  }
  // These two notes concern no single driver. They leave before the null test below, which takes a
  // null record for a volume image and reads its file GUID.
  if (note == DispatchNote::DispatchEnded || note == DispatchNote::WalkEnded) return;
  if (record == nullptr) {
    // A volume image without an expression, published as its volume arrived.
    const std::string line = GuidText(*file) + ": " + (status == EFI_SUCCESS ? "published" : "not published, " +
                                                                                  StatusText(status));
    log.Volumes.push_back(line);
    Line("dispatch: volume image %s%s\n", line);
    return;
  }
  SeenDriver* d = Find(record);
  if (d == nullptr) return;
  switch (note) {
    case DispatchNote::QueuedApriori:
      d->Queued = "named by its volume's a priori file";
      break;
    case DispatchNote::QueuedByDepex:
      d->Queued = d->HadDepex ? "its expression held" : "every architectural protocol had arrived";
      break;
    case DispatchNote::QueuedBefore:
      d->Queued = "placed before " + NameOf(record->OrderTargetGuid);
      break;
    case DispatchNote::QueuedAfter:
      d->Queued = "placed after " + NameOf(record->OrderTargetGuid);
      break;
    case DispatchNote::QueuedByTrust:
      d->Queued = "released by Trust";
      break;
    case DispatchNote::LoadFailed:
      // Started stays false, so the driver appears in the final "not started" list, where
      // WaitingNow gives this status.
      d->LoadFailed = true;
      d->LoadStatus = status;
      Line("dispatch: %s not loaded: %s\n", DriverLabel(*d), StatusText(status));
      break;
    case DispatchNote::Starting:
      // Lets ImageName answer for this handle without asking the handle database while the image
      // runs.
      log.Starting[record->ImageHandle] = d->Name;
      Line("dispatch: starting %s%s\n", DriverLabel(*d));
      break;
    case DispatchNote::Started:
      log.Starting.erase(record->ImageHandle);
      d->Started = true;
      d->StartStatus = status;
      // The entry's distance from the start of the vector is its index: the fourth entry gives 3.
      log.StartOrder.push_back(size_t(d - log.Drivers.data()));
      Line("dispatch: %s returned %s\n", d->Name.empty() ? GuidText(record->FileName) : d->Name,
           StatusText(status));
      break;
    case DispatchNote::VolumeProcessed:
      // A volume image has no return of its own to wait for; marking it here keeps it out of the
      // "not started" list.
      d->Started = true;
      d->StartStatus = status;
      log.StartOrder.push_back(size_t(d - log.Drivers.data()));
      Line("dispatch: volume image %s %s\n", DriverLabel(*d),
           status == EFI_SUCCESS ? "published" : "not published: " + StatusText(status));
      break;
    default:
      break;
  }
}

// What the driver waits for now, from its record's state.
std::string WaitingNow(const DriverRecord* r, const SeenDriver* d) {
  // States further along are tested first, so a record that is already queued is not described by
  // a condition it once waited for.
  if (r->Scheduled) return "queued, not started yet";
  if (r->Untrusted) return "refused by the security protocol; waits for Trust";
  if (r->Initialized) {
    // Initialized without a Started note: if loading failed, the logged status tells why.
    return d != nullptr && d->LoadFailed ? "never started: LoadImage returned " + StatusText(d->LoadStatus)
                                         : "never started";
  }
  if (r->DepexDeferred) return "its expression lies in a GUID-defined section whose decoder has not arrived";
  if (r->Unrequested) return "waits for Schedule (SOR)";
  if (r->Before || r->After) {
    return std::string("waits for ") + NameOf(r->OrderTargetGuid) + " to be queued (" +
           (r->Before ? "BEFORE" : "AFTER") + ")";
  }
  if (r->DepexCopy == nullptr) return "no expression: waits for every architectural protocol; missing " +
                                      MissingArchProtocols();
  // Reads the record's current expression, not the logged copy, so pushes already rewritten as
  // satisfied are not looked up again.
  const std::string missing = MissingProtocols(r->DepexCopy, r->DepexLength);
  // The list can be empty although the expression is false: PUSH X, NOT fails precisely when X is
  // installed.
  return "its expression does not hold" + (missing.empty() ? std::string() : "; missing " + missing);
}

}  // namespace

void WatchDispatch(std::FILE* out) {
  // A second call forgets what the first one gathered. The log is ready before the watcher is set,
  // so the first note finds the right output.
  Log() = DispatchLog{};
  Log().Out = out;
  DispatchWatcher = &OnDispatchNote;
}

void PrintDispatchOrder(std::FILE* out) {
  const DispatchLog& log = Log();
  std::fprintf(out, "dispatch order (%zu of %zu drivers found):\n", log.StartOrder.size(), log.Drivers.size());
  size_t n = 0;
  for (size_t i : log.StartOrder) {
    const SeenDriver& d = log.Drivers[i];
    std::fprintf(out, "  %3zu  %s\n", ++n, DriverLabel(d).c_str());
    if (d.HadDepex) std::fprintf(out, "       expression: %s\n", DescribeWithNames(d.Depex).c_str());
    std::fprintf(out, "       queued: %s\n", d.Queued.empty() ? "(not recorded)" : d.Queued.c_str());
    if (!d.WaitedFor.empty()) std::fprintf(out, "       waited for: %s\n", d.WaitedFor.c_str());
    std::fprintf(out, "       %s %s\n", d.Record->IsVolumeImage ? "published:" : "returned:",
                 StatusText(d.StartStatus).c_str());
  }
  for (const std::string& v : log.Volumes) std::fprintf(out, "  volume image %s\n", v.c_str());
  // The records themselves say what the drivers that never started wait for.
  std::vector<const DriverRecord*> waiting;
  // Walks the dispatcher's own list, so a record the log has no entry for is still shown, by its
  // GUID.
  for (const DriverRecord* r : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    const SeenDriver* d = Find(r);
    if (d == nullptr || !d->Started) waiting.push_back(r);
  }
  std::fprintf(out, "not started (%zu):\n", waiting.size());
  for (const DriverRecord* r : waiting) {
    const SeenDriver* d = Find(r);
    const std::string label = d != nullptr ? DriverLabel(*d) : GuidText(r->FileName);
    std::fprintf(out, "       %s\n", label.c_str());
    if (d != nullptr && d->HadDepex) std::fprintf(out, "       expression: %s\n", DescribeWithNames(d->Depex).c_str());
    std::fprintf(out, "       %s\n", WaitingNow(r, d).c_str());
  }
}

std::string FileUiName(EFI_HANDLE volume_handle, const EFI_GUID& file) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
  if (HandleProtocol(volume_handle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                     reinterpret_cast<VOID**>(&fv)) != EFI_SUCCESS ||
      fv == nullptr) {
    return "";
  }
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  // The null buffer asks ReadSection to allocate one from pool, which is why it is freed below.
  if (fv->ReadSection(fv, &file, EFI_SECTION_USER_INTERFACE, 0, &buffer, &size, &authentication) != EFI_SUCCESS) {
    return "";
  }
  std::string name;
  const auto* text = static_cast<const uint8_t*>(buffer);
  for (UINTN i = 0; i + 1 < size; i += 2) {
    // Characters are 16-bit, low byte first: 0x41 0x00 gives 0x0041, 'A'. Joining bytes needs no
    // alignment of the section data.
    const uint16_t c = uint16_t(text[i] | text[i + 1] << 8);
    if (c == 0) break;
    // Anything outside printable ASCII becomes '?', so 0x00E9 cannot upset a terminal.
    name += c >= 0x20 && c < 0x7F ? char(c) : '?';
  }
  (void)FreePool(buffer);
  return name;
}

std::string ImageName(EFI_HANDLE handle) {
  DispatchLog& log = Log();
  // Images being started are looked up first, as their handles may no longer be valid for
  // HandleProtocol.
  auto it = log.Starting.find(handle);
  if (it != log.Starting.end()) return it->second;
  // After ExitBootServices nothing of the database is asked.
  if (BootServices == nullptr) return "";
  EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  if (HandleProtocol(handle, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                     reinterpret_cast<VOID**>(&image)) != EFI_SUCCESS ||
      image == nullptr || image->FilePath == nullptr || MeasureDevicePath(image->FilePath) == 0) {
    // A measured size of 0 counts as an unusable path; the walk below relies on node lengths to
    // reach the end node.
    return "";
  }
  // The firmware-file node of the image's path names its file in the volume
  // of its device.
  for (const EFI_DEVICE_PATH_PROTOCOL* node = image->FilePath; !IsDevicePathEnd(node);
       node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(node) +
                                                                 DevicePathNodeLength(node))) {
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_PIWG_FW_FILE_DP &&
        DevicePathNodeLength(node) >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
      EFI_GUID file;
      // Copied out because nodes follow one another without padding, so the GUID may be unaligned.
      std::memcpy(&file, &reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(node)->FvFileName, sizeof(file));
      return FileUiName(image->DeviceHandle, file);
    }
    // A file-path node names an image loaded from a file (dxehost --driver, --app).
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      std::string name;
      const auto* text = reinterpret_cast<const uint8_t*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
      // The text is the node without its 4-byte header: a node of 16 bytes holds 12, enough for
      // "a.efi" and its terminator.
      for (UINTN i = 0; i + 1 < DevicePathNodeLength(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL); i += 2) {
        const uint16_t c = uint16_t(text[i] | text[i + 1] << 8);
        if (c == 0) break;
        name += c >= 0x20 && c < 0x7F ? char(c) : '?';
      }
      return name;
    }
  }
  return "";
}

}  // namespace host
