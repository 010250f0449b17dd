// Fuzzes the section layer: the input is a section stream in a heap block of
// exactly its size, searched by type and instance through every
// encapsulation (UEFI compression, LZMA through the core's own decoder, and
// a pass-through decoder of a second GUID that may arrive half way), then
// closed. The core is brought up once per process.
//
// Input: byte 0 the stream's authentication status, byte 1 flags (bit 0:
// large headers allowed; bit 1: the pass-through decoder arrives after the
// first round of searches; bit 2: its table comes before its protocol),
// bytes 2..5 four section types to search, the rest the stream.
//
// Checked: every status is one the layer gives; a section found twice has
// the same bytes and status, whether delivered into new pool or into the
// caller's buffer; the invariants hold after every call; closing leaves no
// stream and gives back all the memory the searches took.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/table_pointers.h"
#include "event/event_debug.h"
#include "core/start.h"
#include "fv/section_format.h"
#include "fv/section_stream_internal.h"
#include "handle/handle.h"
#include "host/machine.h"
#include "memory/memory.h"
#include "memory/memory_debug.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr EFI_GUID kPassThroughGuid = MakeGuid("9C1E2F40-6B7A-4D3E-8F21-5A4B3C2D1E0F");
EFI_GUID g_table_data = kPassThroughGuid;
EFI_HANDLE g_decoder_handle = nullptr;

EFI_STATUS EFIAPI PassThrough(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL*, const VOID* input, VOID** output,
                              UINTN* size, UINT32* authentication) {
  const auto* section = static_cast<const UINT8*>(input);
  GuidDefinedFields fields;
  if (!ReadGuidDefinedFields(section, &fields) || fields.DataOffset > fields.Size) return EFI_INVALID_PARAMETER;
  *size = fields.Size - fields.DataOffset;
  // An empty output still gets a buffer of its own, but nothing is read
  // for it: the data may end with the stream.
  *output = AllocateBootPool(*size != 0 ? *size : 1);
  if (*output != nullptr && *size != 0) std::memcpy(*output, section + fields.DataOffset, *size);
  *authentication = EFI_AUTH_STATUS_IMAGE_SIGNED;
  return *output == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL g_pass_through = {PassThrough};

void BringUp() {
  static host::Machine* machine = nullptr;
  if (machine != nullptr) return;
  host::MachineOptions options;
  options.arena_size = 16ull << 20;
  machine = new host::Machine(options);
  CoreStartBringUp(machine->Finish());
}

void DecoderArrives(bool table_first) {
  auto table = [] {
    Require(BootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(&kPassThroughGuid), &g_table_data) ==
            EFI_SUCCESS);
  };
  if (table_first) table();
  Require(InstallProtocolInterface(&g_decoder_handle, const_cast<EFI_GUID*>(&kPassThroughGuid),
                                   EFI_NATIVE_INTERFACE, &g_pass_through) == EFI_SUCCESS);
  if (!table_first) table();
}

void DecoderLeaves() {
  (void)BootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(&kPassThroughGuid), nullptr);
  if (g_decoder_handle != nullptr) {
    Require(UninstallProtocolInterface(g_decoder_handle, const_cast<EFI_GUID*>(&kPassThroughGuid),
                                       &g_pass_through) == EFI_SUCCESS);
    g_decoder_handle = nullptr;
  }
}

bool Expected(EFI_STATUS s) {
  return s == EFI_SUCCESS || s == EFI_NOT_FOUND || s == EFI_PROTOCOL_ERROR || s == EFI_VOLUME_CORRUPTED ||
         s == EFI_UNSUPPORTED || s == EFI_INVALID_PARAMETER || s == EFI_BAD_BUFFER_SIZE ||
         s == EFI_OUT_OF_RESOURCES;
}

// Searches every instance of `type` (at most 16) and checks each found
// section against a second delivery into a buffer of the caller's.
void SearchAll(UINTN stream, uint8_t type, BOOLEAN allow_large) {
  for (UINTN instance = 0; instance < 16; ++instance) {
    VOID* buffer = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    const EFI_STATUS status = GetSection(stream, &type, instance, &buffer, &size, &authentication, allow_large);
    Require(Expected(status));
    Require(CheckSectionStreamInvariants() == nullptr);
    if (status != EFI_SUCCESS) return;
    std::vector<uint8_t> again(size + 1, 0x5A);
    VOID* mine = again.data();
    UINTN capacity = size;
    UINT32 second = 0;
    Require(GetSection(stream, &type, instance, &mine, &capacity, &second, allow_large) == EFI_SUCCESS);
    Require(mine == again.data() && capacity == size && second == authentication && again[size] == 0x5A);
    Require(size == 0 || std::memcmp(buffer, again.data(), size) == 0);
    Require(FreePool(buffer) == EFI_SUCCESS);
  }
}

// One open, the searches and the close.
void Walk(const uint8_t* data, size_t size) {
  const UINT32 opened_status = data[0];
  const BOOLEAN allow_large = (data[1] & 1) != 0;
  const bool arrives = (data[1] & 2) != 0;
  const bool table_first = (data[1] & 4) != 0;
  const uint8_t* types = data + 2;
  const size_t length = size - 6;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[length ? length : 1]);
  if (length != 0) std::memcpy(bytes.get(), data + 6, length);

  const UINT64 events_before = LiveEventCount;
  UINTN stream = 0;
  Require(OpenSectionStream(length, bytes.get(), FALSE, opened_status, &stream) == EFI_SUCCESS);

  VOID* whole = nullptr;
  UINTN whole_size = 0;
  UINT32 whole_status = 0;
  Require(GetSection(stream, nullptr, 0, &whole, &whole_size, &whole_status, allow_large) == EFI_SUCCESS);
  Require(whole_size == length && whole_status == opened_status);
  Require(length == 0 || std::memcmp(whole, bytes.get(), length) == 0);
  Require(FreePool(whole) == EFI_SUCCESS);

  for (int i = 0; i < 4; ++i) SearchAll(stream, types[i], allow_large);
  if (arrives) {
    DecoderArrives(table_first);
    Require(CheckSectionStreamInvariants() == nullptr);
    for (int i = 0; i < 4; ++i) SearchAll(stream, types[i], allow_large);
  }
  SearchAll(stream, EFI_SECTION_ALL, allow_large);

  Require(CloseSectionStream(stream, FALSE) == EFI_SUCCESS);
  Require(IsListEmpty(&StreamList));
  Require(LiveEventCount == events_before);
  DecoderLeaves();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BringUp();
  if (size < 6) return 0;
  // The first walk leaves what the database keeps for good (a record for
  // every GUID a waiting section watched); the second must give back every
  // byte it took.
  Walk(data, size);
  const UINT64 free_before = FreeMemoryBytes();
  Walk(data, size);
  Require(FreeMemoryBytes() == free_before);
  const char* why = nullptr;
  Require(CheckPoolInvariants(&why));
  return 0;
}
