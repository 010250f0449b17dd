// The dispatcher: finds the driver files of every published volume, orders
// them by their dependency expressions, a priori files and BEFORE/AFTER
// chains, and loads and starts them.
//
// Rules for the dispatcher:
//   - OnVolumeFileArrival runs at TPL_CALLBACK, also nested inside Dispatch
//     when a started driver (or a volume image) publishes a volume;
//   - every change of a driver's state flags, with the ReadyQueue or
//     DriverList change that goes with it, is made under DriverListLock
//     (TPL_HIGH_LEVEL); the walks of DriverList take no lock, since records
//     are only ever appended, and each walk reads the next link after its
//     body, so records appended meanwhile are seen;
//   - WaitingDrivers holds, in DriverList order, every record of DriverList
//     with Dependent or DepexDeferred set (and some that lost both since):
//     the walk for ready drivers visits it instead of all of DriverList and
//     drops the records it finds with neither;
//   - drivers, LoadImage, StartImage and the volume's members are called
//     with no lock held;
//   - Dispatch is not reentrant: a call while one runs (from a driver's
//     entry point) gets EFI_ALREADY_STARTED.
#pragma once

#include "dispatcher/depex.h"
#include "dispatcher/driver_record.h"
#include "event/tpl.h"

// The dispatch event group: signalled each time the queue has been emptied
// once anything was started.
inline constexpr EFI_GUID EFI_EVENT_GROUP_DXE_DISPATCH = MakeGuid("7081E22F-CAC6-4053-9468-675782CF88E5");

// The file types searched in every new volume, in this order.
inline constexpr EFI_FV_FILETYPE kDriverFileTypes[] = {
    EFI_FV_FILETYPE_DRIVER, EFI_FV_FILETYPE_COMBINED_MM_DXE, EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER,
    EFI_FV_FILETYPE_DXE_CORE, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE};

extern LIST_ENTRY DriverList;
extern LIST_ENTRY WaitingDrivers;
extern LIST_ENTRY ReadyQueue;
extern LIST_ENTRY KnownVolumeList;
extern PriorityLock DriverListLock;
// Set for the duration of Dispatch.
extern BOOLEAN DispatcherRunning;
// The registration of the file-protocol watch that start-up creates for
// OnVolumeFileArrival.
extern VOID* VolumeFileRegistration;

// DXE services.
EFI_STATUS EFIAPI Dispatch();
EFI_STATUS EFIAPI Schedule(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
EFI_STATUS EFIAPI Trust(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);

// The notification of the file-protocol watch: records every new volume,
// makes a record for each of its driver files and queues its a priori files.
VOID EFIAPI OnVolumeFileArrival(EFI_EVENT Event, VOID* Context);

// The steps of the above, for tests.
VOID AddDriverRecord(EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv, EFI_HANDLE VolumeHandle, const EFI_GUID* FileName,
                     EFI_FV_FILETYPE FileType);
EFI_STATUS ReadDriverDepex(DriverRecord* Driver);
VOID InsertScheduled(DriverRecord* Driver);

// For tests: WaitingDrivers holds only records of DriverList, in its order,
// and every record of DriverList with Dependent or DepexDeferred set.
bool CheckDriverListInvariants(const char** why);
KnownVolumeRecord* RememberVolume(EFI_HANDLE VolumeHandle);
// The volume's device path with the file's node appended, in new pool; null
// when the volume has no device path or memory is short.
EFI_DEVICE_PATH_PROTOCOL* BuildFileDevicePath(EFI_HANDLE VolumeHandle, const EFI_GUID* FileName);
EFI_STATUS PublishVolumeImage(EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv, EFI_HANDLE VolumeHandle, const EFI_GUID* FileName);

// What the dispatcher did, for a host runner that prints the dispatch order
// and why each driver waited. Null by default; called with no lock held.
enum class DispatchNote : UINT32 {
  Found,            // a record was made, its expression read
  QueuedApriori,    // named by its volume's a priori file
  QueuedByDepex,    // its expression held
  QueuedBefore,     // a BEFORE driver, placed ahead of the driver it names
  QueuedAfter,      // an AFTER driver, placed behind it
  QueuedByTrust,    // released by Trust
  LoadFailed,       // LoadImage refused it (Status)
  Starting,         // StartImage is called next
  Started,          // StartImage returned Status
  VolumeProcessed,  // a volume image was published, or not (Status); Driver null when it had no expression
  WalkEnded,        // a walk of DriverList ended: EFI_SUCCESS when it made drivers ready; Driver null
  DispatchEnded,    // Dispatch returns Status; Driver null
};
typedef VOID (*DispatchObserver)(DispatchNote Note, const DriverRecord* Driver, const EFI_GUID* FileName,
                                 EFI_STATUS Status);
extern DispatchObserver DispatchWatcher;
