// Shared set-up of the volume tests: volumes built with fvtool from manifest
// text, edits that keep or break their checksums on purpose, a booted core
// to publish them in, and a flash driver's block protocol that serves a
// volume from its own bytes, with faults on request.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/core_env.h"
#include "core/service_tables.h"
#include "core/start.h"
#include "fv/volume_internal.h"
#include "handle/handle.h"
#include "host/machine.h"
#include "memory/gcd.h"
#include "memory/memory.h"
#include "tools/fvtool/fvtool.h"

// GUIDs compared as values, and printed by name, in test expectations.
inline bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return CompareGuid(&a, &b); }
inline void PrintTo(const EFI_GUID& g, std::ostream* out) { *out << fvtool::GuidToString(g); }

namespace fvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Build(const std::string& manifest) {
  fvtool::Volume volume;
  std::string error;
  Bytes out;
  EXPECT_TRUE(fvtool::ParseManifest(manifest, ".", {}, &volume, &error)) << error;
  EXPECT_TRUE(fvtool::BuildVolume(volume, &out, &error)) << error;
  return out;
}

inline EFI_GUID Guid(const char* text) {
  EFI_GUID g{};
  EXPECT_TRUE(fvtool::ParseGuid(text, &g)) << text;
  return g;
}

inline EFI_FIRMWARE_VOLUME_HEADER* HeaderOf(Bytes& v) { return reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data()); }

// Makes the header's 16-bit sum zero again after an edit.
inline void ResealHeader(Bytes& v) {
  EFI_FIRMWARE_VOLUME_HEADER* h = HeaderOf(v);
  h->Checksum = 0;
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < h->HeaderLength; i += 2) sum = uint16_t(sum + (v[i] | v[i + 1] << 8));
  h->Checksum = uint16_t(-sum);
}

// Offset of the header of the file named `name` (found by its name bytes
// on an 8-byte boundary), or 0.
inline size_t FileOffset(const Bytes& v, const EFI_GUID& name) {
  for (size_t at = 0; at + sizeof(EFI_GUID) <= v.size(); at += 8) {
    if (std::memcmp(&v[at], &name, sizeof(name)) == 0) return at;
  }
  ADD_FAILURE() << "no file " << fvtool::GuidToString(name);
  return 0;
}

inline EFI_FFS_FILE_HEADER* FileAt(Bytes& v, size_t at) { return reinterpret_cast<EFI_FFS_FILE_HEADER*>(&v[at]); }

// Recomputes a file's header checksum (and its data checksum when the file
// has one) after an edit, so that only the edit itself is a fault.
inline void ResealFile(Bytes& v, size_t at) {
  EFI_FFS_FILE_HEADER* f = FileAt(v, at);
  const uint32_t header = FfsFileHeaderSize(f);
  const uint32_t size = FfsFileSize(f);
  f->IntegrityCheck.Checksum.Header = 0;
  const uint8_t file_sum = f->IntegrityCheck.Checksum.File;
  const uint8_t state = f->State;
  f->IntegrityCheck.Checksum.File = 0;
  f->State = 0;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < header; ++i) sum = uint8_t(sum + v[at + i]);
  f->IntegrityCheck.Checksum.Header = uint8_t(-sum);
  f->State = state;
  f->IntegrityCheck.Checksum.File = file_sum;
  if ((f->Attributes & FFS_ATTRIB_CHECKSUM) != 0 && size >= header && at + size <= v.size()) {
    uint8_t data = 0;
    for (uint32_t i = header; i < size; ++i) data = uint8_t(data + v[at + i]);
    f->IntegrityCheck.Checksum.File = uint8_t(-data);
  }
}

// Sets a file's state as a volume of that polarity stores it.
inline void SetState(Bytes& v, size_t at, uint8_t state_bits, bool polarity) {
  FileAt(v, at)->State = polarity ? uint8_t(~state_bits) : state_bits;
}

// What GetNextFile reported of one file.
struct Listed {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  UINTN Size;
};

inline std::vector<Listed> ListFiles(const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, EFI_FV_FILETYPE type = 0) {
  std::vector<Listed> files;
  UINT64 key = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    Listed f{};
    f.Type = type;
    if (fv->GetNextFile(fv, &key, &f.Type, &f.Name, &f.Attributes, &f.Size) != EFI_SUCCESS) break;
    files.push_back(f);
  }
  return files;
}

