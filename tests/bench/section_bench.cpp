// Reading an LZMA-compressed PE32 section of ~4 MiB of x86-64 machine code
// through the section layer, against the LZMA SDK's LzmaDecode of the same
// payload called directly, in the same run. The counter "vs_raw_lzma" is
// the section layer's throughput over the raw decoder's (goal: 0.95 or more).
//
// Each iteration runs in a new process of this program with a core of its
// own, started as at power-on, with CPU and timer architectural protocols
// installed: the other benchmarks of the program leave the core's state
// wherever they left it. Every read opens a new stream, so that nothing
// decoded by an earlier read is reused. Rounds alternate between the two
// decoders; the first round of each only warms the memory.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arch/arch.h"
#include "common/table_pointers.h"
#include "core/start.h"
#include "efi/protocol/arch.h"
#include "fv/section_stream.h"
#include "host/machine.h"
#include "memory/memory.h"
#include "tools/fvtool/fvtool.h"

extern "C" {
#include <lzma/LzmaDec.h>
}

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 8;
constexpr const char* kChildInput = "DXE_SECTION_BENCH_INPUT";
constexpr const char* kChildOutput = "DXE_SECTION_BENCH_FD";

// The .text of a large x86-64 executable, topped up from further ones.
Bytes MachineCode() {
  Bytes out;
  for (const char* path : {"/usr/bin/cmake", "/usr/bin/7zz", "/usr/bin/ctest"}) {
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < sizeof(Elf64_Ehdr)) continue;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_machine != EM_X86_64 ||
        eh.e_shoff + uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr) > file.size() || eh.e_shstrndx >= eh.e_shnum) {
      continue;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    for (const Elf64_Shdr& s : sections) {
      if (names.sh_offset + s.sh_name + 6 > file.size() || s.sh_offset + s.sh_size > file.size()) continue;
      if (std::strcmp(reinterpret_cast<const char*>(file.data() + names.sh_offset + s.sh_name), ".text") != 0) {
        continue;
      }
      out.insert(out.end(), file.begin() + ptrdiff_t(s.sh_offset), file.begin() + ptrdiff_t(s.sh_offset + s.sh_size));
    }
    if (out.size() >= (4u << 20)) break;
  }
  out.resize(std::min<size_t>(out.size(), 4u << 20));
  return out;
}

// guided lzma { pe32 <code> }: the section a driver file holds, written by
// fvtool, in a file the child processes read.
const std::string& SectionFile() {
  static const std::string path = [] {
    fvtool::Section image;
    image.Type = EFI_SECTION_PE32;
    image.Data = MachineCode();
    fvtool::Section lzma;
    lzma.Type = EFI_SECTION_GUID_DEFINED;
    lzma.Guid = kLzmaCustomDecompressGuid;
    lzma.Children.push_back(image);
    Bytes bytes;
    std::string error;
    if (!fvtool::BuildSections({lzma}, true, &bytes, &error)) std::abort();
    char name[] = "/tmp/dxebench-section-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
    close(fd);
    return std::string(name);
  }();
  return path;
}

struct Timings {
  double SectionSeconds = 0, RawSeconds = 0;
  uint64_t Bytes = 0, Compressed = 0;
  int Ok = 0;
};

// --- The child: a fresh core -------------------------------------------------

