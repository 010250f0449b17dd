// dxehost: runs the DXE core on a workstation. It lays out a machine in the
// host arena, describes it in a hand-off list, enters the core and reports
// why the core stopped.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "arch/host/host_cpu.h"
#include "core/hob.h"
#include "core/service_tables.h"
#include "diag/status_code.h"
#include "host/gcd_dump.h"
#include "host/handle_dump.h"
#include "host/hob_dump.h"
#include "host/host_exceptions.h"
#include "host/machine.h"

namespace {

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: dxehost [options]\n"
               "\n"
               "Builds a hand-off list for an emulated machine, enters the DXE core and\n"
               "prints its serial output and why it stopped.\n"
               "\n"
               "options:\n"
               "  --arena-size MIB   size of the machine's memory in MiB (default 64)\n"
               "  --print-hobs       print the hand-off list before entering the core\n"
               "  --status-codes     print each status code as the core reports it\n"
               "  --handles          print the handle database when the core stops\n"
               "  --gcd              print the GCD maps and the memory map when the core stops\n"
               "  --help             show this text\n");
}

std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

const char* CodeType(EFI_STATUS_CODE_TYPE type) {
  switch (type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE: return "progress";
    case EFI_ERROR_CODE: return "error";
    case EFI_DEBUG_CODE: return "debug";
    default: return "?";
  }
}

void PrintStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_GUID* caller,
                     const EFI_STATUS_CODE_DATA* data) {
  std::printf("status code: %-8s type 0x%08X value 0x%08X caller %s", CodeType(type), type, value,
              caller ? GuidText(*caller).c_str() : "none");
  if (data != nullptr && data->Size == 8) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(data) + data->HeaderSize, sizeof(v));
    std::printf(" data 0x%" PRIx64, v);
  }
  std::printf("\n");
  std::fflush(stdout);
}

const char* TableName(const EFI_GUID& g) {
  struct Known {
    EFI_GUID Guid;
    const char* Name;
  };
  static const Known known[] = {
      {DXE_SERVICES_TABLE_GUID, "DXE services table"},
      {HOB_LIST_GUID, "hand-off list"},
      {EFI_MEMORY_TYPE_INFORMATION_GUID, "memory type information"},
      {EFI_VECTOR_HANDOFF_TABLE_GUID, "vector hand-off table"},
      {MakeGuid("49152E77-1ADA-4764-B7A2-7AFEFED95E8B"), "debug image information"},
      {MakeGuid("EE4E5898-3914-4259-9D6E-DC7BD79403CF"), "LZMA section decoder"},
      {MakeGuid("DCFA911D-26EB-469F-A220-38B7DC461220"), "memory attributes table"},
  };
  for (const Known& k : known)
    if (CompareGuid(&k.Guid, &g)) return k.Name;
  return "";
}

void PrintConfigurationTables() {
  if (SystemTable == nullptr) {
    std::printf("configuration tables: none (no system table was built)\n");
    return;
  }
  std::printf("configuration tables (%" PRIu64 "):\n", static_cast<uint64_t>(SystemTable->NumberOfTableEntries));
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& e = SystemTable->ConfigurationTable[i];
    std::printf("  %s  %p  %s\n", GuidText(e.VendorGuid).c_str(), e.VendorTable, TableName(e.VendorGuid));
  }
}

bool ParseSize(const char* text, uint64_t* mib) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v < 4 || v > 1024) return false;
  *mib = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  host::MachineOptions options;
  bool print_hobs = false;
  bool print_handles = false;
  bool print_gcd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--print-hobs") {
      print_hobs = true;
    } else if (arg == "--status-codes") {
      StatusCodeWatcher = &PrintStatusCode;
    } else if (arg == "--handles") {
      print_handles = true;
    } else if (arg == "--gcd") {
      print_gcd = true;
    } else if (arg == "--arena-size" && i + 1 < argc) {
      uint64_t mib = 0;
      if (!ParseSize(argv[++i], &mib)) {
        std::fprintf(stderr, "dxehost: --arena-size takes a whole number of MiB from 4 to 1024\n");
        return 2;
      }
      options.arena_size = mib << 20;
    } else {
      std::fprintf(stderr, "dxehost: unknown option '%s'\n\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }

  host::Machine machine(options);
  // Faults of code inside the arena are reported the way the board reports them.
  host::EnableHostExceptions();
  void* list = machine.Finish();
  std::printf("dxehost: machine of %" PRIu64 " MiB at 0x%" PRIx64 ", hand-off list at %p\n",
              options.arena_size >> 20, machine.Base(), list);
  if (print_hobs) {
    std::printf("hand-off list:\n");
    host::PrintHobList(stdout, list);
  }
  std::fflush(stdout);

  host::ConnectSerialToFd(1);
  const std::string reason = host::EnterCore(list);
  std::fflush(stdout);
  PrintConfigurationTables();
  if (print_handles) {
    std::printf("handle database:\n");
    host::PrintHandleDatabase(stdout);
  }
  if (print_gcd) host::PrintSpaceMaps(stdout);
  std::printf("dxehost: the core stopped: %s\n", reason.c_str());
  return 0;
}
