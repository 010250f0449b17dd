// The real-time clock of the CMOS (ports 0x70 and 0x71): seconds to
// century, in the format its status register B says.
#include "drivers/bare/cmos_time.h"
#include "drivers/bare/port_io.h"
#include "drivers/rtc/rtc_backend.h"

namespace {

constexpr UINT16 kCmosIndex = 0x70, kCmosData = 0x71;
constexpr UINT8 kNmiDisable = 0x80;
constexpr UINT8 kSeconds = 0x00, kMinutes = 0x02, kHours = 0x04, kDay = 0x07, kMonth = 0x08, kYear = 0x09;
constexpr UINT8 kStatusA = 0x0A, kStatusB = 0x0B, kCentury = 0x32;
constexpr UINT8 kUpdateInProgress = 0x80;
constexpr UINT8 kSetClock = 0x80;
constexpr int kReadAttempts = 16;

UINT8 ReadCmos(UINT8 index) {
  OutPort8(kCmosIndex, UINT8(kNmiDisable | index));
  return InPort8(kCmosData);
}

void WriteCmos(UINT8 index, UINT8 value) {
  OutPort8(kCmosIndex, UINT8(kNmiDisable | index));
  OutPort8(kCmosData, value);
}

CmosTime ReadRegisters() {
  CmosTime t = {};
  t.Second = ReadCmos(kSeconds);
  t.Minute = ReadCmos(kMinutes);
  t.Hour = ReadCmos(kHours);
  t.Day = ReadCmos(kDay);
  t.Month = ReadCmos(kMonth);
  t.Year = ReadCmos(kYear);
  t.Century = ReadCmos(kCentury);
  t.StatusB = ReadCmos(kStatusB);
  return t;
}

bool Same(const CmosTime& a, const CmosTime& b) {
  return a.Second == b.Second && a.Minute == b.Minute && a.Hour == b.Hour && a.Day == b.Day && a.Month == b.Month &&
         a.Year == b.Year && a.Century == b.Century && a.StatusB == b.StatusB;
}

}  // namespace

EFI_STATUS RtcBackEndInitialize() { return EFI_SUCCESS; }

EFI_STATUS RtcBackEndRead(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  // The registers change once a second: read outside an update, and twice
  // alike, so that no field comes from the other side of a carry.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    while ((ReadCmos(kStatusA) & kUpdateInProgress) != 0) __builtin_ia32_pause();
    const CmosTime first = ReadRegisters();
    const CmosTime second = ReadRegisters();
    if (!Same(first, second)) continue;
    if (!CmosToTime(first, time)) return EFI_DEVICE_ERROR;
    time->Nanosecond = 0;
    if (capabilities != nullptr) {
      capabilities->Resolution = 1;
      capabilities->Accuracy = 50000000;  // 50 ppm, in millionths of a ppm
      capabilities->SetsToZero = FALSE;
    }
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS RtcBackEndWrite(const EFI_TIME& time) {
  const UINT8 status_b = ReadCmos(kStatusB);
  const CmosTime t = TimeToCmos(time, UINT8(status_b & ~kSetClock));
  // SET holds the clock still while its registers are written.
  WriteCmos(kStatusB, UINT8(status_b | kSetClock));
  WriteCmos(kSeconds, t.Second);
  WriteCmos(kMinutes, t.Minute);
  WriteCmos(kHours, t.Hour);
  WriteCmos(kDay, t.Day);
  WriteCmos(kMonth, t.Month);
  WriteCmos(kYear, t.Year);
  WriteCmos(kCentury, t.Century);
  WriteCmos(kStatusB, UINT8(status_b & ~kSetClock));
  return EFI_SUCCESS;
}
