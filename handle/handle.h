// The handle and protocol database: handles, protocol interfaces, opens by
// agents, locate services, protocol notification and the driver model.
//
// Rules for the database:
//   - every record is guarded by DatabaseLock (TPL_NOTIFY); the lock is not
//     re-entrant, so nothing here may be called with it held except
//     LocateProtocol, which then answers EFI_NOT_FOUND;
//   - the lock is released around every call into a driver (Supported,
//     Start, Stop, the override protocols) and around nested connects and
//     disconnects, which re-enter the database;
//   - registration events are signalled with the lock held, so their
//     notifications run only after the database is consistent and unlocked;
//   - a handle, interface or registration pointer from a caller is trusted
//     only after its tag is checked.
#pragma once

#include "efi/device_path.h"
#include "efi/protocol/driver_binding.h"
#include "efi/protocol/handle_types.h"
#include "event/tpl.h"

// Guards handles, protocol records, interfaces, opens and registrations.
extern PriorityLock DatabaseLock;
// Pre-incremented for every new handle and every removal or replacement of
// an interface; the new value goes into the handle's install key.
extern UINT64 HandleKeyCounter;
// The core's own image handle (defined with the GCD maps for now, until the
// image services own it): the agent of the opens HandleProtocol makes.
// Nothing is recorded for those opens while it is null.
extern EFI_HANDLE OwnImageHandle;

// Boot services.
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* UserHandle, EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE UserHandle, EFI_GUID* Protocol, VOID* OldInterface,
                                             VOID* NewInterface);
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE UserHandle, EFI_GUID* Protocol, VOID* Interface);
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE UserHandle, EFI_GUID* Protocol, VOID** Interface);
EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration);
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer);
EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath, EFI_HANDLE* Device);
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive);
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle);
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE UserHandle, EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes);
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE UserHandle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle);
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE UserHandle, EFI_GUID* Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount);
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE UserHandle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount);
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer);
EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...);
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...);

// InstallProtocolInterface with a choice of notifying the registrants;
// LoadImage installs the loaded-image protocol without notification.
[[nodiscard]] EFI_STATUS InstallInterface(EFI_HANDLE* UserHandle, const EFI_GUID* Protocol,
                                          EFI_INTERFACE_TYPE InterfaceType, VOID* Interface, BOOLEAN Notify);
// EFI_SUCCESS when the pointer is a live handle, else EFI_INVALID_PARAMETER.
[[nodiscard]] EFI_STATUS CheckHandle(EFI_HANDLE Handle);

// Creates a signal event, registers it for the protocol and signals it once,
// so that the function also sees the interfaces already installed.
EFI_EVENT WatchProtocol(const EFI_GUID* Protocol, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                        VOID* NotifyContext, VOID** Registration);
// Removes every registration of the event; CloseEvent calls it through the
// routine that MarkEventRegistered received.
EFI_STATUS DropEventRegistrations(EFI_EVENT Event);

// Protocol arrivals, for a caller whose lookups found nothing and who wants
// to know whether looking again could find something: every interface linked
// to a protocol (installed or reinstalled) moves ProtocolArrivalCount, and
// the GUID's chain of the database keeps the count of its latest arrival. A
// protocol that was absent can only be found after an arrival in its chain.
extern UINT64 ProtocolArrivalCount;
// The GUID's chain as one bit of a 64-bit mask.
UINT64 ProtocolChainMask(const EFI_GUID* Protocol);
// TRUE when a chain of the mask saw an arrival after the count was `Since`.
BOOLEAN ProtocolsArrivedSince(UINT64 ChainMask, UINT64 Since);

// Connects, recursively, every handle whose install key is above `key`:
// the handles created or changed since the counter had that value.
VOID ConnectHandlesNewerThan(UINT64 key);
