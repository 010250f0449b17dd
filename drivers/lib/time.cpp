/*
 * Converts between calendar dates and a signed count of seconds by way of whole days from
 * 1970-01-01, and checks the fields of an EFI_TIME. Both day conversions start the year in March,
 * which puts the leap day last, and work in 400-year eras of 146097 days. SecondsFromTime does not
 * validate its input, so a time from outside needs IsValidTime first.
 */
#include "drivers/lib/time.h"

namespace {

constexpr INT64 kSecondsPerDay = 86400;
// 1900-01-01 and 10000-01-01, as days from 1970-01-01.
constexpr INT64 kFirstDay = -25567;
constexpr INT64 kEndDay = 2932897;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
INT64 DaysFromCivil(INT64 year, UINT32 month, UINT32 day) {
  // January and February count as months 10 and 11 of the previous March-based year.
  year -= month <= 2 ? 1 : 0;
  const INT64 era = (year >= 0 ? year : year - 399) / 400;
  const INT64 year_of_era = year - era * 400;
  const INT64 day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const INT64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: era 4, year 369,
  // day 306 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(INT64 days, INT64* year, UINT32* month, UINT32* day) {
  days += 719468;
  const INT64 era = (days >= 0 ? days : days - 146096) / 146097;
  const INT64 day_of_era = days - era * 146097;
  // Takes the leap days out before dividing by 365; the last term keeps day 146096, the era's
  // final leap day, in year 399.
  const INT64 year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const INT64 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const INT64 mp = (5 * day_of_year + 2) / 153;
  *day = UINT32(day_of_year - (153 * mp + 2) / 5 + 1);
  *month = UINT32(mp < 10 ? mp + 3 : mp - 9);
  *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

bool IsLeapYear(UINT16 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

UINT8 DaysInMonth(UINT16 year, UINT8 month) {
  static constexpr UINT8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidTime(const EFI_TIME& time) {
  if (time.Year < 1900 || time.Year > 9999) return false;
  if (time.Month < 1 || time.Month > 12) return false;
  if (time.Day < 1 || time.Day > DaysInMonth(time.Year, time.Month)) return false;
  if (time.Hour > 23 || time.Minute > 59 || time.Second > 59) return false;
  if (time.Nanosecond > 999999999) return false;
  if (time.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (time.TimeZone < -1440 || time.TimeZone > 1440)) return false;
  if ((time.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) != 0) return false;
  return true;
}

INT64 SecondsFromTime(const EFI_TIME& time) {
  return DaysFromCivil(time.Year, time.Month, time.Day) * kSecondsPerDay + INT64(time.Hour) * 3600 +
         INT64(time.Minute) * 60 + time.Second;
}

bool TimeFromSeconds(INT64 seconds, EFI_TIME* time) {
  INT64 days = seconds / kSecondsPerDay;
  INT64 rest = seconds % kSecondsPerDay;
  // Division truncates toward zero, so -1 gives day 0 and rest -1; the correction makes it day -1,
  // 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    days -= 1;
  }
  // Tested before the year is narrowed to 16 bits and before *time is touched.
  if (days < kFirstDay || days >= kEndDay) return false;
  INT64 year = 0;
  UINT32 month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  *time = EFI_TIME{};
  time->Year = UINT16(year);
  time->Month = UINT8(month);
  time->Day = UINT8(day);
  time->Hour = UINT8(rest / 3600);
  time->Minute = UINT8(rest / 60 % 60);
  time->Second = UINT8(rest % 60);
  time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return true;
}