// The data of a file read whole into pool (freed here), or empty on failure.
inline Bytes ReadWhole(const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name, EFI_STATUS* status = nullptr) {
  VOID* buffer = nullptr;
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  const EFI_STATUS s = fv->ReadFile(fv, &name, &buffer, &size, &type, &attributes, &auth);
  if (status != nullptr) *status = s;
  Bytes out;
  if (s != EFI_SUCCESS) return out;
  out.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);
  return out;
}

inline EFI_FIRMWARE_VOLUME2_PROTOCOL* FileProtocolOn(EFI_HANDLE handle) {
  VOID* fv = nullptr;
  if (HandleProtocol(handle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), &fv) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(fv);
}

inline EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* BlockProtocolOn(EFI_HANDLE handle) {
  VOID* fvb = nullptr;
  if (HandleProtocol(handle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID), &fvb) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(fvb);
}

inline std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) {
  EFI_HANDLE* buffer = nullptr;
  UINTN n = 0;
  std::vector<EFI_HANDLE> out;
  if (LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&guid), nullptr, &n, &buffer) != EFI_SUCCESS) return out;
  out.assign(buffer, buffer + n);
  EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);
  return out;
}

// A flash driver's block protocol over its own copy of a volume: blocks of
// the sizes in `Runs` (which need not match the header), with the given
// attributes (by default reads enabled, erased bytes 0xFF, not memory-mapped). Reads are logged, and can be made to
// deliver fewer bytes than asked or to fail.
class FlashBlocks {
 public:
  struct Run {
    uint64_t Count;
    uint64_t Size;
  };
  struct ReadCall {
    EFI_LBA Lba;
    UINTN Offset;
    UINTN Bytes;
  };

  FlashBlocks(Bytes image, std::vector<Run> runs,
              EFI_FVB_ATTRIBUTES_2 attributes = EFI_FVB2_READ_STATUS | EFI_FVB2_ERASE_POLARITY)
      : image_(std::move(image)), runs_(std::move(runs)), attributes_(attributes) {
    instance_.Protocol = {GetAttributes, SetAttributes, GetPhysicalAddress, GetBlockSize, Read, Write, Erase,
                          nullptr};
    instance_.Owner = this;
  }

  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Protocol() { return &instance_.Protocol; }
  Bytes& Image() { return image_; }
  const std::vector<ReadCall>& Reads() const { return reads_; }

  // From the `n`th read on (0 = the first), reads fail with `status`.
  void FailReadsFrom(size_t n, EFI_STATUS status) {
    fail_from_ = n;
    fail_status_ = status;
  }
  // From the `n`th read on, reads deliver `missing` bytes fewer than they
  // should while still reporting success.
  void ShortReadsFrom(size_t n, UINTN missing) {
    short_from_ = n;
    missing_ = missing;
  }

 private:
  struct Instance {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Protocol;
    FlashBlocks* Owner;
  };
  static FlashBlocks* Self(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p) {
    return reinterpret_cast<const Instance*>(p)->Owner;
  }
  // The block's start and size, or false past the last block.
  bool Locate(EFI_LBA lba, uint64_t* start, uint64_t* size, uint64_t* left_in_run) const {
    uint64_t at = 0;
    for (const Run& r : runs_) {
      if (lba < r.Count) {
        *start = at + lba * r.Size;
        *size = r.Size;
        *left_in_run = r.Count - lba;
        return true;
      }
      lba -= r.Count;
      at += r.Count * r.Size;
    }
    return false;
  }

