// A whole boot to the hand-off: a volume of the sample platform's CPU and
// timer drivers (a priori) and a chain of 200 small LZMA-compressed
// drivers, each waiting for the protocol the one before installs, so that
// the dispatcher walks its list once per driver. Every boot runs in a child
// process, from the core's entry point until it stops for want of a BDS.
//
// The same child then decodes and relocates the 200 images with the bare
// LZMA decoder and loader: "per_decode_relocate" is the boot's time over
// that. The rest is split by the dispatcher's notes: the bring-up to the
// first driver record, the arrival of the volume (records, expressions, a
// priori list), the loads less the bare work (image sources and section
// streams, records, handles, pages, debug table), the starts (StartImage:
// the drivers' installs, the connects after them, the progress codes), the
// walks (the dispatch group's signal and the dependency expressions of the
// drivers still waiting). "page_ns" is one AllocatePages with FreePages at
// the end of the boot, with "map_records" records in the memory map.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/table_pointers.h"
#include "dispatcher/dispatcher.h"
#include "fv/lzma.h"
#include "host/host_services.h"
#include "host/host_timer.h"
#include "host/machine.h"
#include "image/pe_loader.h"
#include "memory/memory.h"
#include "tools/fvtool/fvtool.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kChainLength = 200;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string ChainFile(int i) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-B007-4C4A-9D11-00000000C4A1", unsigned(i));
  return text;
}

// The volume of one boot, built once per process.
const Bytes& BootVolume() {
  static const Bytes volume = [] {
    std::string manifest =
        "volume {\n"
        "  apriori 1E512343-2622-48DB-BCFF-B9139EC9B37C 3BAAC3C5-40D2-4C5B-9968-FB272FBB9A25\n"
        "  file driver 1E512343-2622-48DB-BCFF-B9139EC9B37C { pe32 file \"${Cpu}\" }\n"
        "  file driver 3BAAC3C5-40D2-4C5B-9968-FB272FBB9A25 { pe32 file \"${Timer}\" }\n";
    for (int i = 0; i < kChainLength; ++i) {
      const std::string depex = i == 0 ? "TRUE" : "PUSH " + ChainFile(i - 1);
      manifest += "  file driver " + ChainFile(i) + " { depex \"" + depex + "\" guided lzma { pe32 file \"${Chain}\" } }\n";
    }
    manifest += "}\n";
    fvtool::Volume parsed;
    std::string error;
    Bytes out;
    if (!fvtool::ParseManifest(manifest, ".",
                               {{"Cpu", SAMPLE_CPU_DRIVER}, {"Timer", SAMPLE_TIMER_DRIVER}, {"Chain", CHAIN_DRIVER}},
                               &parsed, &error) ||
        !fvtool::BuildVolume(parsed, &out, &error)) {
      std::fprintf(stderr, "boot bench: %s\n", error.c_str());
      out.clear();
    }
    return out;
  }();
  return volume;
}

// One chain driver's LZMA section as the volume holds it.
const Bytes& ChainSection() {
  static const Bytes section = [] {
    std::ifstream in(CHAIN_DRIVER, std::ios::binary);
    fvtool::Section image;
    image.Type = EFI_SECTION_PE32;
    image.Data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fvtool::Section lzma;
    lzma.Type = EFI_SECTION_GUID_DEFINED;
    lzma.Guid = kLzmaCustomDecompressGuid;
    lzma.Children.push_back(image);
    Bytes out;
    std::string error;
    if (image.Data.empty() || !fvtool::BuildSections({lzma}, false, &out, &error)) out.clear();
    return out;
  }();
  return section;
}

