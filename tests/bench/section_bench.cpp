// Reading an LZMA-compressed PE32 section of ~4 MiB of x86-64 machine code
// through the section layer and through a volume's ReadSection, against the
// LZMA SDK's LzmaDecode of the same payload called directly, in the same run.
// The counter "vs_raw_lzma" is the throughput of our path over the raw
// decoder's (goal: 0.95 or more).
//
// The case starts a core of its own (bench_main.cpp runs it in a process of
// its own) with CPU and timer architectural protocols installed. Every read
// opens a new stream, so that nothing decoded by an earlier read is reused.
// Each iteration runs both decoders one after the other; one round before
// the timed ones only warms the memory.
#include <benchmark/benchmark.h>
#include <elf.h>

#include <chrono>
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
#include "efi/protocol/firmware_volume2.h"
#include "fv/section_stream.h"
#include "handle/handle.h"
#include "host/machine.h"
#include "memory/memory.h"
#include "tools/fvtool/fvtool.h"

extern "C" {
#include <lzma/LzmaDec.h>
}

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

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
const Bytes& LzmaSection() {
  static const Bytes bytes = [] {
    fvtool::Section image;
    image.Type = EFI_SECTION_PE32;
    image.Data = MachineCode();
    fvtool::Section lzma;
    lzma.Type = EFI_SECTION_GUID_DEFINED;
    lzma.Guid = kLzmaCustomDecompressGuid;
    lzma.Children.push_back(image);
    Bytes out;
    std::string error;
    if (!fvtool::BuildSections({lzma}, true, &out, &error)) std::abort();
    return out;
  }();
  return bytes;
}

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

// Starts the core as at power-on, with `volume` (if any) in the hand-off
// list; then the CPU and timer protocols arrive.
bool StartCore(const Bytes* volume = nullptr) {
  host::MachineOptions options;
  options.arena_size = 256ull << 20;
  static host::Machine machine(options);
  if (volume != nullptr) machine.Hobs().AddFv(machine.Place(volume->data(), volume->size()), volume->size());
  CoreStartBringUp(machine.Finish());
  for (auto [guid, interface] : {std::pair<const EFI_GUID*, VOID*>{&EFI_CPU_ARCH_PROTOCOL_GUID, &g_cpu},
                                 std::pair<const EFI_GUID*, VOID*>{&EFI_TIMER_ARCH_PROTOCOL_GUID, &g_timer}}) {
    EFI_HANDLE handle = nullptr;
    if (BootServices->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(guid), EFI_NATIVE_INTERFACE,
                                               interface) != EFI_SUCCESS) {
      return false;
    }
  }
  return true;
}

// What a first ReadSection of the image costs: a new stream, the search that
// decodes the LZMA section, and the image delivered into new pool.
bool ReadThroughSectionLayer(const Bytes& section, double* seconds, UINTN* image_size) {
  const uint8_t type = EFI_SECTION_PE32;
  const auto t0 = Clock::now();
  UINTN stream = 0;
  VOID* image = nullptr;
  UINT32 authentication = 0;
  if (OpenSectionStream(section.size(), const_cast<uint8_t*>(section.data()), FALSE, 0, &stream) != EFI_SUCCESS ||
      GetSection(stream, &type, 0, &image, image_size, &authentication, TRUE) != EFI_SUCCESS) {
    return false;
  }
  benchmark::DoNotOptimize(image);
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return FreePool(image) == EFI_SUCCESS && CloseSectionStream(stream, FALSE) == EFI_SUCCESS;
}

// The SDK's one-call decoder on the same LZMA data, behind the section's
// 24-byte header, into a buffer allocated once.
bool DecodeRaw(const Bytes& section, Bytes* out, double* seconds) {
  const uint8_t* data = section.data() + 24;
  const size_t length = section.size() - 24;
  const auto t0 = Clock::now();
  SizeT produced = out->size(), consumed = length - 13;
  ELzmaStatus status;
  const SRes result =
      LzmaDecode(out->data(), &produced, data + 13, &consumed, data, 5, LZMA_FINISH_END, &status, &g_raw_alloc);
  benchmark::DoNotOptimize(out->data());
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return result == SZ_OK && produced == out->size();
}

