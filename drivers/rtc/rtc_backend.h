// The machine half of the real-time clock: the date and time it holds.
#pragma once

#include "efi/base.h"

EFI_STATUS RtcBackEndInitialize();
// The clock's date, time and nanosecond (the other fields are the
// driver's), and its capabilities.
EFI_STATUS RtcBackEndRead(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
// Sets the clock to the date and time of `time` (valid; nanosecond included).
EFI_STATUS RtcBackEndWrite(const EFI_TIME& time);
