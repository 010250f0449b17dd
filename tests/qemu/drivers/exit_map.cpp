// The memory map an operating system's loader leaves boot services with,
// when the QEMU command line holds "exit-map": at ExitBootServices this
// driver reads the map once more (into a buffer it took at start, since the
// exit allows no allocation) and prints every descriptor on COM1, so that a
// test can hold it against the map the kernel prints.
#include "tests/qemu/drivers/test_driver.h"

namespace {

// Room for this many more descriptors than there are at start.
constexpr UINTN kSpareDescriptors = 256;

constinit UINT8* g_map = nullptr;
constinit UINTN g_capacity = 0;

VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID*) {
  UINTN size = g_capacity, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  const EFI_STATUS status = BootServices->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(g_map), &key,
                                                       &descriptor_size, &version);
  if (EFI_ERROR(status) || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    Say("exit-map: GetMemoryMap: %r\n", status);
    return;
  }
  Say("exit-map: %u descriptors of %u bytes\n", UINT32(size / descriptor_size), UINT32(descriptor_size));
  for (UINTN offset = 0; offset + descriptor_size <= size; offset += descriptor_size) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(g_map + offset);
    Say("exit-map: type %u %016lx-%016lx attributes %016lx\n", d->Type, d->PhysicalStart,
        d->PhysicalStart + d->NumberOfPages * 4096 - 1, d->Attribute);
  }
}

}  // namespace

EFI_STATUS DriverMain(EFI_HANDLE) {
  if (!CommandLineHas("exit-map")) return EFI_SUCCESS;
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EFI_STATUS status = BootServices->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  g_capacity = size + kSpareDescriptors * descriptor_size;
  status = BootServices->AllocatePool(EfiBootServicesData, g_capacity, reinterpret_cast<VOID**>(&g_map));
  if (EFI_ERROR(status)) return status;
  EFI_EVENT event = nullptr;
  status = BootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExitBootServices, nullptr, &event);
  if (EFI_ERROR(status)) BootServices->FreePool(g_map);
  return status;
}
