// Event services.
//
// Rules for events:
//   - an EFI_EVENT is trusted only after its tag checks; a closed event has a
//     cleared tag and is refused by every service;
//   - SignalEvent and SignalEventGroup may be called from notification
//     functions and from the timer interrupt's callback;
//   - notifications above the caller's level run before SignalEvent returns;
//   - SignalEventGroup takes EventLock itself: never call it with EventLock held.
#pragma once

#include "efi/base.h"
#include "efi/event_groups.h"

// Boot services.
EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                              EFI_EVENT* Event);
EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);

// The constructor behind both create services; the core's own events may use
// levels the services refuse (30 for the timer check, 7 for ready-to-boot).
EFI_STATUS CreateEventRecord(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                             const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
// Queues the notification of every member of a group. Call without EventLock.
VOID SignalEventGroup(const EFI_GUID* EventGroup);
// True once the event services have been brought up.
bool EventServicesReady();
// Brings the event services up once pages, pool and the service tables exist:
// empties the 32 notification queues, creates the timer-check event (level
// 30, FireDueTimers) and fills the memory map's change hook. Stops start-up
// when the pool cannot hold that event.
void InitializeEventServices();

// True when `Event` is a live event (its tag checks).
bool IsEvent(EFI_EVENT Event);
// Removes every protocol registration of an event; called by CloseEvent with
// no lock held.
using EventRegistrationDrop = EFI_STATUS (*)(EFI_EVENT Event);
// RegisterProtocolNotify calls this for every event it registers, so that
// CloseEvent later removes the registrations through `drop` (the protocol
// database sits above the events and passes its own routine down).
// Does nothing for an address that is not a live event.
VOID MarkEventRegistered(EFI_EVENT Event, EventRegistrationDrop drop);
