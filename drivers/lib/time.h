// Calendar arithmetic for EFI_TIME: validation, and conversion to and from
// seconds since 1970-01-01 00:00:00 in the same time zone.
#pragma once

#include "efi/base.h"

inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;
inline constexpr UINT8 EFI_TIME_ADJUST_DAYLIGHT = 0x01;
inline constexpr UINT8 EFI_TIME_IN_DAYLIGHT = 0x02;

bool IsLeapYear(UINT16 year);
UINT8 DaysInMonth(UINT16 year, UINT8 month);

// True when every field is in its UEFI range: year 1900 to 9999, month 1 to
// 12, a day the month has, hour 0 to 23, minute and second 0 to 59,
// nanosecond below 10^9, time zone -1440 to 1440 or unspecified, daylight
// only the two defined bits.
bool IsValidTime(const EFI_TIME& time);

// Seconds between 1970-01-01 00:00:00 and the date and time of `time`
// (negative before 1970); the time zone, daylight and nanosecond fields are
// not used.
INT64 SecondsFromTime(const EFI_TIME& time);
// The date and time `seconds` after 1970-01-01 00:00:00, with nanosecond 0,
// time zone unspecified and daylight 0. Seconds outside the years 1900 to
// 9999 give false and leave `time` unchanged.
bool TimeFromSeconds(INT64 seconds, EFI_TIME* time);
