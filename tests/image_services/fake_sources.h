// Image sources of the tests: a firmware volume, a simple file system and
// load-file devices, each recording how the core used it, and the security
// protocols with a chosen verdict.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "efi/protocol/firmware_volume2.h"
#include "efi/protocol/load_file.h"
#include "efi/protocol/simple_file_system.h"
#include "image/image_source.h"
#include "image_services/image_services_env.h"

namespace image_services_test {

// Gives tests image sources and security protocols whose answers they choose and whose calls they
// can inspect. A test fills the public fields and installs the Protocol member; the core then
// calls the static functions, which cast This back to the fake, log the call and answer from the
// fields. The fake must therefore outlive its use by the core. The firmware volume returns new
// pool buffers made by PoolCopy, which pass to the caller, while the file system and load-file
// fakes write into the caller's buffer.
inline VOID* PoolCopy(const std::vector<uint8_t>& bytes) {
  VOID* buffer = nullptr;
  EXPECT_EQ(BootServices->AllocatePool(EfiBootServicesData, bytes.size(), &buffer), EFI_SUCCESS);
  std::memcpy(buffer, bytes.data(), bytes.size());
  return buffer;
}

// Installs `protocol` with `interface` (and a second pair when given) and
// the device path `path` on one new handle.
inline EFI_HANDLE InstallDevice(const EFI_GUID& protocol, VOID* interface, PathBuilder& path,
                                const EFI_GUID* second = nullptr, VOID* second_interface = nullptr) {
  // A null handle asks the core to create a new one rather than add to an existing one.
  EFI_HANDLE handle = nullptr;
  // The variadic call reads GUID and interface pairs up to a null GUID, so both forms end in
  // nullptr. The handle database keeps the path pointer itself, so the PathBuilder must stay alive
  // and unchanged while the handle exists.
  EXPECT_EQ(second == nullptr ? BootServices->InstallMultipleProtocolInterfaces(
                                    &handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.Path(), &protocol, interface, nullptr)
                              : BootServices->InstallMultipleProtocolInterfaces(
                                    &handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.Path(), &protocol, interface, second,
                                    second_interface, nullptr),
            EFI_SUCCESS);
  return handle;
}

// Protocol comes first: the core hands back its address as This.
struct FakeVolume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol{};
  struct File {
    // One entry per section type, which is why ReadSection finds nothing for an instance other
    // than 0.
    std::map<EFI_SECTION_TYPE, std::vector<uint8_t>> Sections;
    // Left empty, the file is not found by ReadFile even when it has sections.
    std::vector<uint8_t> Whole;
  };
  std::map<std::string, File> Files;  // by GUID bytes
  UINT32 SectionAuthentication = 0;
  UINT32 FileAuthentication = 0;
  std::vector<std::pair<EFI_SECTION_TYPE, UINTN>> SectionReads;
  UINT32 FileReads = 0;

  // The explicit length of 16 keeps zero bytes inside the GUID; without it the string would stop
  // at the first one.
  static std::string Key(const EFI_GUID* g) { return std::string(reinterpret_cast<const char*>(g), 16); }
  static FakeVolume* Self(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This) {
    return reinterpret_cast<FakeVolume*>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(This));
  }
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name,
                                       EFI_SECTION_TYPE type, UINTN instance, VOID** buffer, UINTN* size,
                                       UINT32* authentication) {
    FakeVolume* self = Self(This);
    // Recorded before the lookup, so a test also sees reads that found nothing and the order in
    // which section types were tried.
    self->SectionReads.push_back({type, instance});
    *authentication = self->SectionAuthentication;
    auto file = self->Files.find(Key(name));
    if (file == self->Files.end()) return EFI_NOT_FOUND;
    auto section = file->second.Sections.find(type);
    if (section == file->second.Sections.end() || instance != 0) return EFI_NOT_FOUND;
    // Only the form where the volume allocates the buffer is supported, so the caller has to pass
    // in a null pointer.
    if (*buffer != nullptr) return EFI_INVALID_PARAMETER;
    *buffer = PoolCopy(section->second);
    *size = section->second.size();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name, VOID** buffer,
                                    UINTN* size, EFI_FV_FILETYPE* type, EFI_FV_FILE_ATTRIBUTES* attributes,
                                    UINT32* authentication) {
    FakeVolume* self = Self(This);
    self->FileReads++;
    *authentication = self->FileAuthentication;
    auto file = self->Files.find(Key(name));
    if (file == self->Files.end() || file->second.Whole.empty()) return EFI_NOT_FOUND;
    if (*buffer != nullptr) return EFI_INVALID_PARAMETER;
    *buffer = PoolCopy(file->second.Whole);
    *size = file->second.Whole.size();
    *type = EFI_FV_FILETYPE_DRIVER;
    *attributes = 0;
    return EFI_SUCCESS;
  }
  FakeVolume() {
    Protocol.ReadSection = ReadSection;
    Protocol.ReadFile = ReadFile;
  }
  // Indexing creates the file on first use, so AddPe32 and AddWhole can fill the same name in
  // either order. Adding again replaces the earlier bytes.
  void AddPe32(const EFI_GUID& name, const std::vector<uint8_t>& image) { Files[Key(&name)].Sections[EFI_SECTION_PE32] = image; }
  void AddWhole(const EFI_GUID& name, const std::vector<uint8_t>& bytes) { Files[Key(&name)].Whole = bytes; }
};

