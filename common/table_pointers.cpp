#include "common/table_pointers.h"

constinit EFI_SYSTEM_TABLE* SystemTable = nullptr;
constinit EFI_BOOT_SERVICES* BootServices = nullptr;
constinit EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;
