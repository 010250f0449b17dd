// Shared set-up of the section tests: section streams written by fvtool from
// manifest text, exactly sized buffers for the sanitizer, and a decoder of
// GUID-defined sections that a test installs the way a driver would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/core_env.h"
#include "event/event.h"
#include "fv/guided.h"
#include "fv/section_format.h"
#include "fv/section_stream_internal.h"
#include "handle/handle.h"
#include "memory/memory.h"
#include "tools/fvtool/fvtool.h"

namespace section_test {

using Bytes = std::vector<uint8_t>;

// The sections of a manifest's file body ("pe32 text \"a\" compress { ... }"),
// written as the file's data would hold them.
inline Bytes SectionsOf(const std::string& body, bool ffs3 = false) {
  const std::string manifest = std::string("volume { filesystem ") + (ffs3 ? "ffs3" : "ffs2") +
                               " file freeform 5AB0A3D1-8F3C-4E51-9A52-3C1D7E4B6F01 { " + body + " } }";
  fvtool::Volume volume;
  std::string error;
  EXPECT_TRUE(fvtool::ParseManifest(manifest, ".", {}, &volume, &error)) << error;
  Bytes out;
  if (volume.Files.size() != 1) return out;
  EXPECT_TRUE(fvtool::BuildSections(volume.Files[0].Sections, ffs3, &out, &error)) << error;
  return out;
}

// One section written by hand: a small common header and `contents`.
inline Bytes RawSection(uint8_t type, const Bytes& contents) {
  Bytes s(4);
  const uint32_t size = uint32_t(4 + contents.size());
  s[0] = uint8_t(size);
  s[1] = uint8_t(size >> 8);
  s[2] = uint8_t(size >> 16);
  s[3] = type;
  s.insert(s.end(), contents.begin(), contents.end());
  return s;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Heap bytes of exactly the stream's length, so that a read past the end
// is a sanitizer report, not a silent read of the vector's spare capacity.
class ExactBuffer {
 public:
  explicit ExactBuffer(const Bytes& bytes) : size_(bytes.size()), data_(new uint8_t[bytes.size() ? bytes.size() : 1]) {
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

// What one GetSection call produced.
struct Found {
  EFI_STATUS Status = EFI_SUCCESS;
  Bytes Contents;
  UINT32 Authentication = 0xDEADBEEF;
};

inline Found Get(UINTN stream, uint8_t type, UINTN instance, BOOLEAN allow_large = TRUE) {
  Found f;
  VOID* buffer = nullptr;
  UINTN size = 0;
  f.Status = GetSection(stream, &type, instance, &buffer, &size, &f.Authentication, allow_large);
  if (!EFI_ERROR(f.Status)) {
    f.Contents.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);
  }
  EXPECT_EQ(CheckSectionStreamInvariants(), nullptr);
  return f;
}

// A decoder of GUID-defined sections with its own GUID, installed by the
// test as a driver would: a configuration table holding the GUID and the
// extraction protocol under it. It hands out the section's data as it
// stands, with the authentication status it is told to report.
struct PassThroughDecoder {
  static constexpr EFI_GUID kGuid = MakeGuid("9C1E2F40-6B7A-4D3E-8F21-5A4B3C2D1E0F");
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL Protocol{Extract};
  EFI_GUID TableData = kGuid;
  EFI_HANDLE Handle = nullptr;
  UINT32 Reports = 0;
  UINT32 Calls = 0;
  EFI_STATUS Result = EFI_SUCCESS;
  // Runs inside ExtractSection, before it decodes, when set.
  void (*During)(PassThroughDecoder*) = nullptr;

  static PassThroughDecoder*& Current() {
    static PassThroughDecoder* current = nullptr;
    return current;
  }
  PassThroughDecoder() { Current() = this; }

  static EFI_STATUS EFIAPI Extract(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL*, const VOID* input, VOID** output,
                                   UINTN* size, UINT32* authentication) {
    PassThroughDecoder* self = Current();
    self->Calls++;
    if (self->During != nullptr) self->During(self);
    if (EFI_ERROR(self->Result)) return self->Result;
    const auto* section = static_cast<const UINT8*>(input);
    GuidDefinedFields fields;
    if (!ReadGuidDefinedFields(section, &fields)) return EFI_INVALID_PARAMETER;
    *size = fields.Size - fields.DataOffset;
    // An empty output still gets a buffer of its own, but nothing is read
    // for it: the data may end with the stream.
    *output = AllocateBootPool(*size != 0 ? *size : 1);
    if (*output != nullptr && *size != 0) std::memcpy(*output, section + fields.DataOffset, *size);
    *authentication = self->Reports;
    return EFI_SUCCESS;
  }
  void PublishTable() {
    ASSERT_EQ(BootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(&kGuid), &TableData), EFI_SUCCESS);
  }
  // Both, table first, as the core publishes its own decoders.
  void Publish() {
    PublishTable();
    InstallProtocol();
  }
  void InstallProtocol() {
    ASSERT_EQ(BootServices->InstallProtocolInterface(&Handle, const_cast<EFI_GUID*>(&kGuid), EFI_NATIVE_INTERFACE,
                                                     &Protocol),
              EFI_SUCCESS);
  }
};

inline std::string GuidText(const EFI_GUID& g) { return fvtool::GuidToString(g); }

// A booted core, ready to open streams.
class SectionTest : public core_test::BootedCore {
 protected:
  UINTN Open(ExactBuffer& buffer, UINT32 authentication = 0) {
    UINTN handle = 0;
    EXPECT_EQ(OpenSectionStream(buffer.size(), buffer.data(), FALSE, authentication, &handle), EFI_SUCCESS);
    return handle;
  }
};

}  // namespace section_test