// A file system of named files and folders; handles are records of the fake.
struct FakeFileSystem {
  // OpenVolume casts This back to the fake, so this member has to stay first.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol{};
  struct Handle {
    // Comes first because H turns the EFI_FILE_PROTOCOL pointer back into its Handle.
    EFI_FILE_PROTOCOL File;
    FakeFileSystem* Owner;
    std::u16string Path;  // "" for the root
  };
  std::map<std::u16string, std::vector<uint8_t>> Files;  // path from the root, e.g. u"EFI/BOOT/x.efi"
  std::vector<std::u16string> Folders;
  std::vector<std::pair<std::u16string, std::u16string>> Opens;  // from, name
  // Goes up in NewHandle and down in Close, so a value above zero after a load means that a file
  // or folder was left open.
  int OpenHandles = 0;
  int Reads = 0;

  static Handle* H(EFI_FILE_PROTOCOL* f) { return reinterpret_cast<Handle*>(f); }
  // The handle belongs to whoever opened it until Close deletes it. The value-initialisation
  // leaves the other function pointers null, so a caller can use just the four set here.
  Handle* NewHandle(const std::u16string& path) {
    auto* h = new Handle{};
    h->File.Revision = 0x00010000;
    h->File.Open = Open;
    h->File.Close = Close;
    h->File.Read = Read;
    h->File.GetInfo = GetInfo;
    h->Owner = this;
    h->Path = path;
    OpenHandles++;
    return h;
  }
  // Folders are not derived from file paths: with the file u"EFI/BOOT/x.efi" alone, opening u"EFI"
  // fails until u"EFI" is listed in Folders.
  bool IsFolder(const std::u16string& p) const {
    if (p.empty()) return true;
    for (const auto& f : Folders)
      if (f == p) return true;
    return false;
  }
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** root) {
    *root = &reinterpret_cast<FakeFileSystem*>(This)->NewHandle(u"")->File;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** out, CHAR16* name, UINT64 mode, UINT64) {
    Handle* from = H(This);
    FakeFileSystem* fs = from->Owner;
    std::u16string n(name);
    // Keeps the name exactly as asked for, including opens that are refused or miss.
    fs->Opens.push_back({from->Path, n});
    if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
    // From the root the name is the whole path; from u"EFI" the name u"BOOT" gives u"EFI/BOOT".
    // Separators are not converted, so a name with backslashes does not match a key written with
    // slashes.
    std::u16string path = from->Path.empty() ? n : from->Path + u"/" + n;
    if (!fs->IsFolder(path) && fs->Files.find(path) == fs->Files.end()) return EFI_NOT_FOUND;
    *out = &fs->NewHandle(path)->File;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* This) {
    // The count has to change before the delete, since Owner is read from the handle.
    H(This)->Owner->OpenHandles--;
    delete H(This);
    return EFI_SUCCESS;
  }
  // No file position is kept, so a read starts at the first byte whatever was read before. This
  // suits a caller that takes the whole file in one call.
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* This, UINTN* size, VOID* buffer) {
    Handle* h = H(This);
    h->Owner->Reads++;
    auto f = h->Owner->Files.find(h->Path);
    if (f == h->Owner->Files.end()) return EFI_DEVICE_ERROR;
    *size = std::min<UINTN>(*size, f->second.size());
    std::memcpy(buffer, f->second.data(), *size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL* This, EFI_GUID* type, UINTN* size, VOID* buffer) {
    if (!CompareGuid(type, &EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
    Handle* h = H(This);
    // Room is asked for by path length, two bytes a character: the 14 characters of
    // u"EFI/BOOT/x.efi" add 28 bytes. The name itself stays zeroed, so callers can rely on the
    // size and the attribute but not on FileName.
    const UINTN needed = sizeof(EFI_FILE_INFO) + 2 * h->Path.size();
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<EFI_FILE_INFO*>(buffer);
    std::memset(info, 0, needed);
    info->Size = needed;
    auto f = h->Owner->Files.find(h->Path);
    info->FileSize = f == h->Owner->Files.end() ? 0 : f->second.size();
    info->Attribute = h->Owner->IsFolder(h->Path) ? EFI_FILE_DIRECTORY : 0;
    *size = needed;
    return EFI_SUCCESS;
  }
  FakeFileSystem() { Protocol.OpenVolume = OpenVolume; }
};

// A load-file device for the usual two calls: without a buffer, or with one too small, it reports
// the size; with enough room it copies Bytes. The path is logged as a copy, so it can be compared
// after the caller has freed its own.
struct FakeLoadFile {
  EFI_LOAD_FILE_PROTOCOL Protocol{};
  std::vector<uint8_t> Bytes;
  // A larger value makes the two calls disagree: with 100 bytes and a reported 4096, the caller
  // allocates 4096 and is then told 100. It must not be below the size of Bytes, as the copy
  // writes them in full.
  UINTN ReportedSize = 0;  // 0: the size of Bytes
  // Checked once the buffer is large enough, so the sizing call still works and the failure comes
  // after the caller has allocated.
  EFI_STATUS SecondStatus = EFI_SUCCESS;
  struct Call {
    std::vector<uint8_t> Path;
    BOOLEAN BootPolicy;
    bool WithBuffer;
  };
  std::vector<Call> Calls;

  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot,
                                    UINTN* size, VOID* buffer) {
    auto* self = reinterpret_cast<FakeLoadFile*>(This);
    self->Calls.push_back({PathBytes(path), boot, buffer != nullptr});
    const UINTN want = self->ReportedSize != 0 ? self->ReportedSize : self->Bytes.size();
    if (buffer == nullptr || *size < want) {
      *size = want;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (EFI_ERROR(self->SecondStatus)) return self->SecondStatus;
    std::memcpy(buffer, self->Bytes.data(), self->Bytes.size());
    *size = self->Bytes.size();
    return EFI_SUCCESS;
  }
  FakeLoadFile() { Protocol.LoadFile = LoadFile; }
};
static_assert(offsetof(FakeLoadFile, Protocol) == 0);

struct FakeSecurity {
  EFI_SECURITY_ARCH_PROTOCOL Protocol{};
  // Returned for each request, whatever the path or authentication value; set it before the load
  // under test.
  EFI_STATUS Verdict = EFI_SUCCESS;
  struct Call {
    UINT32 Authentication;
    std::vector<uint8_t> Path;
  };
  std::vector<Call> Calls;
  static EFI_STATUS EFIAPI State(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 authentication,
                                 const EFI_DEVICE_PATH_PROTOCOL* file) {
    auto* self = reinterpret_cast<FakeSecurity*>(const_cast<EFI_SECURITY_ARCH_PROTOCOL*>(This));
    self->Calls.push_back({authentication, PathBytes(file)});
    return self->Verdict;
  }
  FakeSecurity() { Protocol.FileAuthenticationState = State; }
  void Install() {
    core_test::InstallThroughTable(EFI_SECURITY_ARCH_PROTOCOL_GUID, &Protocol);
    // Shows that the core picked up the installed protocol; otherwise the verdict would not be
    // consulted and a test could pass for the wrong reason.
    EXPECT_EQ(SecurityArch, &Protocol);
  }
};
static_assert(offsetof(FakeSecurity, Protocol) == 0);

struct FakeSecurity2 {
  EFI_SECURITY2_ARCH_PROTOCOL Protocol{};
  EFI_STATUS Verdict = EFI_SUCCESS;
  struct Call {
    std::vector<uint8_t> Path;
    // The address alone is kept, not the contents. Compare it, but do not read through it once the
    // load has returned.
    VOID* Buffer;
    UINTN Size;
    BOOLEAN BootPolicy;
  };
  std::vector<Call> Calls;
  static EFI_STATUS EFIAPI Authenticate(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* path,
                                        VOID* buffer, UINTN size, BOOLEAN boot) {
    auto* self = reinterpret_cast<FakeSecurity2*>(const_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(This));
    self->Calls.push_back({PathBytes(path), buffer, size, boot});
    return self->Verdict;
  }
  FakeSecurity2() { Protocol.FileAuthentication = Authenticate; }
  void Install() {
    core_test::InstallThroughTable(EFI_SECURITY2_ARCH_PROTOCOL_GUID, &Protocol);
    EXPECT_EQ(Security2Arch, &Protocol);
  }
};
static_assert(offsetof(FakeSecurity2, Protocol) == 0);

}  // namespace image_services_test
