// The sample BDS on the machine: COM1 for its text, QEMU's exit device
// when no reset driver ended the run, and the boot option that the QEMU
// command line asks for (boot_command_line.h).
#include "drivers/bare/machine_exit.h"
#include "drivers/bare/port_io.h"
#include "drivers/bare/serial.h"
#include "drivers/bds/bds_backend.h"
#include "drivers/bds/boot_command_line.h"
#include "drivers/bds/boot_options.h"
#include "drivers/bds/load_option.h"
#include "drivers/lib/driver.h"
#include "drivers/lib/print.h"
#include "platform/qemu/command_line.h"

EFI_STATUS BdsBackEndInitialize() { return EFI_SUCCESS; }

EFI_STATUS BdsBackEndWrite(const CHAR8* text, UINTN length) {
  Com1Write(reinterpret_cast<const UINT8*>(text), length);
  return EFI_SUCCESS;
}

VOID BdsBackEndPowerOff(EFI_STATUS) {
  OutPort32(kDebugExitPort, kBdsPowerOffExit);
  for (;;) __asm__ volatile("cli; hlt");
}

// The machine has no boot files; its boot option comes from the command line (below).
EFI_STATUS BdsBackEndBootFileKind(UINT32, BootFileKind*) { return EFI_NOT_FOUND; }
EFI_STATUS BdsBackEndReadBootFile(UINT32, BootFile* file) {
  *file = BootFile{};
  return EFI_NOT_FOUND;
}
EFI_STATUS BdsBackEndBootFileSize(UINT32, UINT64*) { return EFI_NOT_FOUND; }
EFI_STATUS BdsBackEndReadBootFileAt(UINT32, UINT64, UINTN, VOID*) { return EFI_NOT_FOUND; }

namespace {

struct InitrdMediaNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(InitrdMediaNode) == 20);

// Frees the pool pointers it holds when it goes.
class PoolHolder {
 public:
  ~PoolHolder() {
    for (VOID* p : held_) {
      if (p != nullptr) BootServices->FreePool(p);
    }
  }
  template <typename T>
  T* Keep(T* p) {
    for (VOID*& slot : held_) {
      if (slot == nullptr) {
        slot = p;
        return p;
      }
    }
    return p;  // not reached: there are enough slots for the option below
  }

 private:
  VOID* held_[6] = {};
};

// The option of a `boot=` word: the application's volume path, the initrd's
// behind a vendor media node when `initrd=` names one, and the text after
// "--" in UCS-2 as its load options.
EFI_STATUS CommandLineOption(const BootCommandLine& line, VOID** option, UINTN* size) {
  PoolHolder pool;
  CHAR16* name = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* image = pool.Keep(VolumeFilePath(line.Boot, &name));
  pool.Keep(name);
  if (image == nullptr) {
    Print("bds: the command line's boot= names %g, which no firmware volume holds\n", &line.Boot);
    return EFI_NOT_FOUND;
  }
  const EFI_DEVICE_PATH_PROTOCOL* paths[2] = {image, nullptr};
  UINTN limits[2] = {0x10000, 0};
  UINTN count = 1;
  if (line.HasInitrd) {
    CHAR16* initrd_name = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* initrd = pool.Keep(VolumeFilePath(line.Initrd, &initrd_name));
    pool.Keep(initrd_name);
    if (initrd == nullptr) {
      Print("bds: the command line's initrd= names %g, which no firmware volume holds\n", &line.Initrd);
      return EFI_NOT_FOUND;
    }
    const UINTN initrd_size = DevicePathSizeWithin(initrd, 0x10000);
    auto* path = pool.Keep(static_cast<UINT8*>(AllocateZeroPool(EfiBootServicesData, sizeof(InitrdMediaNode) + initrd_size)));
    if (path == nullptr) return EFI_OUT_OF_RESOURCES;
    auto* node = reinterpret_cast<InitrdMediaNode*>(path);
    node->Header.Type = MEDIA_DEVICE_PATH;
    node->Header.SubType = MEDIA_VENDOR_DP;
    SetDevicePathNodeLength(&node->Header, sizeof(InitrdMediaNode));
    node->Guid = LINUX_EFI_INITRD_MEDIA_GUID;
    BootServices->CopyMem(path + sizeof(InitrdMediaNode), initrd, initrd_size);
    paths[1] = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
    limits[1] = sizeof(InitrdMediaNode) + initrd_size;
    count = 2;
  }
  // The load options: the text as UCS-2 with its NUL, as the loaders read them.
  CHAR16* options = nullptr;
  UINTN options_size = 0;
  if (line.Options != nullptr) {
    options_size = (line.OptionsLength + 1) * sizeof(CHAR16);
    options = pool.Keep(static_cast<CHAR16*>(AllocateZeroPool(EfiBootServicesData, options_size)));
    if (options == nullptr) return EFI_OUT_OF_RESOURCES;
    for (UINTN i = 0; i < line.OptionsLength; i++) options[i] = CHAR16(UINT8(line.Options[i]));
  }
  const CHAR16* description = name != nullptr ? name : u"Firmware volume application";
  *size = WriteLoadOption(LOAD_OPTION_ACTIVE, description, paths, limits, count, options, options_size, nullptr, 0);
  if (*size == 0) return EFI_INVALID_PARAMETER;
  *option = AllocateZeroPool(EfiBootServicesData, *size);
  if (*option == nullptr) return EFI_OUT_OF_RESOURCES;
  WriteLoadOption(LOAD_OPTION_ACTIVE, description, paths, limits, count, options, options_size, *option, *size);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS BdsBackEndPlatformLoadOption(UINT32 index, VOID** option, UINTN* size) {
  if (index != 0) return EFI_NOT_FOUND;
  UINTN length = 0;
  const auto* text = static_cast<const CHAR8*>(FindGuidHobData(kQemuCommandLineGuid, &length));
  if (text == nullptr) return EFI_NOT_FOUND;
  BootCommandLine line{};
  const CHAR8* reason = nullptr;
  if (!ParseBootCommandLine(text, length, &line, &reason)) {
    Print("bds: the command line's boot option is refused: %a\n", reason);
    return EFI_NOT_FOUND;
  }
  if (!line.HasBoot) {
    if (line.HasInitrd || line.Options != nullptr) Print("bds: the command line has no boot= for its initrd= or --\n");
    return EFI_NOT_FOUND;
  }
  return CommandLineOption(line, option, size);
}
