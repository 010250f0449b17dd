// Memory services: pages, the memory map and pool.
//
// Rules: every service takes MapLock (TPL_NOTIFY); AllocatePool may be
// entered from a notification while MapLock is held and then fails with
// EFI_OUT_OF_RESOURCES instead of corrupting the map.
#pragma once

#include "efi/memory.h"

// Called whenever a record enters the memory map (the map key moves). Null
// until the event services fill it with the signal of the
// memory-map-change group: events sit above memory, which cannot call them.
using MemoryMapChange = void (*)();
extern MemoryMapChange MemoryMapChangeHook;

// Boot services.
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory);
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS EFIAPI GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                               UINTN* DescriptorSize, UINT32* DescriptorVersion);
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
EFI_STATUS EFIAPI FreePool(VOID* Buffer);

// Internal page allocation: the start address, or 0. No argument checks.
EFI_PHYSICAL_ADDRESS AllocateCorePages(EFI_MEMORY_TYPE MemoryType, UINT64 NumberOfPages, UINT64 Alignment);
// Boot-services-data pages at an alignment that may exceed a page: the address, or 0.
EFI_PHYSICAL_ADDRESS AllocateAlignedBootPages(UINTN Pages, UINTN Alignment);

// Pool conveniences, each through AllocatePool: the address, or null.
VOID* AllocateBootPool(UINTN Size);
VOID* AllocateClearedPool(EFI_MEMORY_TYPE PoolType, UINTN Size);
VOID* DuplicatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, const VOID* Source);
