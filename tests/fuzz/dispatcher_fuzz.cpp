// Fuzzes the dispatcher against the model of its rules
// (tests/dispatcher/dispatch_model.h): volumes of drivers with expressions
// made of every opcode (malformed ones, BEFORE/AFTER chains that loop, SOR),
// repeated file names, a priori lists with repeats and absent names, files
// the security protocol refuses until Trust, and expressions behind a
// decoder that arrives only in the second round, and a driver that trusts,
// schedules or publishes a volume as it starts. The order the core starts
// drivers in, what Dispatch returns, and the state every record is left in
// must be the model's after each round; the core is brought up once per
// process, and each input takes back all it added, so that memory stays
// where it was.
//
// The volumes are file protocols of this program over the input (the
// volume formats have their own fuzz targets); every driver file holds the
// boot benchmark's chain driver, which installs a protocol named by its own
// file GUID, so that starts satisfy expressions.
//
// Input: a flags byte (bits 0-1: 1 to 3 volumes; bit 2: the decoder
// arrives), then per volume a byte of file count (1 to 8) and per file:
//   a byte: bits 0-2 the name (of 8), bits 3-4 the file type, bit 5 refused
//           by the security protocol, bit 6 behind the decoder, bit 7 no
//           expression;
//   unless bit 7: a byte of opcode count (0 to 23), per opcode a byte (its
//           low nibble picks the opcode, 12 to 15 a cut of the expression
//           there), and behind PUSH, BEFORE, AFTER and 0xFF a byte naming
//           the GUID (of 10 names; 8 and 9 are never installed);
// then a byte of a priori count (0 to 6; 7: an empty a priori file) and a
// name byte for each entry. After the volumes, a byte for what one driver
// does as it starts, from inside Dispatch: bits 0-2 which start (counted
// over all rounds), bits 3-4 nothing, Trust or Schedule of every record, or
// publishing one more volume, which follows in the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/service_tables.h"
#include "core/start.h"
#include "dispatcher/dispatch_model.h"
#include "dispatcher/dispatcher.h"
#include "efi/protocol/arch.h"
#include "handle/handle.h"
#include "handle/handle_debug.h"
#include "host/machine.h"
#include "image/image.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"

namespace {

using dispatch_model::Bytes;
using dispatch_model::Model;
using dispatch_model::ModelDriver;
using dispatch_model::SameGuid;

void Fail(int line) {
  std::fprintf(stderr, "dispatcher_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}
#define Require(condition) ((condition) ? (void)0 : Fail(__LINE__))

constexpr UINT32 kVolumeGuidTag = 0x0F5A11ED;
constexpr UINT8 kVendorSubType = 0x04;

// A vendor node: the volume's own path, its index in the GUID.
struct VendorNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VendorNode) == 20);

EFI_GUID PoolName(int n) {
  EFI_GUID g = MakeGuid("C0DE0000-D15A-4A7C-8E11-00000000005E");
  g.Data1 += UINT32(n);
  return g;
}

struct Reader {
  const uint8_t* At;
  size_t Left;
  uint8_t Next() {
    if (Left == 0) return 0;
    --Left;
    return *At++;
  }
};

struct FakeFile {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type;
  bool HasDepex;
  Bytes Depex;
  bool Refused;
  bool Deferred;
};

// A file protocol over a list of files, with a vendor device path that
// names the volume by its index.
struct FakeVolume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;  // first: the interface is the record
  int Index = 0;
  std::vector<FakeFile> Files;
  bool HasApriori = false;
  Bytes Apriori;
  struct {
    VendorNode Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path{};
  EFI_HANDLE Handle = nullptr;

