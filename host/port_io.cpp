#include "host/port_io.h"

#include <time.h>

#include "arch/host/host_cpu.h"

namespace host {
namespace {

constexpr uint16_t kTimerChannel2Port = 0x42;
constexpr uint16_t kTimerControlPort = 0x43;
constexpr uint16_t kSystemControlPort = 0x61;  // bit 0 gate 2, bit 1 speaker, bit 4 refresh, bit 5 output 2
constexpr uint64_t kTimerHz = 1193182;
constexpr uint64_t kRefreshPeriodNs = 15085;

uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// The 8254's channel 2. It counts while its gate is high; `ticks_before`
// holds what it counted in earlier gate-high spans since the count was
// loaded, `running_since` the start of the current one.
struct TimerChannel {
  uint8_t Mode = 0;         // 0 to 5
  uint8_t Access = 3;       // 1 low byte, 2 high byte, 3 low then high
  bool WaitingForHigh = false;
  uint8_t LowByte = 0;
  uint32_t Count = 0;       // the loaded count, 1 to 65536; 0 before one is loaded
  bool Gate = false;
  uint64_t TicksBefore = 0;
  uint64_t RunningSince = 0;
  bool Latched = false;
  uint16_t LatchedValue = 0;
  bool ReadingHigh = false;
};

struct Board {
  TimerChannel Timer;
  uint8_t SystemControl = 0;  // the writable bits 0 to 3 of port 0x61
};

Board g_board;

uint64_t Ticks(const TimerChannel& t) {
  if (t.Count == 0) return 0;
  uint64_t ticks = t.TicksBefore;
  if (t.Gate) ticks += (NowNs() - t.RunningSince) * kTimerHz / 1000000000u;
  return ticks;
}

void Load(TimerChannel& t, uint32_t count) {
  t.Count = count == 0 ? 65536 : count;
  t.TicksBefore = 0;
  t.RunningSince = NowNs();
}

bool Output(const TimerChannel& t) {
  if (t.Count == 0) return t.Mode != 0;
  const uint64_t ticks = Ticks(t);
  switch (t.Mode) {
    case 0:  // interrupt on terminal count: low until the count runs out
    case 1:
      return ticks >= t.Count;
    case 2:  // rate generator: low for one tick per period
      return ticks % t.Count != t.Count - 1;
    case 3:  // square wave: high for the first half of each period
      return ticks % t.Count < (t.Count + 1) / 2;
    default:  // strobes: high but for the tick at the count's end
      return ticks != t.Count;
  }
}

uint16_t CurrentCount(const TimerChannel& t) {
  if (t.Count == 0) return 0;
  const uint64_t ticks = Ticks(t);
  const uint64_t left = t.Mode == 2 || t.Mode == 3 ? t.Count - ticks % t.Count : (t.Count - ticks % 65536) & 0xFFFF;
  return uint16_t(left);
}

void WriteControl(uint8_t value) {
  TimerChannel& t = g_board.Timer;
  if ((value >> 6) != 2) return;  // channels 0 and 1 and the read-back command drive nothing here
  const uint8_t access = (value >> 4) & 3;
  if (access == 0) {
    if (!t.Latched) {
      t.Latched = true;
      t.LatchedValue = CurrentCount(t);
      t.ReadingHigh = false;
    }
    return;
  }
  t.Access = access;
  t.Mode = (value >> 1) & 7;
  if (t.Mode > 5) t.Mode -= 4;  // 6 and 7 are modes 2 and 3
  t.WaitingForHigh = false;
  t.ReadingHigh = false;
  t.Latched = false;
  t.Count = 0;
}

void WriteCount(uint8_t value) {
  TimerChannel& t = g_board.Timer;
  switch (t.Access) {
    case 1: Load(t, value); break;
    case 2: Load(t, uint32_t(value) << 8); break;
    default:
      if (!t.WaitingForHigh) {
        t.LowByte = value;
        t.WaitingForHigh = true;
      } else {
        t.WaitingForHigh = false;
        Load(t, t.LowByte | uint32_t(value) << 8);
      }
  }
}

uint8_t ReadCount() {
  TimerChannel& t = g_board.Timer;
  const uint16_t value = t.Latched ? t.LatchedValue : CurrentCount(t);
  uint8_t byte = 0;
  if (t.Access == 1) {
    byte = uint8_t(value);
    t.Latched = false;
  } else if (t.Access == 2) {
    byte = uint8_t(value >> 8);
    t.Latched = false;
  } else {
    byte = t.ReadingHigh ? uint8_t(value >> 8) : uint8_t(value);
    if (t.ReadingHigh) t.Latched = false;
    t.ReadingHigh = !t.ReadingHigh;
  }
  return byte;
}

void WriteSystemControl(uint8_t value) {
  TimerChannel& t = g_board.Timer;
  const bool gate = (value & 1) != 0;
  if (gate != t.Gate) {
    if (gate) {
      // A rising gate restarts the count in the modes it triggers.
      if (t.Mode == 1 || t.Mode == 5 || t.Mode == 2 || t.Mode == 3) t.TicksBefore = 0;
      t.RunningSince = NowNs();
    } else {
      t.TicksBefore = Ticks(t);
    }
    t.Gate = gate;
  }
  g_board.SystemControl = value & 0x0F;
}

uint8_t ReadSystemControl() {
  uint8_t value = g_board.SystemControl;
  if ((NowNs() / kRefreshPeriodNs) & 1) value |= 0x10;
  if (Output(g_board.Timer)) value |= 0x20;
  return value;
}

uint8_t ReadByte(uint16_t port) {
  switch (port) {
    case kTimerChannel2Port: return ReadCount();
    case kSystemControlPort: return ReadSystemControl();
    default: return ArchIoRead8(port);
  }
}

void WriteByte(uint16_t port, uint8_t value) {
  switch (port) {
    case kTimerChannel2Port: WriteCount(value); break;
    case kTimerControlPort: WriteControl(value); break;
    case kSystemControlPort: WriteSystemControl(value); break;
    default: ArchIoWrite8(port, value);
  }
}

}  // namespace

uint32_t ReadPort(uint16_t port, unsigned size) {
  uint32_t value = 0;
  for (unsigned i = 0; i < size; i++) value |= uint32_t(ReadByte(uint16_t(port + i))) << (8 * i);
  return value;
}

void WritePort(uint16_t port, unsigned size, uint32_t value) {
  for (unsigned i = 0; i < size; i++) WriteByte(uint16_t(port + i), uint8_t(value >> (8 * i)));
}

void ResetPortDevices() { g_board = Board{}; }

}  // namespace host