EFI_STATUS EFIAPI CpuEnable(EFI_CPU_ARCH_PROTOCOL*) {
  ArchEnableInterrupts();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CpuDisable(EFI_CPU_ARCH_PROTOCOL*) {
  ArchDisableInterrupts();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TimerRegister(EFI_TIMER_ARCH_PROTOCOL*, EFI_TIMER_NOTIFY) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI TimerSetPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI TimerGetPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64* period) {
  *period = 0;
  return EFI_SUCCESS;
}
EFI_CPU_ARCH_PROTOCOL g_cpu = {nullptr, CpuEnable, CpuDisable};
EFI_TIMER_ARCH_PROTOCOL g_timer = {TimerRegister, TimerSetPeriod, TimerGetPeriod};

void* RawAlloc(void*, size_t size) { return std::malloc(size); }
void RawFree(void*, void* address) { std::free(address); }
ISzAlloc g_raw_alloc = {RawAlloc, RawFree};

Timings MeasureInFreshCore(const Bytes& section) {
  Timings t;
  host::MachineOptions options;
  options.arena_size = 256ull << 20;
  host::Machine machine(options);
  CoreStartBringUp(machine.Finish());
  for (auto [guid, interface] : {std::pair<const EFI_GUID*, VOID*>{&EFI_CPU_ARCH_PROTOCOL_GUID, &g_cpu},
                                 std::pair<const EFI_GUID*, VOID*>{&EFI_TIMER_ARCH_PROTOCOL_GUID, &g_timer}}) {
    EFI_HANDLE handle = nullptr;
    if (BootServices->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(guid), EFI_NATIVE_INTERFACE,
                                               interface) != EFI_SUCCESS) {
      return t;
    }
  }

  // The LZMA data behind the 24-byte GUID-defined header.
  const uint8_t* data = section.data() + 24;
  const size_t length = section.size() - 24;
  uint64_t decoded = 0;
  for (int i = 7; i >= 0; --i) decoded = decoded << 8 | data[5 + i];
  Bytes raw(decoded);
  const uint8_t type = EFI_SECTION_PE32;
  for (int round = 0; round <= kRounds; ++round) {
    const auto t0 = Clock::now();
    UINTN stream = 0;
    VOID* image = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    if (OpenSectionStream(section.size(), const_cast<uint8_t*>(section.data()), FALSE, 0, &stream) != EFI_SUCCESS ||
        GetSection(stream, &type, 0, &image, &size, &authentication, TRUE) != EFI_SUCCESS) {
      return t;
    }
    benchmark::DoNotOptimize(image);
    const auto t1 = Clock::now();
    if (FreePool(image) != EFI_SUCCESS || CloseSectionStream(stream, FALSE) != EFI_SUCCESS) return t;

    const auto t2 = Clock::now();
    SizeT produced = decoded, consumed = length - 13;
    ELzmaStatus status;
    if (LzmaDecode(raw.data(), &produced, data + 13, &consumed, data, 5, LZMA_FINISH_END, &status, &g_raw_alloc) !=
            SZ_OK ||
        produced != decoded) {
      return t;
    }
    benchmark::DoNotOptimize(raw.data());
    const auto t3 = Clock::now();
    if (round == 0) continue;
    t.SectionSeconds += std::chrono::duration<double>(t1 - t0).count();
    t.RawSeconds += std::chrono::duration<double>(t3 - t2).count();
    t.Bytes = size;
  }
  t.Compressed = length;
  t.Ok = 1;
  return t;
}

// The child's whole work: measure, send the timings up the pipe, and leave
// without running anything else.
[[noreturn]] void ChildMain(const char* input, const char* output) {
  std::ifstream in(input, std::ios::binary);
  const Bytes section((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Timings t = MeasureInFreshCore(section);
  const bool sent = write(std::atoi(output), &t, sizeof t) == ssize_t(sizeof t);
  _exit(sent && t.Ok ? 0 : 1);
}

// --- The parent ----------------------------------------------------------------

bool RunChild(Timings* t) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const std::string input = std::string(kChildInput) + "=" + SectionFile();
  const std::string output = std::string(kChildOutput) + "=" + std::to_string(fds[1]);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(input.c_str()));
  env.push_back(const_cast<char*>(output.c_str()));
  env.push_back(nullptr);
  // The same program, running only this benchmark, quietly.
  char self[] = "/proc/self/exe";
  char filter[] = "--benchmark_filter=^BM_LzmaSectionThroughSectionLayerVsRawLzmaDecode/";
  char* argv[] = {self, filter, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  bool ok = spawned == 0 && read(fds[0], t, sizeof *t) == ssize_t(sizeof *t);
  close(fds[0]);
  int status = 0;
  if (spawned == 0) ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  return ok && t->Ok;
}

void BM_LzmaSectionThroughSectionLayerVsRawLzmaDecode(benchmark::State& state) {
  const char* input = std::getenv(kChildInput);
  const char* output = std::getenv(kChildOutput);
  if (input != nullptr && output != nullptr) ChildMain(input, output);
  Timings total;
  for (auto _ : state) {
    Timings t;
    if (!RunChild(&t)) {
      state.SkipWithError("the measuring process failed");
      return;
    }
    state.SetIterationTime(t.SectionSeconds);
    total.SectionSeconds += t.SectionSeconds;
    total.RawSeconds += t.RawSeconds;
    total.Bytes = t.Bytes;
    total.Compressed = t.Compressed;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kRounds * int64_t(total.Bytes));
  state.counters["image_bytes"] = double(total.Bytes);
  state.counters["lzma_bytes"] = double(total.Compressed);
  state.counters["raw_MBps"] = double(total.Bytes) * kRounds * double(state.iterations()) / total.RawSeconds / 1e6;
  state.counters["vs_raw_lzma"] = total.RawSeconds / total.SectionSeconds;
}

}  // namespace

BENCHMARK(BM_LzmaSectionThroughSectionLayerVsRawLzmaDecode)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