  const FakeFile* FirstNamed(const EFI_GUID& name) const {
    for (const FakeFile& f : Files) {
      if (SameGuid(f.Name, name)) return &f;
    }
    return nullptr;
  }
};

enum class Act { Nothing, TrustAll, ScheduleAll, PublishVolume };

// What the rounds share with the protocol functions.
struct Run {
  Bytes ChainImage;
  std::vector<FakeVolume*> Volumes;
  bool DecoderPresent = false;
  std::vector<std::pair<EFI_HANDLE, EFI_GUID>> Starts;  // volume handle, file name
  std::vector<EFI_HANDLE> StartedImages;
  // What the driver of start number ActAt does as it starts; Extra is the
  // volume it publishes.
  size_t ActAt = ~size_t{0};
  Act ActKind = Act::Nothing;
  FakeVolume* Extra = nullptr;
  Model* TheModel = nullptr;
};
Run* g_run = nullptr;

EFI_STATUS CopyOut(const void* data, UINTN size, VOID** buffer, UINTN* buffer_size) {
  if (*buffer == nullptr) {
    *buffer = AllocateBootPool(size != 0 ? size : 1);
    if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  } else if (*buffer_size < size) {
    *buffer_size = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (size != 0) std::memcpy(*buffer, data, size);
  *buffer_size = size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                  EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                  UINTN* BufferSize, UINT32* AuthenticationStatus) {
  const auto* volume = reinterpret_cast<const FakeVolume*>(This);
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *AuthenticationStatus = 0;
  if (SectionInstance != 0) return EFI_NOT_FOUND;
  if (SameGuid(*NameGuid, kAprioriFileGuid)) {
    if (!volume->HasApriori || SectionType != EFI_SECTION_RAW) return EFI_NOT_FOUND;
    return CopyOut(volume->Apriori.data(), volume->Apriori.size(), Buffer, BufferSize);
  }
  const FakeFile* file = volume->FirstNamed(*NameGuid);
  if (file == nullptr) return EFI_NOT_FOUND;
  // The file's sections lie behind the decoder.
  if (file->Deferred && !g_run->DecoderPresent) return EFI_PROTOCOL_ERROR;
  if (SectionType == EFI_SECTION_DXE_DEPEX) {
    if (!file->HasDepex) return EFI_NOT_FOUND;
    return CopyOut(file->Depex.data(), file->Depex.size(), Buffer, BufferSize);
  }
  if (SectionType == EFI_SECTION_PE32) {
    return CopyOut(g_run->ChainImage.data(), g_run->ChainImage.size(), Buffer, BufferSize);
  }
  return EFI_NOT_FOUND;
}

// The image sources read a file whole when it has no PE32 section they can
// read: here that fails as well, so that such a load fails.
EFI_STATUS EFIAPI FakeReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, VOID**, UINTN*,
                               EFI_FV_FILETYPE*, EFI_FV_FILE_ATTRIBUTES*, UINT32*) {
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key, EFI_FV_FILETYPE* FileType,
                                  EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size) {
  const auto* volume = reinterpret_cast<const FakeVolume*>(This);
  UINT64 at = 0;
  std::memcpy(&at, Key, sizeof(at));
  for (; at < volume->Files.size(); ++at) {
    const FakeFile& f = volume->Files[at];
    if (*FileType != EFI_FV_FILETYPE_ALL && f.Type != *FileType) continue;
    *FileType = f.Type;
    *NameGuid = f.Name;
    *Attributes = 0;
    *Size = g_run->ChainImage.size();
    ++at;
    std::memcpy(Key, &at, sizeof(at));
    return EFI_SUCCESS;
  }
  std::memcpy(Key, &at, sizeof(at));
  return EFI_NOT_FOUND;
}

// Refuses the files marked so, by the volume node and the file node of the path.
EFI_STATUS EFIAPI JudgeFile(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32, const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr || g_run == nullptr) return EFI_SUCCESS;
  const auto* vendor = reinterpret_cast<const VendorNode*>(path);
  const auto* file = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(
      reinterpret_cast<const UINT8*>(path) + sizeof(VendorNode));
  if (vendor->Header.Type != HARDWARE_DEVICE_PATH || DevicePathNodeLength(&vendor->Header) != sizeof(VendorNode) ||
      vendor->Guid.Data1 != kVolumeGuidTag ||
      file->Header.Type != MEDIA_DEVICE_PATH || file->Header.SubType != MEDIA_PIWG_FW_FILE_DP) {
    return EFI_SUCCESS;
  }
  const UINT16 index = vendor->Guid.Data2;
  if (index >= g_run->Volumes.size()) return EFI_SUCCESS;
  const FakeFile* f = g_run->Volumes[index]->FirstNamed(file->FvFileName);
  return f != nullptr && f->Refused ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}
EFI_SECURITY_ARCH_PROTOCOL g_security = {JudgeFile};