struct Figures {
  double Core = 0;       // entry to the stop before the hand-off
  double Bare = 0;       // the 200 images decoded and relocated
  double Decode = 0;     // the decoding part of Bare
  double BringUp = 0;    // entry to the first driver record
  double Arrival = 0;    // the volume's records, their expressions and a priori list
  double Loads = 0;      // LoadImage of every driver
  double Starts = 0;     // StartImage of every driver
  double Walks = 0;      // the walks of the driver list between batches
  double PageNs = 0;     // one AllocatePages + FreePages at the end
  uint64_t Started = 0;
  uint64_t MapRecords = 0;
  bool Ok = false;
};

// The dispatcher's notes, turned into the time between them.
struct NoteClock {
  // Entry, the first and last record made, and the end of the last step:
  // a start returned or a walk ended.
  static inline Clock::time_point Entry, FirstFound, LastFound, StepEnded, Starting;
  static inline bool Found = false;
  static inline Figures* Out = nullptr;

  static VOID Note(DispatchNote note, const DriverRecord*, const EFI_GUID*, EFI_STATUS) {
    const Clock::time_point now = Clock::now();
    switch (note) {
      case DispatchNote::Found:
        if (!Found) FirstFound = now;
        Found = true;
        LastFound = StepEnded = now;
        break;
      case DispatchNote::Starting:
        // From the last start's return or walk's end: the load.
        Out->Loads += Seconds(StepEnded, now);
        Starting = now;
        break;
      case DispatchNote::Started:
        Out->Starts += Seconds(Starting, now);
        Out->Started++;
        StepEnded = now;
        break;
      case DispatchNote::WalkEnded:
        // From the last start's return: the group signal and the walk.
        Out->Walks += Seconds(StepEnded, now);
        StepEnded = now;
        break;
      default:
        break;
    }
  }
};

// The bare work on the 200 images: decode the section, place and relocate.
bool DecodeAndRelocate(Figures* f) {
  const Bytes& section = ChainSection();
  if (section.size() < sizeof(EFI_GUID_DEFINED_SECTION)) return false;
  UINT16 data_offset = 0;
  std::memcpy(&data_offset, &section[offsetof(EFI_GUID_DEFINED_SECTION, DataOffset)], sizeof(data_offset));
  UINT64 decoded = 0;
  std::memcpy(&decoded, &section[data_offset + kLzmaPropertiesSize], sizeof(decoded));
  Bytes output(decoded), scratch(kLzmaScratchSize);
  EFI_PHYSICAL_ADDRESS pages = 0;
  if (AllocatePages(AllocateAnyPages, EfiBootServicesCode, 64, &pages) != EFI_SUCCESS) return false;
  for (int i = 0; i < kChainLength; ++i) {
    const Clock::time_point t0 = Clock::now();
    if (LzmaDecompress(&section[data_offset], section.size() - data_offset, output.data(), scratch.data()) !=
        EFI_SUCCESS) {
      return false;
    }
    const Clock::time_point t1 = Clock::now();
    // Behind the PE32 section's 4-byte header.
    ImageFileRecord file{kImageFileRecordTag, 0, output.data() + 4, output.size() - 4};
    LoaderContext ctx{};
    ctx.ReadImage = ReadFromImageBuffer;
    ctx.ReadHandle = &file;
    if (EFI_ERROR(QueryImageInfo(&ctx)) || ctx.ImageSize > 64 * 4096) return false;
    ctx.LoadAddress = pages;
    if (EFI_ERROR(LoadImageSections(&ctx)) || EFI_ERROR(ApplyRelocations(&ctx))) return false;
    const Clock::time_point t2 = Clock::now();
    f->Decode += Seconds(t0, t1);
    f->Bare += Seconds(t0, t2);
  }
  return FreePages(pages, 64) == EFI_SUCCESS;
}

void PagesAtTheEnd(Figures* f) {
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  if (GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version) == EFI_BUFFER_TOO_SMALL && descriptor_size != 0) {
    f->MapRecords = size / descriptor_size;
  }
  constexpr int kRounds = 2000;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    EFI_PHYSICAL_ADDRESS page = 0;
    if (AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page) != EFI_SUCCESS ||
        FreePages(page, 1) != EFI_SUCCESS) {
      return;
    }
  }
  f->PageNs = Seconds(t0, Clock::now()) * 1e9 / kRounds;
}

