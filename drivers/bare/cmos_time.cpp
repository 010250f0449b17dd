/*
 * Converts clock registers to EFI_TIME and back, doing no port I/O itself. Status B selects the
 * format in both directions, so it must match the mode the clock runs in. Reading decodes and
 * checks every register before it stores anything; writing checks nothing and expects a valid
 * time.
 */
#include "drivers/bare/cmos_time.h"

namespace {

bool FromRegister(UINT8 value, bool binary, UINT8* out) {
  if (binary) {
    *out = value;
    return true;
  }
  // Each nibble is one decimal digit: 0x59 gives 5 * 10 + 9 = 59, while 0x5A is refused.
  if ((value & 0x0F) > 9 || (value >> 4) > 9) return false;
  *out = UINT8((value >> 4) * 10 + (value & 0x0F));
  return true;
}

UINT8 ToRegister(UINT8 value, bool binary) { return binary ? value : UINT8((value / 10) << 4 | value % 10); }

bool IsLeap(UINT16 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

UINT8 DaysIn(UINT8 month, UINT16 year) {
  constexpr UINT8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool CmosToTime(const CmosTime& cmos, EFI_TIME* time) {
  const bool binary = (cmos.StatusB & kCmosStatusBBinary) != 0;
  const bool hours24 = (cmos.StatusB & kCmosStatusB24Hour) != 0;
  UINT8 second, minute, hour, day, month, year, century;
  const bool pm = !hours24 && (cmos.Hour & 0x80) != 0;
  // The PM flag, bit 7, comes off before decoding; otherwise BCD 0x91 (11 PM) would fail or
  // misread as 91.
  if (!FromRegister(cmos.Second, binary, &second) || !FromRegister(cmos.Minute, binary, &minute) ||
      !FromRegister(UINT8(hours24 ? cmos.Hour : cmos.Hour & 0x7F), binary, &hour) ||
      !FromRegister(cmos.Day, binary, &day) || !FromRegister(cmos.Month, binary, &month) ||
      !FromRegister(cmos.Year, binary, &year) || !FromRegister(cmos.Century, binary, &century)) {
    return false;
  }
  if (!hours24) {
    if (hour < 1 || hour > 12) return false;
    // 12 wraps to 0 first: 12 AM gives 0, 12 PM gives 12, 11 PM gives 23.
    hour = UINT8(hour % 12 + (pm ? 12 : 0));
  }
  // A clock without a century register reads 0 there: this century.
  const UINT16 full_year = UINT16((century != 0 ? century : 20) * 100 + year);
  // The month test must stay ahead of DaysIn, which indexes its table with month - 1.
  if (second > 59 || minute > 59 || hour > 23 || year > 99 || month < 1 || month > 12 || day < 1 ||
      day > DaysIn(month, full_year)) {
    return false;
  }
  time->Year = full_year;
  time->Month = month;
  time->Day = day;
  time->Hour = hour;
  time->Minute = minute;
  time->Second = second;
  return true;
}

CmosTime TimeToCmos(const EFI_TIME& time, UINT8 status_b) {
  const bool binary = (status_b & kCmosStatusBBinary) != 0;
  const bool hours24 = (status_b & kCmosStatusB24Hour) != 0;
  CmosTime cmos = {};
  cmos.StatusB = status_b;
  cmos.Second = ToRegister(time.Second, binary);
  cmos.Minute = ToRegister(time.Minute, binary);
  if (hours24) {
    cmos.Hour = ToRegister(time.Hour, binary);
  } else {
    const UINT8 hour12 = UINT8(time.Hour % 12 == 0 ? 12 : time.Hour % 12);
    // The PM bit goes in after encoding: 23 becomes 11, then 0x11, then 0x91.
    cmos.Hour = UINT8(ToRegister(hour12, binary) | (time.Hour >= 12 ? 0x80 : 0));
  }
  cmos.Day = ToRegister(time.Day, binary);
  cmos.Month = ToRegister(time.Month, binary);
  cmos.Year = ToRegister(UINT8(time.Year % 100), binary);
  cmos.Century = ToRegister(UINT8(time.Year / 100), binary);
  return cmos;
}
