// The host side of the table of host services (drivers/host/host_services.h):
// what the platform drivers' host back-ends reach in the runner, and the
// knobs through which dxehost and tests steer and observe it.
//
//   host::Machine machine;
//   host::AddHostServicesHob(machine.Hobs());   // before Finish()
//   host::SetStatusCodeSink(&Print);            // optional
//   std::string why = host::EnterCore(machine.Finish());
//   if (host::LastReset().Happened) ...
//
// Rules: the table's entries may run in signal context (from a timer tick):
// they use no heap and no stdio, only system calls and fixed buffers. The
// sinks set here are called from the same context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/host/host_services.h"
#include "host/hob_builder.h"

namespace host {

// The table this process offers, every entry filled in.
const HOST_SERVICES& HostServicesTable();
// Adds the table to a hand-off list under construction.
void AddHostServicesHob(HobBuilder& hobs);

// Console output goes to `sink` (null: standard output). Input comes from
// `fd` (default 0, standard input; -1: none), after any bytes fed by
// FeedConsoleInput, which tests use as typed keys.
typedef void (*ConsoleOutputSink)(const uint8_t* bytes, size_t length);
void SetConsoleOutput(ConsoleOutputSink sink);
void SetConsoleInputFd(int fd);
// Queues bytes as typed input; false when the queue (64 KiB) is full.
bool FeedConsoleInput(const void* bytes, size_t length);

// Status codes reported through the table go to `sink` (null: dropped).
typedef void (*StatusCodeSink)(uint32_t type, uint32_t value, uint32_t instance, const EFI_GUID* caller,
                               const void* data, size_t size);
void SetStatusCodeSink(StatusCodeSink sink);

// The reset that ended the run, if one did. Data keeps the first
// kResetDataCapacity bytes of the reset data.
inline constexpr size_t kResetDataCapacity = 4096;
struct ResetRecord {
  bool Happened;
  uint32_t Type;
  EFI_STATUS Status;
  size_t DataSize;  // as the caller gave it
  uint8_t Data[kResetDataCapacity];
};
const ResetRecord& LastReset();
void ClearReset();
// "cold", "warm", "shutdown", "platform-specific" or the number.
std::string ResetTypeName(uint32_t type);
// The text at the start of the reset data (a NUL-terminated UCS-2 string),
// as UTF-8; empty without one.
std::string ResetReason(const ResetRecord& reset);

// A reset ends the run by stopping the processor (ArchHalt) with a reason
// such as "ResetSystem: shutdown, status 0x0"; the caller that entered the
// core gets it back from EnterCore.

// The timer period every TimerStart uses instead of the driver's (100 ns
// units; 0: the driver's own). dxehost uses it to run the timer faster.
void ForceTimerPeriod(uint64_t period);
// The wall clock stands at `seconds` since 1970-01-01 00:00:00 UTC from now
// on, for runs whose output must repeat (negative: the host's clock again).
void FixWallClock(int64_t seconds);

// File-backed block stores, numbered in the order added. Returns the number,
// or -1 with `error` set when the file cannot be opened.
int AddBlockStore(const std::string& path, bool writable, std::string* error);
// Closes every store.
void RemoveBlockStores();

// Files to boot (dxehost --driver and --app), handed to the BDS through the
// table in the order added. The file is read whole here. Returns its
// number, or -1 with `error` set when it cannot be read.
int AddBootFile(const std::string& path, uint32_t kind, std::string* error);
// Sets the load options of a boot file from UTF-8 text, handed over as
// NUL-terminated UCS-2; false with `error` set for text that is not UTF-8
// or has characters beyond the 16-bit range.
bool SetBootFileOptions(int file, const std::string& utf8, std::string* error);
void RemoveBootFiles();

}  // namespace host