// The unload function given to every driver that started: it takes back
// the protocol the driver installed, so that its image can go.
EFI_STATUS EFIAPI UnloadChainDriver(EFI_HANDLE image) {
  VOID* interface = nullptr;
  Require(HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &interface) == EFI_SUCCESS);
  const auto* node = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(
      static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface)->FilePath);
  EFI_GUID name = node->FvFileName;
  // Drivers of one name in several volumes install it alike: the first to
  // go takes back all of them.
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (LocateHandleBuffer(ByProtocol, &name, nullptr, &count, &handles) != EFI_SUCCESS) return EFI_SUCCESS;
  for (UINTN i = 0; i < count; ++i) {
    VOID* installed = nullptr;
    Require(HandleProtocol(handles[i], &name, &installed) == EFI_SUCCESS);
    Require(UninstallProtocolInterface(handles[i], &name, installed) == EFI_SUCCESS);
  }
  Require(FreePool(handles) == EFI_SUCCESS);
  return EFI_SUCCESS;
}

void ActOnCore();

VOID WatchStarts(DispatchNote note, const DriverRecord* driver, const EFI_GUID*, EFI_STATUS status) {
  if (note == DispatchNote::Starting) {
    g_run->Starts.push_back({driver->VolumeHandle, driver->FileName});
    if (g_run->Starts.size() - 1 == g_run->ActAt) ActOnCore();
  }
  if (note == DispatchNote::Started) {
    Require(status == EFI_SUCCESS);
    VOID* interface = nullptr;
    Require(HandleProtocol(driver->ImageHandle, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &interface) ==
            EFI_SUCCESS);
    static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface)->Unload = UnloadChainDriver;
    g_run->StartedImages.push_back(driver->ImageHandle);
  }
}

UINT64 g_steady_free = 0;

void BringUp() {
  static host::Machine* machine = nullptr;
  if (machine != nullptr) return;
  host::MachineOptions options;
  options.arena_size = 64ull << 20;
  machine = new host::Machine(options);
  CoreStartBringUp(machine->Finish());
  EFI_HANDLE handle = nullptr;
  Require(InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&EFI_SECURITY_ARCH_PROTOCOL_GUID),
                                   EFI_NATIVE_INTERFACE, &g_security) == EFI_SUCCESS);
  Require(SecurityArch == &g_security);
}

Bytes ReadChainImage() {
  std::ifstream in(CHAIN_DRIVER, std::ios::binary);
  Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Require(!image.empty());
  return image;
}

void AppendGuid(Bytes* out, const EFI_GUID& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  out->insert(out->end(), p, p + sizeof(g));
}

Bytes ReadDepex(Reader* in) {
  static const uint8_t kOps[] = {EFI_DEP_BEFORE, EFI_DEP_AFTER, EFI_DEP_PUSH, EFI_DEP_AND, EFI_DEP_OR, EFI_DEP_NOT,
                                 EFI_DEP_TRUE,   EFI_DEP_FALSE, EFI_DEP_END,  EFI_DEP_SOR, 0x0A,       0xFF};
  Bytes d;
  const int count = in->Next() % 24;
  for (int i = 0; i < count; ++i) {
    const uint8_t pick = in->Next() & 0x0F;
    if (pick >= sizeof(kOps)) {
      // A cut: the expression ends inside what came last.
      d.resize(d.size() - (d.empty() ? 0 : in->Next() % d.size()));
      break;
    }
    const uint8_t op = kOps[pick];
    d.push_back(op);
    if (op == EFI_DEP_PUSH || op == EFI_DEP_BEFORE || op == EFI_DEP_AFTER || op == 0xFF) {
      AppendGuid(&d, PoolName(in->Next() % 10));
    }
  }
  return d;
}

// The drivers of a volume as the arrival records them: for each searched
// type in order, its files in order, a name only once; a record's contents
// are those of the first file of its name, which the file protocol reads.
void AddModelRecords(const FakeVolume& volume, Model* model) {
  static const EFI_FV_FILETYPE kTypes[] = {EFI_FV_FILETYPE_DRIVER, EFI_FV_FILETYPE_COMBINED_MM_DXE,
                                           EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER};
  std::vector<EFI_GUID> taken;
  for (const EFI_FV_FILETYPE type : kTypes) {
    for (const FakeFile& f : volume.Files) {
      if (f.Type != type) continue;
      bool seen = false;
      for (const EFI_GUID& t : taken) seen |= SameGuid(t, f.Name);
      if (seen) continue;
      taken.push_back(f.Name);
      const FakeFile& first = *volume.FirstNamed(f.Name);
      ModelDriver d;
      d.Volume = volume.Index;
      d.Name = f.Name;
      d.HasDepex = first.HasDepex;
      d.Depex = first.Depex;
      d.Refused = first.Refused;
      d.Deferred = first.Deferred;
      model->Add(d);
    }
  }
}

