// The clock of the host: the runner's wall clock, plus the offset that the
// last SetTime left (the runner's own clock is never changed). The offset
// lives in this runtime image's data, as a board's clock chip keeps its
// time, for as long as the run lasts.
#include "drivers/host/host_client.h"
#include "drivers/lib/time.h"
#include "drivers/rtc/rtc_backend.h"

namespace {

// How far the time last set is ahead of the host clock.
constinit INT64 g_offset_seconds = 0;
constinit INT64 g_offset_nanoseconds = 0;

}  // namespace

EFI_STATUS RtcBackEndInitialize() {
  const EFI_STATUS status = ConnectHostServices();
  if (EFI_ERROR(status)) return status;
  return Host().WallClock != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS RtcBackEndRead(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  HOST_WALL_CLOCK now{};
  if (EFI_ERROR(Host().WallClock(&now)) || now.Nanoseconds > 999999999) return EFI_DEVICE_ERROR;
  INT64 seconds = now.Seconds + g_offset_seconds;
  INT64 nanoseconds = INT64(now.Nanoseconds) + g_offset_nanoseconds;
  if (nanoseconds >= 1000000000) {
    nanoseconds -= 1000000000;
    seconds += 1;
  } else if (nanoseconds < 0) {
    nanoseconds += 1000000000;
    seconds -= 1;
  }
  if (!TimeFromSeconds(seconds, time)) return EFI_DEVICE_ERROR;
  time->Nanosecond = UINT32(nanoseconds);
  if (capabilities != nullptr) {
    capabilities->Resolution = 1;       // counts per second, as a clock chip reports them
    capabilities->Accuracy = 50000000;  // 50 ppm, in millionths of a ppm
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RtcBackEndWrite(const EFI_TIME& time) {
  HOST_WALL_CLOCK now{};
  if (EFI_ERROR(Host().WallClock(&now)) || now.Nanoseconds > 999999999) return EFI_DEVICE_ERROR;
  INT64 seconds = SecondsFromTime(time) - now.Seconds;
  INT64 nanoseconds = INT64(time.Nanosecond) - INT64(now.Nanoseconds);
  if (nanoseconds < 0) {
    nanoseconds += 1000000000;
    seconds -= 1;
  }
  g_offset_seconds = seconds;
  g_offset_nanoseconds = nanoseconds;
  return EFI_SUCCESS;
}