// One boot in this process (a fresh child): its figures.
Figures BootOnce() {
  Figures f;
  NoteClock::Out = &f;
  DispatchWatcher = &NoteClock::Note;
  host::Machine machine;
  host::AddHostServicesHob(machine.Hobs());
  const Bytes& volume = BootVolume();
  machine.Hobs().AddFv(machine.Place(volume.data(), volume.size(), 0x10000), volume.size());
  void* list = machine.Finish();
  // The machine's memory is there before the boot, as a board's is: every
  // page is touched once, so that the host's first-touch faults are not
  // counted as the core's time.
  for (uint64_t at = machine.Base(); at < machine.Base() + host::kDefaultArenaSize; at += 4096) {
    volatile uint8_t* byte = reinterpret_cast<volatile uint8_t*>(at);
    *byte = *byte;
  }
  NoteClock::Entry = Clock::now();
  const std::string reason = host::EnterCore(list);
  const Clock::time_point stop = Clock::now();
  host::HostTimerShutdown();
  DispatchWatcher = nullptr;
  f.Core = Seconds(NoteClock::Entry, stop);
  f.BringUp = Seconds(NoteClock::Entry, NoteClock::FirstFound);
  f.Arrival = Seconds(NoteClock::FirstFound, NoteClock::LastFound);
  if (reason != "no boot-device selection protocol arrived" || f.Started != kChainLength + 2) return f;
  f.Ok = DecodeAndRelocate(&f);
  PagesAtTheEnd(&f);
  return f;
}

void BM_BootChainOf200LzmaDrivers(benchmark::State& state) {
  if (BootVolume().empty() || ChainSection().empty()) {
    state.SkipWithError("no volume: the chain driver or the sample drivers are missing");
    return;
  }
  Figures sum;
  int boots = 0;
  for (auto _ : state) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_ends[0]);
      const Figures f = BootOnce();
      const ssize_t written = write(pipe_ends[1], &f, sizeof(f));
      _exit(written == ssize_t(sizeof(f)) ? 0 : 1);
    }
    close(pipe_ends[1]);
    Figures f;
    const ssize_t got = read(pipe_ends[0], &f, sizeof(f));
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != ssize_t(sizeof(f)) || !f.Ok) {
      state.SkipWithError("the boot did not reach the hand-off with every driver started");
      return;
    }
    state.SetIterationTime(f.Core);
    sum.Core += f.Core;
    sum.Bare += f.Bare;
    sum.Decode += f.Decode;
    sum.BringUp += f.BringUp;
    sum.Arrival += f.Arrival;
    sum.Loads += f.Loads;
    sum.Starts += f.Starts;
    sum.Walks += f.Walks;
    sum.PageNs += f.PageNs;
    sum.MapRecords = f.MapRecords;
    ++boots;
  }
  const double n = boots;
  state.counters["per_decode_relocate"] = sum.Core / sum.Bare;
  state.counters["ms_core"] = sum.Core / n * 1e3;
  state.counters["ms_bare"] = sum.Bare / n * 1e3;
  state.counters["ms_decode"] = sum.Decode / n * 1e3;
  state.counters["ms_bringup"] = sum.BringUp / n * 1e3;
  state.counters["ms_arrival"] = sum.Arrival / n * 1e3;
  state.counters["ms_loads_less_bare"] = (sum.Loads - sum.Bare) / n * 1e3;
  state.counters["ms_starts"] = sum.Starts / n * 1e3;
  state.counters["ms_walks"] = sum.Walks / n * 1e3;
  state.counters["page_ns"] = sum.PageNs / n;
  state.counters["map_records"] = double(sum.MapRecords);
}
BENCHMARK(BM_BootChainOf200LzmaDrivers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