// Times `read` (a first read of the image, ours: bool(double* seconds,
// UINTN* image_size)) against the SDK's decoder on the same section, one of
// each per iteration after one untimed round of both.
template <typename Read>
void RaceAgainstRawDecode(benchmark::State& state, const Bytes& section, Read read) {
  uint64_t decoded = 0;
  for (int i = 7; i >= 0; --i) decoded = decoded << 8 | section[24 + 5 + i];
  Bytes raw(decoded);
  double ours = 0, theirs = 0, seconds = 0;
  UINTN image_size = 0;
  if (!read(&seconds, &image_size) || !DecodeRaw(section, &raw, &seconds)) {
    state.SkipWithError("a decode failed");
    return;
  }
  for (auto _ : state) {
    if (!read(&seconds, &image_size)) {
      state.SkipWithError("our read failed");
      return;
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    if (!DecodeRaw(section, &raw, &seconds)) {
      state.SkipWithError("the raw decoder failed");
      return;
    }
    theirs += seconds;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image_size));
  state.counters["image_bytes"] = double(image_size);
  state.counters["lzma_bytes"] = double(section.size() - 24);
  state.counters["raw_MBps"] = double(image_size) * double(state.iterations()) / theirs / 1e6;
  state.counters["vs_raw_lzma"] = theirs / ours;  // goal: 0.95 or more
}

void BM_LzmaSectionThroughSectionLayerVsRawLzmaDecode(benchmark::State& state) {
  const Bytes& section = LzmaSection();
  if (!StartCore()) {
    state.SkipWithError("the core did not start");
    return;
  }
  RaceAgainstRawDecode(state, section, [&section](double* seconds, UINTN* image_size) {
    return ReadThroughSectionLayer(section, seconds, image_size);
  });
}

// The name of the i-th file of VolumeOfLzmaDrivers.
EFI_GUID LzmaFileName(uint32_t i) {
  return EFI_GUID{0x5EC70000u + i, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
}

// A volume of `count` application files, each holding the LZMA section, so
// that every read below opens a file nothing has read before. (The
// dispatcher reads the dependency expression of every driver file as the
// volume arrives, which decodes the file's encapsulation and keeps the open
// stream for the image's read; applications are left to the boot manager.)
Bytes VolumeOfLzmaDrivers(uint32_t count) {
  fvtool::Volume volume;
  const Bytes& section = LzmaSection();
  for (uint32_t i = 0; i < count; ++i) {
    fvtool::File file;
    file.Name = LzmaFileName(i);
    file.Type = EFI_FV_FILETYPE_APPLICATION;
    file.HasSections = false;  // the section stream is already built
    file.RawData = section;
    volume.Files.push_back(file);
  }
  Bytes out;
  std::string error;
  if (!fvtool::BuildVolume(volume, &out, &error)) std::abort();
  return out;
}

EFI_FIRMWARE_VOLUME2_PROTOCOL* FirstVolume() {
  VOID* interface = nullptr;
  if (LocateProtocol(const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), nullptr, &interface) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(interface);
}

// What a first ReadSection of an image costs: the file found,
// the section layout checked, the stream opened, the LZMA section decoded
// and the image delivered into new pool.
bool ReadThroughVolume(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name, double* seconds, UINTN* image_size) {
  VOID* image = nullptr;
  UINT32 authentication = 0;
  *image_size = 0;
  const auto t0 = Clock::now();
  if (fv->ReadSection(fv, &name, EFI_SECTION_PE32, 0, &image, image_size, &authentication) != EFI_SUCCESS) {
    return false;
  }
  benchmark::DoNotOptimize(image);
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return FreePool(image) == EFI_SUCCESS;
}

void BM_LzmaSectionThroughReadSectionVsRawLzmaDecode(benchmark::State& state) {
  constexpr uint32_t kReads = 9;  // one warm-up and eight timed, each of a new file
  const Bytes volume = VolumeOfLzmaDrivers(kReads);
  const Bytes& section = LzmaSection();
  if (!StartCore(&volume)) {
    state.SkipWithError("the core did not start");
    return;
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = FirstVolume();
  if (fv == nullptr) {
    state.SkipWithError("the volume got no file protocol");
    return;
  }
  uint32_t next = 0;
  RaceAgainstRawDecode(state, section, [fv, &next](double* seconds, UINTN* image_size) {
    return next < kReads && ReadThroughVolume(fv, LzmaFileName(next++), seconds, image_size);
  });
}

}  // namespace

BENCHMARK(BM_LzmaSectionThroughReadSectionVsRawLzmaDecode)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaSectionThroughSectionLayerVsRawLzmaDecode)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