// Both sides, printed before each comparison when DISPATCHER_FUZZ_DUMP is
// set in the environment, to read a failing input.
void Dump(const Model& model) {
  auto flags = [](bool dep, bool unr, bool sch, bool unt, bool ini, bool def) {
    static char text[7];
    std::snprintf(text, sizeof text, "%c%c%c%c%c%c", dep ? 'D' : '-', unr ? 'U' : '-', sch ? 'S' : '-',
                  unt ? 'T' : '-', ini ? 'I' : '-', def ? 'F' : '-');
    return text;
  };
  size_t i = 0;
  for (const DriverRecord* r : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    std::fprintf(stderr, "record %zu: name %08x core %s", i, r->FileName.Data1,
                 flags(r->Dependent, r->Unrequested, r->Scheduled, r->Untrusted, r->Initialized, r->DepexDeferred));
    if (i < model.Drivers.size()) {
      const ModelDriver& m = model.Drivers[i];
      std::fprintf(stderr, " model %08x %s depex", m.Name.Data1,
                   flags(m.Dependent, m.Unrequested, m.Scheduled, m.Untrusted, m.Initialized, m.DepexDeferred));
      for (uint8_t b : m.Depex) std::fprintf(stderr, " %02x", b);
    }
    std::fprintf(stderr, "\n");
    ++i;
  }
  for (const auto& s : model.Started) std::fprintf(stderr, "model start %d %08x\n", s.first, s.second.Data1);
  for (const auto& s : g_run->Starts) std::fprintf(stderr, "core start %08x\n", s.second.Data1);
}

// One volume of the input: its files and its a priori list.
void ReadVolume(Reader* in, int index, FakeVolume* volume) {
  volume->Index = index;
  // Only the members the dispatcher and the image sources call.
  volume->Protocol = {};
  volume->Protocol.ReadFile = FakeReadFile;
  volume->Protocol.ReadSection = FakeReadSection;
  volume->Protocol.GetNextFile = FakeGetNextFile;
  volume->Protocol.KeySize = sizeof(UINT64);
  volume->Path.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  volume->Path.Vendor.Header.SubType = kVendorSubType;
  SetDevicePathNodeLength(&volume->Path.Vendor.Header, sizeof(VendorNode));
  volume->Path.Vendor.Guid = MakeGuid("0F5A11ED-0000-4C3B-9D2E-6A7B8C9D0E1F");
  volume->Path.Vendor.Guid.Data2 = UINT16(index);
  volume->Path.End.Type = END_DEVICE_PATH_TYPE;
  volume->Path.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(&volume->Path.End, sizeof(volume->Path.End));

  const int files = 1 + in->Next() % 8;
  for (int f = 0; f < files; ++f) {
    const uint8_t b = in->Next();
    static const EFI_FV_FILETYPE kTypes[] = {EFI_FV_FILETYPE_DRIVER, EFI_FV_FILETYPE_COMBINED_MM_DXE,
                                             EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, EFI_FV_FILETYPE_DRIVER};
    FakeFile file;
    file.Name = PoolName(b & 7);
    file.Type = kTypes[(b >> 3) & 3];
    file.Refused = (b & 0x20) != 0;
    file.Deferred = (b & 0x40) != 0;
    file.HasDepex = (b & 0x80) == 0;
    if (file.HasDepex) file.Depex = ReadDepex(in);
    volume->Files.push_back(file);
  }
  const uint8_t apriori = in->Next() % 8;
  volume->HasApriori = apriori != 0;
  for (int k = 0; k < (apriori == 7 ? 0 : apriori); ++k) AppendGuid(&volume->Apriori, PoolName(in->Next() % 10));
  g_run->Volumes.push_back(volume);
}

