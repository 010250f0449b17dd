// The host back-ends' way to the runner: the table of host services
// (drivers/host/host_services.h), found in the hand-off list once and kept
// in the driver's own data.
#pragma once

#include "drivers/host/host_services.h"

// Finds the table and keeps a copy; later calls only report the first
// result. EFI_NOT_FOUND when the runner passed no table, EFI_INCOMPATIBLE_VERSION
// when its major revision differs or it is too short to hold its header.
// Call while boot services run (the hand-off list is boot-services memory).
EFI_STATUS ConnectHostServices();

// The kept copy. Its entries are null before a successful
// ConnectHostServices, and so are those the runner does not offer: a
// back-end checks an entry before it calls it.
const HOST_SERVICES& Host();
