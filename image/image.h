// Image services: LoadImage, StartImage, Exit and UnloadImage, the
// load-PE-image protocol, and the loaded-image record behind every image.
//
// Rules for image services:
//   - a record reached through a handle is trusted only once it is found on
//     the list of live records and its tag checks; FreeImageRecord clears
//     the tag before anything else, so a record on its way out is refused;
//   - every call into other code (entry points, Unload functions, the
//     security and EBC protocols, image sources) is made with no lock held,
//     and a record is proven again after such a call before it is touched;
//   - StartImage calls the entry point inside a saved jump context, and Exit
//     resumes that context from any depth of the image's own calls; Exit is
//     accepted only for the innermost running image;
//   - the record of an image whose start is under way (from StartImage's
//     first call that can run other code to its last touch of the record)
//     is never freed: UnloadImage refuses it.
#pragma once

#include "arch/jump_context.h"
#include "efi/hob.h"
#include "efi/protocol/arch.h"
#include "efi/protocol/ebc.h"
#include "efi/protocol/loaded_image.h"
#include "efi/tables.h"
#include "image/pe_loader.h"

inline constexpr UINT64 kLoadedImageRecordTag = Tag64("ldri");
inline constexpr UINT64 kPeLoaderTag = Tag64("lpei");

// Size of the pool block that holds a start context (rounded up to 8 inside).
inline constexpr UINTN kJumpBufferSize = 256;
static_assert(sizeof(JumpContext) + 7 <= kJumpBufferSize);

struct LoadedImageRecord {
  UINT64 Tag;  // "ldri"
  EFI_HANDLE Handle;
  UINT64 ImageKind;  // subsystem: 10 application, 11 boot driver, 12 runtime driver, 13 ROM
  UINT8 Started;
  EFI_IMAGE_ENTRY_POINT Entry;  // the entry point, or the EBC thunk
  EFI_LOADED_IMAGE_PROTOCOL Info;
  UINT64 PagesBase;  // first page of the image's pages (before alignment); 0 once freed
  UINT64 PageCount;
  EFI_TPL SavedTpl;
  EFI_STATUS ExitStatus;
  UINT64 ExitDataSize;
  VOID* ExitData;
  VOID* JumpBufferRaw;  // non-null exactly while StartImage is under way for the image
  JumpContext* ResumeContext;
  UINT16 MachineType;
  EFI_EBC_PROTOCOL* EbcInterface;
  EFI_RUNTIME_IMAGE_ENTRY* RuntimeEntry;
  EFI_DEVICE_PATH_PROTOCOL* ImageDevicePath;
  LoaderContext Context;
  EFI_STATUS LoadStatus;
  // On ImageRecordList while the record is live.
  LIST_ENTRY RecordLink;
  // 1 while a load or an Unload function is under way: the services refuse
  // the record meanwhile.
  UINT8 Busy;
};
static_assert(offsetof(LoadedImageRecord, Handle) == 8);
static_assert(offsetof(LoadedImageRecord, Info) == 40);

// The core's own image, and the image running now (the core's at start-up).
extern LoadedImageRecord CoreImageRecord;
extern LoadedImageRecord* RunningImage;
// Set by LoadImage with BootPolicy TRUE; the next StartImage consumes it.
extern BOOLEAN BootPolicyLoadSeen;

// What the dispatcher needs to give the core's loaded image a device and a
// file path once the volume holding the core's file is published.
struct CoreFile {
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage;
  EFI_GUID* FileName;
};
extern CoreFile CoreFileRecord;

// The core's load-PE-image protocol instance.
struct PeLoaderPrivate {
  UINT64 Tag;  // "lpei"
  EFI_HANDLE Handle;
  EFI_LOAD_PE_IMAGE_PROTOCOL Pe;
};
extern PeLoaderPrivate PeLoaderInstance;

// Boot services.
EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                            VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle);
EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData);
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle);

// The load behind LoadImage and LoadPeImage. DstBuffer 0 lets the core
// allocate the pages; *NumberOfPages (optional) gives the caller's page
// count and receives the count needed. Attributes: the LoadPeImage bits.
EFI_STATUS LoadImageShared(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                           VOID* SourceBuffer, UINT64 SourceSize, EFI_PHYSICAL_ADDRESS DstBuffer,
                           UINTN* NumberOfPages, EFI_HANDLE* ImageHandle, EFI_PHYSICAL_ADDRESS* EntryPoint,
                           UINT32 Attributes);

// The dispatcher's Trust: an image whose load the security protocol rated
// a violation may be started after all. EFI_INVALID_PARAMETER for a handle
// that is no live image.
EFI_STATUS TrustLoadedImage(EFI_HANDLE ImageHandle);

// The live record behind an image handle, or null.
LoadedImageRecord* RecordFromHandle(EFI_HANDLE ImageHandle);
// Undoes a load: closes the image's opens, removes its debug entry and its
// protocols, unregisters a runtime driver, frees its pages (when FreePages)
// and the record.
VOID FreeImageRecord(LoadedImageRecord* Record, BOOLEAN FreePages);

// Start-up: fills the core's own record from its module allocation record,
// puts it on the list of live records and installs its loaded-image
// protocol; the handle becomes OwnImageHandle and the record RunningImage.
EFI_STATUS InstallCoreImageRecord(const EFI_HOB_MEMORY_ALLOCATION_MODULE* Module);

// The memory attributes bookkeeping of runtime drivers: AddImageLayoutRecord
// and RemoveImageLayoutRecord of memory/attributes_table.h, called when a
// runtime driver is registered and when it is freed. Tests may put
// observers in their place; null skips the call.
typedef VOID (*ImageLayoutHook)(EFI_RUNTIME_IMAGE_ENTRY* Entry);
extern ImageLayoutHook AddImageLayoutRecordHook;
extern ImageLayoutHook RemoveImageLayoutRecordHook;
