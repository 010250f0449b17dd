// dxehost: runs the DXE core on a workstation. It lays out a machine in the
// host arena, describes it in a hand-off list, enters the core and reports
// why the core stopped, with an exit status that says how (docs/dxehost.md).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "arch/host/host_cpu.h"
#include "common/arch_slots.h"
#include "common/hand_off_list.h"
#include "common/table_pointers.h"
#include "core/service_tables.h"
#include "diag/status_code.h"
#include "diag/stop.h"
#include "host/attributes_dump.h"
#include "host/gcd_dump.h"
#include "host/guid_names.h"
#include "host/dispatch_dump.h"
#include "host/handle_dump.h"
#include "host/host_services.h"
#include "host/hob_dump.h"
#include "host/host_exceptions.h"
#include "host/image_runner.h"
#include "host/machine.h"
#include "host/service_trace.h"
#include "host/status_code_names.h"
#include "host/volume_dump.h"

namespace {

// Exit statuses; --help and docs/dxehost.md list them.
enum ExitStatus : int {
  kExitBootDeviceSelection = 0,  // the platform was reset (ResetSystem), or boot-device selection returned
  kExitStartupError = 1,         // the core stopped start-up on an error
  kExitUsage = 2,                // the options were wrong
  kExitProcessorException = 3,   // a processor exception stopped the core
  kExitHostFailure = 4,          // the machine could not be set up, or the core halted for a reason of its host
  kExitOperatingSystem = 5,      // the operating system took over after ExitBootServices
};

struct RunOptions {
  host::MachineOptions machine;
  bool print_hobs = false;
  bool print_status_codes = false;
  bool print_handles = false;
  bool print_gcd = false;
  bool print_memory_map = false;
  std::vector<std::string> images;
  bool print_volumes = false;
  std::vector<std::string> volume_files;  // in the hand-off list in this order, after the sample's
  bool sample = true;                     // the built-in sample volume goes first
  bool print_dispatch = false;
  uint64_t timer_hz = 0;                  // 0: the timer driver's own period
  int64_t clock = -1;                     // seconds since 1970 the wall clock stands at; -1: the host's
  std::vector<std::string> disks;         // block devices, in this order
  bool disks_writable = false;
  struct BootFile {
    std::string Path;
    uint32_t Kind;  // HOST_BOOT_FILE_DRIVER, HOST_BOOT_FILE_APPLICATION or HOST_BOOT_FILE_INITRD
    bool HasOptions;
    std::string Options;
  };
  std::vector<BootFile> boot_files;  // for the BDS, in this order
  bool print_protocol_misses = false;
  bool under_gdb = false;
};

// --- Status codes -------------------------------------------------------------------------

bool g_print_status_codes = false;
bool g_startup_stopped = false;  // the core reported that it stopped start-up on an error

// The core's report that --status-codes printed last: the status-code
// driver passes it on to the runner while the report is made, and that
// second sight of it is not printed again.
struct CoreReport {
  bool Pending;
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
};
CoreReport g_core_report = {};

inline constexpr EFI_STATUS_CODE_VALUE kBdsLoadCode = 0x03050001;  // EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_PC_LOAD

// One line per code: type, value, caller, and the 8 bytes of extended data,
// with the name of the image when they are an image handle.
void PrintStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_GUID* caller,
                     const uint8_t* data, size_t size) {
  std::printf("status code: %s %s (type 0x%08X value 0x%08X caller %s)", host::StatusCodeTypeText(type).c_str(),
              host::StatusCodeValueText(type, value).c_str(), type, value,
              caller != nullptr ? host::GuidTextAndName(*caller).c_str() : "none");
  if (size == 8) {
    uint64_t v;
    std::memcpy(&v, data, sizeof(v));
    std::printf(" data 0x%" PRIx64, v);
    // The core's starts and the BDS's loads carry an image handle.
    // The core's starts and the BDS's loads carry an image handle; a value
    // outside the machine's memory is nobody's handle.
    if ((value == EFI_SOFTWARE_DXE_CORE_PC_INIT_BEGIN || value == EFI_SOFTWARE_DXE_CORE_PC_INIT_END ||
         value == kBdsLoadCode) &&
        host::InArena(v, sizeof(uint64_t))) {
      const std::string name = host::ImageName(reinterpret_cast<EFI_HANDLE>(v));
      if (!name.empty()) std::printf(" (%s)", name.c_str());
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

const uint8_t* ExtendedData(const EFI_STATUS_CODE_DATA* data, size_t* size) {
  *size = data != nullptr ? data->Size : 0;
  return data != nullptr ? reinterpret_cast<const uint8_t*>(data) + data->HeaderSize : nullptr;
}

bool g_trace_protocol_misses = false;
inline constexpr EFI_STATUS_CODE_VALUE kHandOffCode = 0x03041001;  // EFI_SW_DXE_CORE_PC_HANDOFF_TO_NEXT

void OnStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_GUID* caller,
                  const EFI_STATUS_CODE_DATA* data) {
  if ((type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE && value == kStartupStoppedCode) g_startup_stopped = true;
  // The programs come after the hand-off to the BDS.
  if (g_trace_protocol_misses && (type & EFI_STATUS_CODE_TYPE_MASK) == EFI_PROGRESS_CODE && value == kHandOffCode) {
    host::TraceProtocolMisses(stdout);
  }
  if (!g_print_status_codes) return;
  size_t size = 0;
  const uint8_t* bytes = ExtendedData(data, &size);
  PrintStatusCode(type, value, caller, bytes, size);
  g_core_report = {true, type, value};
}

// What the platform's status-code driver passes to the runner.
void OnPlatformStatusCode(uint32_t type, uint32_t value, uint32_t, const EFI_GUID* caller, const void* data,
                          size_t size) {
  if (g_core_report.Pending && g_core_report.Type == type && g_core_report.Value == value) {
    g_core_report.Pending = false;
    return;
  }
  g_core_report.Pending = false;
  // The data came with its header; what follows the header is printed.
  const auto* header = static_cast<const EFI_STATUS_CODE_DATA*>(data);
  size_t extended = 0;
  const uint8_t* bytes = size >= sizeof(EFI_STATUS_CODE_DATA) && size >= UINT64(header->HeaderSize) + header->Size
                             ? ExtendedData(header, &extended)
                             : nullptr;
  PrintStatusCode(type, value, caller, bytes, extended);
}

// --- The arena ----------------------------------------------------------------------------

// The most MiB an arena at kArenaBase can have in this process: up to the
// first mapping above it (in a sanitizer build, the shadow memory starts
// below 2 GiB), and no more than 1024.
uint64_t ArenaLimitMib() {
  uint64_t limit = uint64_t{1024} << 20;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const uint64_t start = std::strtoull(line.c_str(), nullptr, 16);
    const size_t dash = line.find('-');
    const uint64_t end = dash == std::string::npos ? 0 : std::strtoull(line.c_str() + dash + 1, nullptr, 16);
    if (end <= host::kArenaBase) continue;
    limit = std::min(limit, start > host::kArenaBase ? start - host::kArenaBase : 0);
  }
  return limit >> 20;
}

// --- Options ------------------------------------------------------------------------------

struct Option {
  const char* Name;
  const char* Value;  // what the option takes, or null
  const char* Help;
  // Applies the option; false (after saying why on stderr) refuses its value.
  bool (*Apply)(RunOptions& options, const char* value);
};

bool SetArenaSize(RunOptions& options, const char* value) {
  const uint64_t limit = ArenaLimitMib();
  char* end = nullptr;
  const unsigned long long mib = std::strtoull(value, &end, 10);
  if (end == value || *end != '\0' || mib < 4 || mib > limit) {
    std::fprintf(stderr, "dxehost: --arena-size takes a whole number of MiB from 4 to %" PRIu64, limit);
    if (limit < 1024) {
      std::fprintf(stderr, " (from 0x%" PRIx64 " on, the address space is in use in this build;",
                   host::kArenaBase + (limit << 20));
      std::fprintf(stderr, " in a sanitizer build, by the sanitizer's shadow memory)");
    }
    std::fprintf(stderr, ", not '%s'\n", value);
    return false;
  }
  options.machine.arena_size = mib << 20;
  return true;
}

bool SetTimerHz(RunOptions& options, const char* value) {
  char* end = nullptr;
  const unsigned long long hz = std::strtoull(value, &end, 10);
  if (end == value || *end != '\0' || hz < 1 || hz > 10000) {
    std::fprintf(stderr, "dxehost: --timer-hz takes a whole number from 1 to 10000, not '%s'\n", value);
    return false;
  }
  options.timer_hz = hz;
  return true;
}

bool SetClock(RunOptions& options, const char* value) {
  char* end = nullptr;
  const long long seconds = std::strtoll(value, &end, 10);
  // Up to the last second of the year 9999, the last an EFI_TIME can hold.
  if (end == value || *end != '\0' || seconds < 0 || seconds > 253402300799LL) {
    std::fprintf(stderr, "dxehost: --clock takes seconds since 1970 from 0 to 253402300799, not '%s'\n", value);
    return false;
  }
  options.clock = seconds;
  return true;
}

// One row per option; an option is one line here and one function (or lambda).
const Option kOptions[] = {
    {"--arena-size", "MIB", "size of the machine's memory in MiB (default 64)", SetArenaSize},
    {"--print-hobs", nullptr, "print the hand-off list before entering the core",
     [](RunOptions& o, const char*) { return o.print_hobs = true; }},
    {"--status-codes", nullptr, "print each status code as the core reports it",
     [](RunOptions& o, const char*) { return o.print_status_codes = true; }},
    {"--handles", nullptr, "print the handle database when the core stops",
     [](RunOptions& o, const char*) { return o.print_handles = true; }},
    {"--gcd", nullptr, "print the GCD memory and I/O space maps when the core stops",
     [](RunOptions& o, const char*) { return o.print_gcd = true; }},
    {"--memory-map", nullptr, "print the memory map and the memory attributes table when the core stops",
     [](RunOptions& o, const char*) { return o.print_memory_map = true; }},
    {"--image", "FILE", "load and start the image FILE once the services are up (repeatable)",
     [](RunOptions& o, const char* file) { return o.images.push_back(file), true; }},
    {"--fv", "FILE", "place the volume FILE in the machine and the hand-off list (repeatable)",
     [](RunOptions& o, const char* file) {
       o.volume_files.push_back(file);
       return true;
     }},
    {"--volumes", nullptr, "print the published volumes, their files and sections when the core stops",
     [](RunOptions& o, const char*) { return o.print_volumes = true; }},
    {"--no-sample", nullptr, "leave the built-in sample volume out (boot only the --fv volumes)",
     [](RunOptions& o, const char*) {
       o.sample = false;
       return true;
     }},
    {"--dispatch", nullptr, "print the dispatch order, why each driver waited and what never started",
     [](RunOptions& o, const char*) { return o.print_dispatch = true; }},
    {"--timer-hz", "HZ", "run the timer interrupt at HZ (1 to 10000) instead of the timer driver's rate", SetTimerHz},
    {"--clock", "SECONDS", "the wall clock stands at SECONDS since 1970 (UTC), so that runs repeat", SetClock},
    {"--disk", "FILE", "a block device over FILE, read-only (repeatable)",
     [](RunOptions& o, const char* file) { return o.disks.push_back(file), true; }},
    {"--disk-rw", nullptr, "let the programs write to the --disk files",
     [](RunOptions& o, const char*) { return o.disks_writable = true; }},
    {"--driver", "FILE", "the BDS starts the driver FILE before it connects controllers (repeatable)",
     [](RunOptions& o, const char* file) {
       o.boot_files.push_back({file, HOST_BOOT_FILE_DRIVER, false, {}});
       return true;
     }},
    {"--app", "FILE", "the BDS starts the application FILE instead of the volumes' (repeatable)",
     [](RunOptions& o, const char* file) {
       o.boot_files.push_back({file, HOST_BOOT_FILE_APPLICATION, false, {}});
       return true;
     }},
    {"--initrd", "FILE", "the BDS offers FILE to --app programs as Linux's initial RAM disk (once)",
     [](RunOptions& o, const char* file) {
       for (const RunOptions::BootFile& f : o.boot_files) {
         if (f.Kind != HOST_BOOT_FILE_INITRD) continue;
         std::fprintf(stderr, "dxehost: --initrd is given once\n");
         return false;
       }
       o.boot_files.push_back({file, HOST_BOOT_FILE_INITRD, false, {}});
       return true;
     }},
    {"--protocol-misses", nullptr, "print each protocol lookup by GUID that finds nothing, with the GUID's name",
     [](RunOptions& o, const char*) { return o.print_protocol_misses = true; }},
    {"--gdb", nullptr, "run under GDB, with the symbols of every image the core loads (docs/debugging.md)",
     [](RunOptions& o, const char*) { return o.under_gdb = true; }},
};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: dxehost [options]\n"
               "\n"
               "Builds a hand-off list for an emulated machine, enters the DXE core and\n"
               "prints its serial output and why it stopped.\n"
               "\n"
               "options:\n");
  for (const Option& o : kOptions) {
    const std::string name = std::string(o.Name) + (o.Value != nullptr ? std::string(" ") + o.Value : "");
    std::fprintf(out, "  %-18s %s\n", name.c_str(), o.Help);
  }
  std::fprintf(out,
               "  %-18s %s\n"
               "  %-18s %s\n"
               "\n"
               "exit status:\n"
               "  %d  the platform was reset (ResetSystem), or boot-device selection returned\n"
               "  %d  the core stopped start-up on an error (the reason is printed)\n"
               "  %d  the options were wrong\n"
               "  %d  a processor exception stopped the core (the report is in the serial output)\n"
               "  %d  the machine could not be set up, or the core halted for a reason of its host\n"
               "  %d  the operating system took over after ExitBootServices (its first privileged\n"
               "     instruction or access to memory the host does not have ended the run)\n",
               "-- OPTIONS...", "the rest of the line: load options for the last --app", "--help",
               "show this text", kExitBootDeviceSelection, kExitStartupError, kExitUsage, kExitProcessorException,
               kExitHostFailure, kExitOperatingSystem);
}

