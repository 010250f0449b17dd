// The dispatcher's records: one DriverRecord per driver file found in a
// volume, one KnownVolumeRecord per volume seen. Both are zeroed
// boot-services pool and live to the end of boot services; they are only
// ever appended to their lists, never removed.
#pragma once

#include "base/list.h"
#include "efi/device_path.h"
#include "efi/protocol/firmware_volume2.h"

inline constexpr UINT64 kDriverRecordTag = Tag64("drvr");
inline constexpr UINT64 kKnownVolumeRecordTag = Tag64("know");

struct DriverRecord {
  UINT64 Signature;  // "drvr"
  // In WaitingDrivers while Dependent or DepexDeferred may be set: the
  // records the walks for ready drivers visit, in DriverList order.
  LIST_ENTRY WaitLink;
  // What every walk for ready drivers reads comes first, so that a visit of
  // a waiting driver touches one or two cache lines.
  //
  // The state: exactly one of Dependent, Unrequested, Scheduled, Untrusted,
  // Initialized is set once the expression was read; DepexDeferred alone
  // while it cannot be read yet.
  BOOLEAN Dependent;      // waits for its expression (or for the driver it names)
  BOOLEAN Unrequested;    // SOR: waits for Schedule
  BOOLEAN Scheduled;      // on ReadyQueue
  BOOLEAN Untrusted;      // the security protocol refused it; waits for Trust
  BOOLEAN Initialized;    // taken off the queue for good: started, processed or failed to load
  BOOLEAN DepexDeferred;  // the expression lies in a section whose decoder is missing
  BOOLEAN Before;         // the expression is BEFORE <file GUID>
  BOOLEAN After;          // the expression is AFTER <file GUID>
  UINT8* DepexCopy;       // the driver's pool copy of its expression, or null
  // What the last FALSE evaluation of the expression waited for, when only
  // an arrival can change it: the database's chains (ProtocolChainMask) of
  // the protocols its lookups did not find, and the arrival count before
  // them. Until one of those chains sees an arrival the expression is FALSE
  // without being run again.
  UINT64 DepexWaitChains;
  UINT64 DepexWaitSince;
  BOOLEAN DepexWaitKnown;
  LIST_ENTRY Link;    // in DriverList
  UINT64 Sequence;    // its place in DriverList: larger for every record appended
  UINTN DepexLength;  // the expression's length in bytes
  LIST_ENTRY ReadyLink;  // in ReadyQueue while Scheduled
  EFI_HANDLE VolumeHandle;
  EFI_GUID FileName;
  EFI_DEVICE_PATH_PROTOCOL* DevicePath;  // the volume's path and the file's node, or null
  EFI_FIRMWARE_VOLUME2_PROTOCOL* VolumeFiles;
  EFI_GUID OrderTargetGuid;
  EFI_HANDLE ImageHandle;
  BOOLEAN IsVolumeImage;  // a firmware-volume image file
  // While InsertScheduled places this driver: the driver whose placing
  // reached it, the phase (its BEFORE drivers, then its AFTER drivers) and
  // the link of DriverList looked at last (the head before the first). The
  // chains are walked with these instead of recursion, so that their length
  // costs no stack.
  DriverRecord* PlacedFor;
  LIST_ENTRY* PlaceCursor;
  BOOLEAN PlacingAfters;
};

struct KnownVolumeRecord {
  UINT64 Signature;  // "know"
  LIST_ENTRY Link;   // in KnownVolumeList
  EFI_HANDLE VolumeHandle;
  EFI_GUID FvName;  // the extended header's name, or all zero
};