  static EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p, EFI_FVB_ATTRIBUTES_2* a) {
    *a = Self(p)->attributes_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_FVB_ATTRIBUTES_2*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p,
                                              EFI_PHYSICAL_ADDRESS* address) {
    if ((Self(p)->attributes_ & EFI_FVB2_MEMORY_MAPPED) == 0) return EFI_UNSUPPORTED;
    *address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Self(p)->image_.data());
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p, EFI_LBA lba, UINTN* size,
                                        UINTN* count) {
    uint64_t start = 0, block = 0, left = 0;
    if (!Self(p)->Locate(lba, &start, &block, &left)) return EFI_INVALID_PARAMETER;
    *size = block;
    *count = left;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p, EFI_LBA lba, UINTN offset,
                                UINTN* bytes, UINT8* buffer) {
    FlashBlocks* self = Self(p);
    const size_t call = self->reads_.size();
    self->reads_.push_back({lba, offset, *bytes});
    if (call >= self->fail_from_) return self->fail_status_;
    uint64_t start = 0, block = 0, left = 0;
    if (!self->Locate(lba, &start, &block, &left) || offset > block) {
      *bytes = 0;
      return EFI_BAD_BUFFER_SIZE;
    }
    UINTN n = std::min<uint64_t>(*bytes, block - offset);
    const bool clipped = n != *bytes;
    // The geometry may claim more than the image holds; past it reads zeros.
    for (UINTN i = 0; i < n; ++i) {
      const uint64_t at = start + offset + i;
      buffer[i] = at < self->image_.size() ? self->image_[at] : 0;
    }
    if (call >= self->short_from_ && n >= self->missing_) n -= self->missing_;
    *bytes = n;
    return clipped ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Write(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_LBA, UINTN, UINTN*, UINT8*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Erase(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, ...) { return EFI_UNSUPPORTED; }

  Bytes image_;
  std::vector<Run> runs_;
  EFI_FVB_ATTRIBUTES_2 attributes_;
  Instance instance_{};
  std::vector<ReadCall> reads_;
  size_t fail_from_ = SIZE_MAX;
  EFI_STATUS fail_status_ = EFI_SUCCESS;
  size_t short_from_ = SIZE_MAX;
  UINTN missing_ = 0;
};

// A core brought up to where drivers would run, with the volumes given to
// WithHandOffVolume() listed in its hand-off list.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {}

  void WithHandOffVolume(const Bytes& volume) { hand_off_.push_back(volume); }
  void WithArena(uint64_t bytes) { options_.arena_size = bytes; }

  void Boot() {
    machine_ = std::make_unique<host::Machine>(options_);
    for (const Bytes& v : hand_off_) {
      const uint64_t at = machine_->Place(v.data(), v.size(), 0x10000);
      machine_->Hobs().AddFv(at, v.size());
      hand_off_at_.push_back(at);
    }
    void* list = machine_->Finish();
    ASSERT_EQ(core_test::RunUntilHalt([&] { CoreStartBringUp(list); }), "");
  }

  // Copies the volume into new boot-services pages at `shift` bytes past a
  // 64 KiB boundary and returns its address; the pages stay allocated.
  EFI_PHYSICAL_ADDRESS PlaceInMemory(const Bytes& v, UINT64 shift = 0) {
    const UINT64 pages = BytesToPages(v.size() + shift + 0x10000);
    EFI_PHYSICAL_ADDRESS at = 0;
    EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &at), EFI_SUCCESS);
    const EFI_PHYSICAL_ADDRESS base = AlignUp(at, 0x10000) + shift;
    std::memcpy(reinterpret_cast<void*>(base), v.data(), v.size());
    return base;
  }

  // The file protocol of the volume published from `base`, or null.
  static EFI_FIRMWARE_VOLUME2_PROTOCOL* FileProtocolAt(EFI_PHYSICAL_ADDRESS base) {
    for (EFI_HANDLE h : HandlesWith(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID)) {
      const VolumeBlockDevice* d = OwnVolumeBlockDevice(BlockProtocolOn(h));
      if (d != nullptr && d->BaseAddress == base) return FileProtocolOn(h);
    }
    return nullptr;
  }

  // Installs a flash driver's block protocol on a new handle, which makes the
  // file layer look at it; returns the handle.
  static EFI_HANDLE InstallFlash(FlashBlocks& flash) {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(InstallProtocolInterface(&h, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID),
                                       EFI_NATIVE_INTERFACE, flash.Protocol()),
              EFI_SUCCESS);
    return h;
  }

  static void ExpectSound(const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv) {
    const VolumeDevice* d = OwnVolumeDevice(fv);
    ASSERT_NE(d, nullptr);
    const char* why = "";
    EXPECT_TRUE(CheckVolumeDeviceInvariants(d, &why)) << why;
  }

  host::MachineOptions options_;
  std::unique_ptr<host::Machine> machine_;
  std::vector<Bytes> hand_off_;
  std::vector<uint64_t> hand_off_at_;
};

}  // namespace fvtest