// Parses the command line into `options`; returns -1 to go on, or the exit status.
int ParseOptions(int argc, char** argv, RunOptions* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--") {
      if (options->boot_files.empty() || options->boot_files.back().Kind != HOST_BOOT_FILE_APPLICATION) {
        std::fprintf(stderr, "dxehost: -- (load options) must follow an --app FILE\n");
        return kExitUsage;
      }
      std::string text;
      for (++i; i < argc; ++i) text += std::string(text.empty() ? "" : " ") + argv[i];
      options->boot_files.back().HasOptions = true;
      options->boot_files.back().Options = text;
      break;
    }
    const Option* found = nullptr;
    for (const Option& o : kOptions)
      if (arg == o.Name) found = &o;
    if (found == nullptr) {
      std::fprintf(stderr, "dxehost: unknown option '%s'\n\n", argv[i]);
      Usage(stderr);
      return kExitUsage;
    }
    const char* value = nullptr;
    if (found->Value != nullptr) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "dxehost: %s needs a value (%s)\n", found->Name, found->Value);
        return kExitUsage;
      }
      value = argv[++i];
    }
    if (!found->Apply(*options, value)) return kExitUsage;
  }
  return -1;
}

// --- Under GDB ----------------------------------------------------------------------------

std::string ShellQuoted(const std::string& word) {
  constexpr const char* kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=/.,:@%";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Starts GDB (DXE_GDB, or gdb from PATH) on this program with the same
// options but --gdb, the extension loaded and its symbols following the
// core's debug image information table. Returns only when GDB could not
// be started, after printing the command that starts it.
int RunUnderGdb(int argc, char** argv, const RunOptions& options) {
  const char* gdb = std::getenv("DXE_GDB");
  if (gdb == nullptr || *gdb == '\0') gdb = "gdb";
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  const std::string program = length > 0 ? std::string(self, size_t(length)) : std::string(argv[0]);
  // The folders of the images given, for images that do not name their file.
  std::string folders;
  for (const std::string& image : options.images) {
    const size_t slash = image.rfind('/');
    folders += (folders.empty() ? "" : ":") + (slash == std::string::npos ? std::string(".") : image.substr(0, slash));
  }
  std::vector<std::string> words = {gdb, "-q", "-ex", "set breakpoint pending on", "-ex",
                                    std::string("source ") + DXE_GDB_EXTENSION};
  if (!folders.empty()) words.insert(words.end(), {"-ex", "set dxe-search-path " + folders});
  words.insert(words.end(), {"-ex", "dxe-symbols --auto", "--args", program});
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gdb") == 0) continue;
    words.push_back(argv[i]);
    for (const Option& o : kOptions)
      if (o.Value != nullptr && std::strcmp(argv[i], o.Name) == 0 && i + 1 < argc) words.push_back(argv[++i]);
  }
  // LeakSanitizer cannot work under ptrace; the rest of the sanitizers can.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
  setenv("ASAN_OPTIONS", (asan_options + "detect_leaks=0").c_str(), 1);
  std::vector<char*> exec_argv;
  for (std::string& w : words) exec_argv.push_back(w.data());
  exec_argv.push_back(nullptr);
  execvp(gdb, exec_argv.data());
  const int error = errno;
  std::string command = "ASAN_OPTIONS=" + ShellQuoted(asan_options + "detect_leaks=0");
  for (const std::string& w : words) command += " " + ShellQuoted(w);
  std::fprintf(stderr, "dxehost: cannot start %s (%s); this command runs dxehost under GDB:\n  %s\n", gdb,
               std::strerror(error), command.c_str());
  return kExitHostFailure;
}

