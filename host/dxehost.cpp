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
#include "host/hob_dump.h"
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
               "  --help             show this text\n");
}

void SerialToStdout(UINT8 byte) { std::fputc(byte, stdout); }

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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--print-hobs") {
      print_hobs = true;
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
  void* list = machine.Finish();
  std::printf("dxehost: machine of %" PRIu64 " MiB at 0x%" PRIx64 ", hand-off list at %p\n",
              options.arena_size >> 20, machine.Base(), list);
  if (print_hobs) {
    std::printf("hand-off list:\n");
    host::PrintHobList(stdout, list);
  }
  std::fflush(stdout);

  g_HostCpu.SerialSink = &SerialToStdout;
  const std::string reason = host::EnterCore(list);
  std::fflush(stdout);
  std::printf("dxehost: the core stopped: %s\n", reason.c_str());
  return 0;
}
