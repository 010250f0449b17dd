/*
 * Backs a table of C functions with Linux calls: console, clocks, timer, interrupt flag, reset,
 * status codes, block stores, random bytes and boot files. The setup functions fill file-level
 * state such as sinks, descriptors, stores and boot files, and the table functions read it when
 * they are called. AddHostServicesHob hands the table to a hand-off list builder under a GUID, so
 * that code given the list can find the functions. Apart from the tick callback pointer this state
 * is plain and unlocked, so set it up before the table is in use.
 */
#include "host/host_services.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "arch/host/host_cpu.h"
#include "diag/print.h"
#include "host/host_timer.h"

namespace host {
namespace {

// --- Console -------------------------------------------------------------------

ConsoleOutputSink g_console_sink = nullptr;
// Read once the feed is empty; standard input by default, and a negative value turns it off.
int g_console_fd = 0;
constexpr size_t kFeedCapacity = 64 * 1024;
uint8_t g_feed[kFeedCapacity];
// The feed is a ring: the head is the oldest byte, and head plus count, modulo the capacity, is
// the next free place. Keeping a count tells a full ring from an empty one.
size_t g_feed_head = 0, g_feed_count = 0;

// An installed sink takes the place of standard output and gets the bytes in one call. Without
// one, short writes are resumed, so an error may come after part of the text is out.
EFI_STATUS EFIAPI ConsoleWrite(const VOID* Bytes, UINTN Length) {
  if (Bytes == nullptr && Length != 0) return EFI_INVALID_PARAMETER;
  const auto* p = static_cast<const uint8_t*>(Bytes);
  if (g_console_sink != nullptr) {
    g_console_sink(p, Length);
    return EFI_SUCCESS;
  }
  while (Length != 0) {
    const ssize_t n = write(1, p, Length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EFI_DEVICE_ERROR;
    p += n;
    Length -= UINTN(n);
  }
  return EFI_SUCCESS;
}

// Does not wait for input: success with a length of 0 means that nothing is there now. Fed bytes
// go first, and a call that delivers some leaves the descriptor alone. With 3 bytes fed and room
// for 10 it returns 3; the next call polls the descriptor.
EFI_STATUS EFIAPI ConsoleRead(VOID* Bytes, UINTN Capacity, UINTN* Length) {
  if (Length == nullptr || (Bytes == nullptr && Capacity != 0)) return EFI_INVALID_PARAMETER;
  *Length = 0;
  auto* out = static_cast<uint8_t*>(Bytes);
  while (*Length < Capacity && g_feed_count != 0) {
    out[(*Length)++] = g_feed[g_feed_head];
    g_feed_head = (g_feed_head + 1) % kFeedCapacity;
    g_feed_count--;
  }
  if (*Length != 0 || Capacity == 0 || g_console_fd < 0) return EFI_SUCCESS;
  pollfd p{g_console_fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return EFI_SUCCESS;
  // A hang-up still leads to the read, because a pipe whose writer has closed may hold bytes. Once
  // they are drained, read returns 0 and the caller gets end of file.
  if ((p.revents & (POLLIN | POLLHUP)) == 0)
    return (p.revents & (POLLERR | POLLNVAL)) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  const ssize_t n = read(g_console_fd, out, Capacity);
  if (n == 0) return EFI_END_OF_FILE;
  if (n < 0) return errno == EAGAIN || errno == EINTR ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  *Length = UINTN(n);
  return EFI_SUCCESS;
}

// --- Time ----------------------------------------------------------------------

uint64_t Now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Taken during static initialization, so the monotonic service counts from about the start of the
// program.
const uint64_t g_monotonic_origin = Now(CLOCK_MONOTONIC);

// Set by FixWallClock: the wall clock stands at this second (-1: the host's clock).
int64_t g_fixed_wall_clock = -1;

EFI_STATUS EFIAPI WallClock(HOST_WALL_CLOCK* Clock) {
  if (Clock == nullptr) return EFI_INVALID_PARAMETER;
  // With a fixed clock every call gives the same second, with no nanoseconds.
  if (g_fixed_wall_clock >= 0) {
    Clock->Seconds = g_fixed_wall_clock;
    Clock->Nanoseconds = 0;
    Clock->Reserved = 0;
    return EFI_SUCCESS;
  }
  timespec t{};
  if (clock_gettime(CLOCK_REALTIME, &t) != 0) return EFI_DEVICE_ERROR;
  Clock->Seconds = INT64(t.tv_sec);
  Clock->Nanoseconds = UINT32(t.tv_nsec);
  Clock->Reserved = 0;
  return EFI_SUCCESS;
}

UINT64 EFIAPI MonotonicNanoseconds() { return Now(CLOCK_MONOTONIC) - g_monotonic_origin; }

// --- Timer ---------------------------------------------------------------------

// The host timer takes one plain tick function; the driver's callback and
// context wait here for it. The runner may force its own period.
HOST_TICK_CALLBACK g_tick_callback = nullptr;
VOID* g_tick_context = nullptr;
// 0 means that the period given to TimerStart is used.
uint64_t g_forced_period = 0;

VOID EFIAPI OnHostTimerTick(UINT64 elapsed) {
  // The pointer is loaded once, so the one tested is the one called even if TimerStop clears it in
  // between.
  if (HOST_TICK_CALLBACK callback = __atomic_load_n(&g_tick_callback, __ATOMIC_SEQ_CST)) {
    callback(elapsed, g_tick_context);
  }
}

EFI_STATUS EFIAPI TimerStart(UINT64 Period, HOST_TICK_CALLBACK Callback, VOID* Context, UINT64* ActualPeriod) {
  if (Period == 0 || Callback == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TIMER_ARCH_PROTOCOL* timer = HostTimerProtocol();
  // The callback is cleared before the context changes and published after it. A tick that begins
  // between these stores finds no callback, rather than the old callback with the new context.
  __atomic_store_n(&g_tick_callback, static_cast<HOST_TICK_CALLBACK>(nullptr), __ATOMIC_SEQ_CST);
  g_tick_context = Context;
  __atomic_store_n(&g_tick_callback, Callback, __ATOMIC_SEQ_CST);
  // Registered once per timer: a second registration of ours is refused as
  // already started, which is what we want.
  EFI_STATUS status = timer->RegisterHandler(timer, OnHostTimerTick);
  if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) return status;
  status = timer->SetTimerPeriod(timer, g_forced_period != 0 ? g_forced_period : Period);
  if (EFI_ERROR(status)) return status;
  UINT64 actual = 0;
  // Read back from the timer because a forced period, or the timer's own choice, may differ from
  // the one requested.
  timer->GetTimerPeriod(timer, &actual);
  if (ActualPeriod != nullptr) *ActualPeriod = actual;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimerStop() {
  EFI_TIMER_ARCH_PROTOCOL* timer = HostTimerProtocol();
  // A period of 0 turns the timer off. OnHostTimerTick stays registered, which is why a later
  // TimerStart meets the already-started status.
  const EFI_STATUS status = timer->SetTimerPeriod(timer, 0);
  __atomic_store_n(&g_tick_callback, static_cast<HOST_TICK_CALLBACK>(nullptr), __ATOMIC_SEQ_CST);
  g_tick_context = nullptr;
  return status;
}

// --- Interrupt flag --------------------------------------------------------------

VOID EFIAPI InterruptEnable() { HostEnableInterrupts(); }
VOID EFIAPI InterruptDisable() { HostDisableInterrupts(); }
BOOLEAN EFIAPI InterruptEnabled() { return ArchInterruptsEnabled() ? TRUE : FALSE; }

// --- Reset -----------------------------------------------------------------------

ResetRecord g_reset = {};
// Static, so the text handed to ArchHalt does not depend on the stack frame of Reset.
char g_reset_reason[160];

// Everything is recorded before the halt, since control does not come back here. LastReset gives
// the record afterwards.
[[noreturn]] VOID EFIAPI Reset(UINT32 ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const VOID* ResetData) {
  g_reset.Happened = true;
  g_reset.Type = ResetType;
  g_reset.Status = ResetStatus;
  // Holds the caller's full size even when fewer bytes are kept below, so a reader of Data must
  // clamp it to the capacity, as ResetReason does.
  g_reset.DataSize = ResetData != nullptr ? DataSize : 0;
  const size_t kept = g_reset.DataSize < kResetDataCapacity ? g_reset.DataSize : kResetDataCapacity;
  if (kept != 0) std::memcpy(g_reset.Data, ResetData, kept);
  static const char* const kTypes[] = {"cold", "warm", "shutdown", "platform-specific"};
  if (ResetType < 4) {
    FormatTextVariadic(g_reset_reason, sizeof(g_reset_reason), 0, "ResetSystem: %a, status %r", kTypes[ResetType],
                       ResetStatus);
  } else {
    FormatTextVariadic(g_reset_reason, sizeof(g_reset_reason), 0, "ResetSystem: type %u, status %r", ResetType,
                       ResetStatus);
  }
  ArchHalt(g_reset_reason);
}

// --- Status codes ------------------------------------------------------------------

StatusCodeSink g_status_code_sink = nullptr;

EFI_STATUS EFIAPI StatusCode(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID* CallerId, const VOID* Data,
                             UINTN DataSize) {
  // A sink therefore never sees a null pointer together with a nonzero size.
  if (Data == nullptr) DataSize = 0;
  if (StatusCodeSink sink = g_status_code_sink) sink(Type, Value, Instance, CallerId, Data, DataSize);
  return EFI_SUCCESS;
}

// --- Block stores ------------------------------------------------------------------

struct BlockStore {
  // Owned by the store list; RemoveBlockStores closes it.
  int Fd;
  // The file size when the store was added. Range checks use this value and do not follow later
  // changes of the file.
  uint64_t Size;
  bool Writable;
};
// The index is the store number. Adding a store may move the elements, so a pointer from StoreAt
// holds only until the list changes.
std::vector<BlockStore> g_stores;

const BlockStore* StoreAt(UINT32 number) { return number < g_stores.size() ? &g_stores[number] : nullptr; }

bool InStore(const BlockStore& store, UINT64 offset, UINTN length) {
  // Subtracting avoids the overflow that offset + length could have. For a size of 4096, offset
  // 4000 with length 100 fails because 100 > 96, while offset 4096 with length 0 passes.
  return offset <= store.Size && length <= store.Size - offset;
}

EFI_STATUS EFIAPI BlockStoreInfo(UINT32 Store, HOST_BLOCK_STORE_INFO* Info) {
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  const BlockStore* store = StoreAt(Store);
  if (store == nullptr) return EFI_NOT_FOUND;
  *Info = HOST_BLOCK_STORE_INFO{};
  Info->Size = store->Size;
  Info->Writable = store->Writable ? TRUE : FALSE;
  return EFI_SUCCESS;
}

// Moves Length bytes at Offset with pread or pwrite, resuming short transfers.
template <typename Transfer>
EFI_STATUS Move(UINT64 Offset, UINTN Length, Transfer transfer) {
  while (Length != 0) {
    const ssize_t n = transfer(Length, off_t(Offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before the end of the range, as when the file has shrunk since it was added, is
    // an error; going on would loop forever.
    if (n <= 0) return EFI_DEVICE_ERROR;
    Offset += UINT64(n);
    Length -= UINTN(n);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockStoreRead(UINT32 Store, UINT64 Offset, UINTN Length, VOID* Buffer) {
  const BlockStore* store = StoreAt(Store);
  if (store == nullptr) return EFI_NOT_FOUND;
  if ((Buffer == nullptr && Length != 0) || !InStore(*store, Offset, Length)) return EFI_INVALID_PARAMETER;
  auto* p = static_cast<uint8_t*>(Buffer);
  const UINT64 start = Offset;
  // The buffer position follows from the file offset. For 300 bytes at offset 1000, if the first
  // read gives 200, the next asks for 100 at 1200 and stores them at p + 200.
  return Move(Offset, Length,
              [&](UINTN left, off_t at) { return pread(store->Fd, p + (UINT64(at) - start), left, at); });
}

EFI_STATUS EFIAPI BlockStoreWrite(UINT32 Store, UINT64 Offset, UINTN Length, const VOID* Buffer) {
  const BlockStore* store = StoreAt(Store);
  if (store == nullptr) return EFI_NOT_FOUND;
  if ((Buffer == nullptr && Length != 0) || !InStore(*store, Offset, Length)) return EFI_INVALID_PARAMETER;
  // Checked after the range, so a bad range on a read-only store reports an invalid parameter, and
  // an empty write to one is still refused.
  if (!store->Writable) return EFI_WRITE_PROTECTED;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  const UINT64 start = Offset;
  return Move(Offset, Length,
              [&](UINTN left, off_t at) { return pwrite(store->Fd, p + (UINT64(at) - start), left, at); });
}

EFI_STATUS EFIAPI BlockStoreFlush(UINT32 Store) {
  const BlockStore* store = StoreAt(Store);
  if (store == nullptr) return EFI_NOT_FOUND;
  // A read-only store has no writes of ours to force out, so flushing it succeeds.
  if (!store->Writable) return EFI_SUCCESS;
  return fsync(store->Fd) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// --- Random --------------------------------------------------------------------------

EFI_STATUS EFIAPI RandomBytes(VOID* Buffer, UINTN Length) {
  if (Buffer == nullptr && Length != 0) return EFI_INVALID_PARAMETER;
  auto* p = static_cast<uint8_t*>(Buffer);
  while (Length != 0) {
    // With flags 0 the call waits until the kernel's generator is ready. Large requests may come
    // back short, hence the loop.
    const ssize_t n = getrandom(p, Length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EFI_DEVICE_ERROR;
    p += n;
    Length -= UINTN(n);
  }
  return EFI_SUCCESS;
}

// --- Boot files ------------------------------------------------------------------------

struct BootFile {
  // Kept as the caller gave it and reported by BootFileInfo; nothing here interprets it.
  uint32_t Kind;
  std::vector<uint8_t> Bytes;
  std::u16string Name;
  std::u16string Options;
  // Tells empty options from none: empty text reports an options size of 2, the terminator alone,
  // and no options report 0.
  bool HasOptions;
};
std::vector<BootFile> g_boot_files;

// In bytes, with the terminating NUL: a name of 4 characters takes (4 + 1) * 2 = 10.
UINT64 TextSize(const std::u16string& text) { return (text.size() + 1) * sizeof(char16_t); }

EFI_STATUS EFIAPI BootFileInfo(UINT32 File, HOST_BOOT_FILE_INFO* Info) {
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  if (File >= g_boot_files.size()) return EFI_NOT_FOUND;
  const BootFile& file = g_boot_files[File];
  *Info = HOST_BOOT_FILE_INFO{};
  Info->Kind = file.Kind;
  Info->Size = file.Bytes.size();
  Info->NameSize = TextSize(file.Name);
  Info->OptionsSize = file.HasOptions ? TextSize(file.Options) : 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootFileRead(UINT32 File, UINT64 Offset, UINTN Length, VOID* Buffer) {
  if (File >= g_boot_files.size()) return EFI_NOT_FOUND;
  const std::vector<uint8_t>& bytes = g_boot_files[File].Bytes;
  if ((Buffer == nullptr && Length != 0) || Offset > bytes.size() || Length > bytes.size() - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  // An empty read may come with a null buffer, which memcpy must not be given even for 0 bytes.
  if (Length != 0) std::memcpy(Buffer, bytes.data() + Offset, Length);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootFileText(UINT32 File, UINT32 Which, CHAR16* Buffer, UINTN Capacity) {
  if (File >= g_boot_files.size()) return EFI_NOT_FOUND;
  const BootFile& file = g_boot_files[File];
  if (Which != HOST_BOOT_FILE_NAME && Which != HOST_BOOT_FILE_OPTIONS) return EFI_INVALID_PARAMETER;
  if (Which == HOST_BOOT_FILE_OPTIONS && !file.HasOptions) return EFI_NOT_FOUND;
  const std::u16string& text = Which == HOST_BOOT_FILE_NAME ? file.Name : file.Options;
  const UINT64 size = TextSize(text);
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The capacity counts bytes, not characters. A caller gets the needed size from BootFileInfo, as
  // a null buffer is refused rather than taken as a size query.
  if (Capacity < size) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(Buffer, text.c_str(), size);
  return EFI_SUCCESS;
}

// Filled by position, so the order must match the members of HOST_SERVICES. Swapping two functions
// of the same signature, such as InterruptEnable and InterruptDisable, would still compile.
const HOST_SERVICES g_table = {
    HOST_SERVICES_REVISION,
    sizeof(HOST_SERVICES),
    ConsoleWrite,
    ConsoleRead,
    WallClock,
    MonotonicNanoseconds,
    TimerStart,
    TimerStop,
    InterruptEnable,
    InterruptDisable,
    InterruptEnabled,
    Reset,
    StatusCode,
    BlockStoreInfo,
    BlockStoreRead,
    BlockStoreWrite,
    BlockStoreFlush,
    RandomBytes,
    BootFileInfo,
    BootFileRead,
    BootFileText,
};

}  // namespace

const HOST_SERVICES& HostServicesTable() { return g_table; }

// The entries are addresses in this process, so the record is of use only to code that runs inside
// it.
void AddHostServicesHob(HobBuilder& hobs) { hobs.AddGuid(HOST_SERVICES_GUID, &g_table, sizeof(g_table)); }

// A null sink brings back standard output.
void SetConsoleOutput(ConsoleOutputSink sink) { g_console_sink = sink; }
void SetConsoleInputFd(int fd) { g_console_fd = fd; }

// Takes all the bytes or none. The count never exceeds the capacity, so the subtraction cannot
// wrap.
bool FeedConsoleInput(const void* bytes, size_t length) {
  if (length > kFeedCapacity - g_feed_count) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // With the head at 65530 and 4 bytes waiting, the byte for i = 2 lands at 65536 % 65536 = 0.
  for (size_t i = 0; i < length; i++) g_feed[(g_feed_head + g_feed_count + i) % kFeedCapacity] = p[i];
  g_feed_count += length;
  return true;
}

void SetStatusCodeSink(StatusCodeSink sink) { g_status_code_sink = sink; }

// Refers to the live record, which ClearReset or another reset overwrites; copy it to keep it.
const ResetRecord& LastReset() { return g_reset; }
void ClearReset() { g_reset = ResetRecord{}; }

std::string ResetTypeName(uint32_t type) {
  static const char* const kTypes[] = {"cold", "warm", "shutdown", "platform-specific"};
  return type < 4 ? kTypes[type] : std::to_string(type);
}

// Reads the kept reset data as little-endian 16-bit characters up to a NUL and returns them as
// UTF-8. An odd last byte is ignored, and data without a NUL ends at the kept size.
std::string ResetReason(const ResetRecord& reset) {
  const size_t kept = reset.DataSize < kResetDataCapacity ? reset.DataSize : kResetDataCapacity;
  std::string text;
  for (size_t i = 0; i + 1 < kept; i += 2) {
    const uint16_t c = uint16_t(reset.Data[i] | (reset.Data[i + 1] << 8));
    if (c == 0) break;
    UINT8 bytes[3];
    if (c < 0x80) {
      text += char(c);
    } else if (c < 0x800) {
      bytes[0] = UINT8(0xC0 | (c >> 6));
      bytes[1] = UINT8(0x80 | (c & 0x3F));
      text.append(reinterpret_cast<char*>(bytes), 2);
    } else {
      // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
      bytes[0] = UINT8(0xE0 | (c >> 12));
      bytes[1] = UINT8(0x80 | ((c >> 6) & 0x3F));
      bytes[2] = UINT8(0x80 | (c & 0x3F));
      text.append(reinterpret_cast<char*>(bytes), 3);
    }
  }
  return text;
}

// Takes effect at the next TimerStart; a timer already running keeps its period.
void ForceTimerPeriod(uint64_t period) { g_forced_period = period; }
void FixWallClock(int64_t seconds) { g_fixed_wall_clock = seconds < 0 ? -1 : seconds; }

// Returns the store number that the block store functions take, or -1 with the reason in the
// optional error string. The file stays open until RemoveBlockStores.
int AddBlockStore(const std::string& path, bool writable, std::string* error) {
  const int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // Only for a regular file is st_size the length that the range checks need; a block device, for
  // example, reports 0.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error != nullptr) *error = path + ": not a regular file";
    close(fd);
    return -1;
  }
  g_stores.push_back(BlockStore{fd, uint64_t(st.st_size), writable});
  return int(g_stores.size() - 1);
}

// Numbers handed out before become invalid, and the next store added is number 0 again.
void RemoveBlockStores() {
  for (const BlockStore& store : g_stores) close(store.Fd);
  g_stores.clear();
}

namespace {

// UTF-8 to UCS-2; false for a malformed sequence or a character past U+FFFF.
bool Ucs2FromUtf8(const std::string& utf8, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = uint8_t(utf8[i]);
    uint32_t c = 0;
    size_t more = 0;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F;
      more = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F;
      more = 2;
    } else {
      // Stray continuation bytes and the leads of four-byte sequences, whose characters do not fit
      // in 16 bits, end here.
      return false;
    }
    // i + more is the index of the sequence's last byte, so a sequence cut off by the end of the
    // text is refused before it is read.
    if (i + more >= utf8.size() && more != 0) return false;
    for (size_t k = 1; k <= more; k++) {
      const auto next = uint8_t(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds 6 bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
      c = c << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and NUL (which would end the text early) are refused.
    if ((more == 1 && c < 0x80) || (more == 2 && c < 0x800) || (c >= 0xD800 && c <= 0xDFFF) || c == 0) return false;
    out->push_back(char16_t(c));
    i += more + 1;
  }
  return true;
}

}  // namespace

// Reads the whole file into memory, so later changes on disk do not show. Returns its index, or -1
// with the list unchanged.
int AddBootFile(const std::string& path, uint32_t kind, std::string* error) {
  BootFile file{kind, {}, {}, {}, false};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error != nullptr) *error = path + ": " + (fd < 0 ? std::strerror(errno) : "not a regular file");
    if (fd >= 0) close(fd);
    return -1;
  }
  file.Bytes.resize(size_t(st.st_size));
  size_t done = 0;
  while (done < file.Bytes.size()) {
    const ssize_t n = read(fd, file.Bytes.data() + done, file.Bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error != nullptr) *error = path + ": " + (n < 0 ? std::strerror(errno) : "shorter than its size");
      close(fd);
      return -1;
    }
    done += size_t(n);
  }
  close(fd);
  const size_t slash = path.find_last_of('/');
  // Only the part after the last slash becomes the name. The descriptor is already closed, so a
  // failure here has nothing to release.
  if (!Ucs2FromUtf8(slash == std::string::npos ? path : path.substr(slash + 1), &file.Name)) {
    if (error != nullptr) *error = path + ": the name is not UTF-8 text of 16-bit characters";
    return -1;
  }
  g_boot_files.push_back(std::move(file));
  return int(g_boot_files.size() - 1);
}

bool SetBootFileOptions(int file, const std::string& utf8, std::string* error) {
  if (file < 0 || size_t(file) >= g_boot_files.size()) {
    if (error != nullptr) *error = "no such boot file";
    return false;
  }
  // Converted into a local first, so malformed text leaves the earlier options in place. An empty
  // string is valid and counts as having options.
  std::u16string text;
  if (!Ucs2FromUtf8(utf8, &text)) {
    if (error != nullptr) *error = "the load options are not UTF-8 text of 16-bit characters";
    return false;
  }
  g_boot_files[size_t(file)].Options = std::move(text);
  g_boot_files[size_t(file)].HasOptions = true;
  return true;
}

void RemoveBootFiles() { g_boot_files.clear(); }

}  // namespace host