// --- Reports after the stop -----------------------------------------------------------------

void PrintConfigurationTables() {
  if (SystemTable == nullptr) {
    std::printf("configuration tables: none (no system table was built)\n");
    return;
  }
  std::printf("configuration tables (%" PRIu64 "):\n", static_cast<uint64_t>(SystemTable->NumberOfTableEntries));
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& e = SystemTable->ConfigurationTable[i];
    const char* name = host::GuidName(e.VendorGuid);
    std::printf("  %s  %p  %s\n", host::GuidText(e.VendorGuid).c_str(), e.VendorTable, name != nullptr ? name : "");
  }
}

// The required architectural protocols that never arrived, by name.
std::vector<std::string> MissingArchProtocols() {
  std::vector<std::string> missing;
  for (const ArchProtocolSlot* row = RequiredArchProtocols; row->ProtocolGuid != nullptr; ++row) {
    if (row->Present) continue;
    const char* name = host::GuidName(*row->ProtocolGuid);
    missing.push_back(name != nullptr ? name : host::GuidText(*row->ProtocolGuid));
  }
  return missing;
}

ExitStatus StatusOfStop(const std::string& reason) {
  if (reason.rfind("processor exception", 0) == 0) return kExitProcessorException;
  if (reason == host::kOperatingSystemTookOver) return kExitOperatingSystem;
  if (g_startup_stopped) return kExitStartupError;
  if (reason == "boot-device selection returned") return kExitBootDeviceSelection;
  if (host::LastReset().Happened) return kExitBootDeviceSelection;
  return kExitHostFailure;
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;
  if (options.under_gdb) return RunUnderGdb(argc, argv, options);
  g_print_status_codes = options.print_status_codes;
  g_trace_protocol_misses = options.print_protocol_misses;
  StatusCodeWatcher = &OnStatusCode;
  host::SetStatusCodeSink(&OnPlatformStatusCode);
  host::WatchDispatch(stdout);
  if (options.timer_hz != 0) host::ForceTimerPeriod(10000000 / options.timer_hz);
  host::FixWallClock(options.clock);

  std::vector<host::ImageFile> images;
  std::string error;
  if (!host::ReadImageFiles(options.images, &images, &error)) {
    std::fprintf(stderr, "dxehost: %s\n", error.c_str());
    return kExitUsage;
  }

  // Mapped here, so that a failure gets this program's own exit status.
  if (!host::MapArena(options.machine.arena_size)) {
    std::fprintf(stderr, "dxehost: the machine's memory could not be mapped\n");
    return kExitHostFailure;
  }
  host::Machine machine(options.machine);
  // Faults of code inside the arena are reported the way the board reports them.
  host::EnableHostExceptions();
  // The platform drivers' way to the runner's terminal, clocks, timer, disks
  // and boot files.
  for (const std::string& disk : options.disks) {
    if (host::AddBlockStore(disk, options.disks_writable, &error) < 0) {
      std::fprintf(stderr, "dxehost: --disk %s\n", error.c_str());
      return kExitUsage;
    }
  }
  for (const RunOptions::BootFile& file : options.boot_files) {
    const int number = host::AddBootFile(file.Path, file.Kind, &error);
    if (number < 0 || (file.HasOptions && !host::SetBootFileOptions(number, file.Options, &error))) {
      const char* option = file.Kind == HOST_BOOT_FILE_DRIVER ? "--driver"
                           : file.Kind == HOST_BOOT_FILE_INITRD ? "--initrd"
                                                                 : "--app";
      std::fprintf(stderr, "dxehost: %s %s\n", option, error.c_str());
      return kExitUsage;
    }
  }
  std::vector<std::string> volumes = options.volume_files;
  if (options.sample) volumes.insert(volumes.begin(), DXE_SAMPLE_VOLUME);
  if (!host::PlaceVolumeFiles(machine, volumes, &error)) {
    std::fprintf(stderr, "dxehost: %s\n", error.c_str());
    return kExitUsage;
  }
  // The platform drivers' way to the runner's terminal, clocks, timer, disks and boot files.
  host::AddHostServicesHob(machine.Hobs());
  void* list = machine.Finish();
  std::printf("dxehost: machine of %" PRIu64 " MiB at 0x%" PRIx64 ", hand-off list at %p\n",
              options.machine.arena_size >> 20, machine.Base(), list);
  if (options.print_hobs) {
    std::printf("hand-off list:\n");
    host::PrintHobList(stdout, list);
  }
  std::fflush(stdout);

  host::ConnectSerialToFd(1);  // signal-safe: a tick or a fault may print
  const std::string reason =
      images.empty() ? host::EnterCore(list) : host::EnterCoreStartingImages(list, images, stdout);
  std::fflush(stdout);
  PrintConfigurationTables();
  if (options.print_handles) host::PrintHandleDatabase(stdout);
  if (options.print_gcd) host::PrintGcdMaps(stdout);
  if (options.print_memory_map) {
    host::PrintMemoryMap(stdout);
    host::PrintMemoryAttributesTable(stdout);
  }
  if (options.print_volumes) host::PrintVolumes(stdout);
  if (options.print_dispatch) host::PrintDispatchOrder(stdout);
  std::printf("dxehost: the core stopped: %s\n", reason.empty() ? "(no reason given)" : reason.c_str());
  const host::ResetRecord& reset = host::LastReset();
  if (reset.Happened) {
    const std::string why = host::ResetReason(reset);
    std::printf("dxehost: the platform was reset: %s%s%s%s\n", host::ResetTypeName(reset.Type).c_str(),
                why.empty() ? "" : " (\"", why.c_str(), why.empty() ? "" : "\")");
  }
  const std::vector<std::string> missing = MissingArchProtocols();
  if (!missing.empty()) {
    std::printf("dxehost: architectural protocols that did not arrive (%zu):", missing.size());
    for (const std::string& name : missing) std::printf(" %s", name.c_str());
    std::printf("\n");
  }
  const ExitStatus status = StatusOfStop(reason);
  std::printf("dxehost: exit status %d\n", status);
  return status;
}