std::vector<EFI_GUID> AprioriNames(const FakeVolume& volume) {
  std::vector<EFI_GUID> names;
  for (size_t at = 0; at + sizeof(EFI_GUID) <= volume.Apriori.size(); at += sizeof(EFI_GUID)) {
    EFI_GUID g;
    std::memcpy(&g, &volume.Apriori[at], sizeof(g));
    names.push_back(g);
  }
  return names;
}

// The volume's file protocol and path on a new handle: the arrival runs.
void Publish(FakeVolume* volume) {
  Require(InstallMultipleProtocolInterfaces(&volume->Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &volume->Path,
                                            &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume->Protocol,
                                            nullptr) == EFI_SUCCESS);
}

// The act, on the core as the driver starts (from inside Dispatch), and on
// the model at the same point of its own dispatch.
void ActOnCore() {
  for (DriverRecord* r : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    if (g_run->ActKind == Act::TrustAll) (void)Trust(r->VolumeHandle, &r->FileName);
    if (g_run->ActKind == Act::ScheduleAll) (void)Schedule(r->VolumeHandle, &r->FileName);
  }
  if (g_run->ActKind == Act::PublishVolume) Publish(g_run->Extra);
}
void ActOnModel() {
  Model* model = g_run->TheModel;
  for (int i = 0; i < int(model->Drivers.size()); ++i) {
    if (g_run->ActKind == Act::TrustAll && model->Drivers[i].Untrusted) model->Trust(i);
    if (g_run->ActKind == Act::ScheduleAll && model->Drivers[i].Unrequested) model->Schedule(i);
  }
  if (g_run->ActKind == Act::PublishVolume) {
    AddModelRecords(*g_run->Extra, model);
    model->Arrive(g_run->Extra->Index, AprioriNames(*g_run->Extra));
  }
}

void Compare(const Model& model, EFI_STATUS returned, bool started) {
  if (std::getenv("DISPATCHER_FUZZ_DUMP") != nullptr) Dump(model);
  Require(returned == (started ? EFI_SUCCESS : EFI_NOT_FOUND));
  Require(g_run->Starts.size() == model.Started.size());
  for (size_t i = 0; i < model.Started.size(); ++i) {
    Require(g_run->Starts[i].first == g_run->Volumes[model.Started[i].first]->Handle);
    Require(SameGuid(g_run->Starts[i].second, model.Started[i].second));
  }
  size_t i = 0;
  for (const DriverRecord* r : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    Require(i < model.Drivers.size());
    const ModelDriver& m = model.Drivers[i++];
    Require(r->Signature == kDriverRecordTag);
    Require(r->VolumeHandle == g_run->Volumes[m.Volume]->Handle);
    Require(SameGuid(r->FileName, m.Name));
    Require(bool(r->Dependent) == m.Dependent);
    Require(bool(r->Unrequested) == m.Unrequested);
    Require(bool(r->Scheduled) == m.Scheduled);
    Require(bool(r->Untrusted) == m.Untrusted);
    Require(bool(r->Initialized) == m.Initialized);
    Require(bool(r->DepexDeferred) == m.DepexDeferred);
    Require(bool(r->Before) == m.Before && bool(r->After) == m.After);
  }
  Require(i == model.Drivers.size());
  Require(IsListEmpty(&ReadyQueue));
  const char* why = "";
  Require(CheckDriverListInvariants(&why));
  Require(!DispatcherRunning);
}

void Round(Model* model) {
  const bool started = model->Dispatch();
  Compare(*model, Dispatch(), started);
}

// Trust, or Schedule, of every record in list order on both sides: the
// service answers EFI_SUCCESS exactly for the records that wait for it.
void TrustAll(Model* model) {
  int i = 0;
  for (DriverRecord* r : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    const bool waits = r->Untrusted;
    if (model->Drivers[i].Untrusted) model->Trust(i);
    Require(Trust(r->VolumeHandle, &r->FileName) == (waits ? EFI_SUCCESS : EFI_NOT_FOUND));
    ++i;
  }
}
void ScheduleAll(Model* model) {
  int i = 0;
  for (DriverRecord* r : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    const bool waits = r->Unrequested;
    if (model->Drivers[i].Unrequested) model->Schedule(i);
    Require(Schedule(r->VolumeHandle, &r->FileName) == (waits ? EFI_SUCCESS : EFI_NOT_FOUND));
    ++i;
  }
}

