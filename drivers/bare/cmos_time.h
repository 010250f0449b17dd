// The date and time registers of the CMOS clock, in the clock's own format
// (BCD or binary, 12- or 24-hour), to and from EFI_TIME.
#pragma once

#include "efi/tables.h"

struct CmosTime {
  UINT8 Second, Minute, Hour, Day, Month, Year, Century;
  UINT8 StatusB;  // bit 1: 24-hour mode; bit 2: binary (not BCD)
};

inline constexpr UINT8 kCmosStatusB24Hour = 0x02;
inline constexpr UINT8 kCmosStatusBBinary = 0x04;

// False when a register holds a value the format cannot have (a BCD digit
// above 9, an hour of 0 in 12-hour mode, a date out of range).
bool CmosToTime(const CmosTime& cmos, EFI_TIME* time);
// The registers for `time` in the format of `status_b`; the century
// register gets the year's century.
CmosTime TimeToCmos(const EFI_TIME& time, UINT8 status_b);
