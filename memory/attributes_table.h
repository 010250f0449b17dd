// The memory attributes table: layout records of runtime images and the
// memory map with those images split into code and data pieces.
//
// Rules for the attributes table:
//   - a runtime image whose sections are not 4 KiB aligned, or that has no
//     code section, switches the whole feature off for good: the boot
//     services table then serves the plain GetMemoryMap and no table is
//     published again;
//   - the table is published first by the ready-to-boot notification, then
//     again after every page or pool change of runtime code or data, until
//     ExitBootServices; the last table stays installed after that;
//   - GetSplitMemoryMap holds ImageLayoutLock (TPL_NOTIFY) while it reads
//     and splits the map: the order is ImageLayoutLock, then MapLock.
#pragma once

#include "efi/memory_attributes_table.h"
#include "efi/protocol/arch.h"

// Called by the image services when a runtime driver is registered and when
// it is freed. A TE image gets no record.
VOID AddImageLayoutRecord(EFI_RUNTIME_IMAGE_ENTRY* Entry);
VOID RemoveImageLayoutRecord(EFI_RUNTIME_IMAGE_ENTRY* Entry);

// GetMemoryMap with every runtime image of a layout record split into
// read-only code and non-executable data, sorted and merged. The boot
// services table serves this while the feature is on. A buffer must leave
// room for the split: EFI_BUFFER_TOO_SMALL reports a size that includes it.
EFI_STATUS EFIAPI GetSplitMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                    UINTN* DescriptorSize, UINT32* DescriptorVersion);

// Builds the table from the split map and installs it as a configuration
// table, replacing the previous one. Gives up silently, leaving the previous
// table installed, when memory or the map cannot be had.
VOID PublishMemoryAttributesTable();

// The ready-to-boot notification (level 7, below TPL_CALLBACK): publishes the table and from
// then on has runtime allocations republish it.
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context);
inline constexpr EFI_TPL kReadyToBootPublishTpl = 7;

// Switches the feature off for the rest of the boot.
VOID DisableAttributesTable();