// Takes back everything the input added: images, volumes and records.
void TakeBack() {
  for (EFI_HANDLE image : g_run->StartedImages) Require(UnloadImage(image) == EFI_SUCCESS);
  for (DriverRecord* r : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    // Refused images that were never trusted are still loaded.
    if (r->Untrusted && r->ImageHandle != nullptr) Require(UnloadImage(r->ImageHandle) == EFI_SUCCESS);
  }
  for (FakeVolume* v : g_run->Volumes) {
    if (v->Handle == nullptr) continue;  // a volume its driver never published
    Require(UninstallMultipleProtocolInterfaces(v->Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &v->Path,
                                                &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &v->Protocol, nullptr) ==
            EFI_SUCCESS);
  }
  for (DriverRecord* r : LIST_RANGE(&DriverList, DriverRecord, Link)) {
    RemoveEntryList(&r->Link);
    if (IsLinked(&r->WaitLink)) RemoveEntryList(&r->WaitLink);
    if (r->DepexCopy != nullptr) Require(FreePool(r->DepexCopy) == EFI_SUCCESS);
    if (r->DevicePath != nullptr) Require(FreePool(r->DevicePath) == EFI_SUCCESS);
    r->Signature = 0;
    Require(FreePool(r) == EFI_SUCCESS);
  }
  for (KnownVolumeRecord* v : LIST_RANGE(&KnownVolumeList, KnownVolumeRecord, Link)) {
    RemoveEntryList(&v->Link);
    v->Signature = 0;
    Require(FreePool(v) == EFI_SUCCESS);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BringUp();
  static Bytes chain = ReadChainImage();
  Reader in{data, size};
  Run run;
  run.ChainImage = chain;
  g_run = &run;
  DispatchWatcher = WatchStarts;

  Model model;
  model.DecoderPresent = false;
  const uint8_t flags = in.Next();
  const int volume_count = 1 + (flags & 3) % 3;
  // Room for the volume a driver may publish: the records keep pointers.
  std::vector<FakeVolume> volumes(volume_count + 1);
  for (int v = 0; v < volume_count; ++v) ReadVolume(&in, v, &volumes[v]);
  // A driver's act as it starts: which start, and what it does.
  const uint8_t act = in.Next();
  run.ActAt = act & 7;
  run.ActKind = Act((act >> 3) & 3);
  if (run.ActKind == Act::PublishVolume) {
    run.Extra = &volumes[volume_count];
    ReadVolume(&in, volume_count, run.Extra);
  }
  run.TheModel = &model;
  model.BeforeStart = [&run](size_t start) {
    if (start == run.ActAt) ActOnModel();
  };

  // Each volume arrives as its file protocol is installed.
  for (int v = 0; v < volume_count; ++v) {
    Publish(&volumes[v]);
    AddModelRecords(volumes[v], &model);
    model.Arrive(v, AprioriNames(volumes[v]));
  }

  Round(&model);
  TrustAll(&model);
  Round(&model);
  // The decoder may arrive; every SOR driver is scheduled.
  run.DecoderPresent = model.DecoderPresent = (flags & 4) != 0;
  ScheduleAll(&model);
  Round(&model);
  TrustAll(&model);
  Round(&model);

  DispatchWatcher = nullptr;
  TakeBack();
  g_run = nullptr;
  // Nothing the drivers installed, and no image of theirs, is left.
  for (int n = 0; n < 10; ++n) {
    EFI_GUID name = PoolName(n);
    VOID* interface = nullptr;
    Require(LocateProtocol(&name, nullptr, &interface) == EFI_NOT_FOUND);
  }
  static UINTN images_at_rest = ~UINTN{0};
  UINTN images = 0;
  EFI_HANDLE* handles = nullptr;
  if (LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), nullptr, &images,
                         &handles) == EFI_SUCCESS) {
    Require(FreePool(handles) == EFI_SUCCESS);
  }
  if (images_at_rest == ~UINTN{0}) images_at_rest = images;
  Require(images == images_at_rest);
  const char* why = nullptr;
  Require(CheckDatabaseInvariants(&why));
  Require(CheckPoolInvariants(&why));
  const UINT64 free_now = FreeMemoryBytes();
  if (g_steady_free == 0) g_steady_free = free_now;
  Require(free_now + 0x20000 >= g_steady_free);
  return 0;
}
