// Fundamental UEFI and PI data types, status values and GUIDs.
//
// Rules for this header (and all of include/):
//   - freestanding: only the compiler's stdint.h / stddef.h / stdarg.h;
//   - fixed-width types only, never `long` (32 bits on the firmware target);
//   - every layout that crosses the core's boundary carries static_asserts.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The firmware target (x86_64-unknown-windows) uses the Microsoft x64
// convention natively; the host build must ask for it on every function whose
// address goes into a table or is called through one.
#if defined(_WIN32)
#define EFIAPI
#else
#define EFIAPI __attribute__((ms_abi))
#endif

typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t INTN;
typedef uint64_t UINTN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT64 EFI_LBA;

static_assert(sizeof(UINTN) == 8, "x86-64 only");
static_assert(sizeof(VOID*) == 8, "x86-64 only");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is UCS-2");

// ---------------------------------------------------------------------------
// Status values. Errors have the top bit set; PI's "not available yet" lives in
// the OEM error range.
// ---------------------------------------------------------------------------
inline constexpr EFI_STATUS kEfiErrorBit = 0x8000000000000000ull;
constexpr EFI_STATUS EncodeError(UINT64 n) { return kEfiErrorBit | n; }
constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & kEfiErrorBit) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);
inline constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EncodeError(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EncodeError(35);

inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// PI: an OEM-range error (top two bits set) for services whose provider has
// not been dispatched yet.
inline constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = 0xA000000000000002ull;
static_assert(EFI_ERROR(EFI_NOT_AVAILABLE_YET));

// ---------------------------------------------------------------------------
// GUIDs
// ---------------------------------------------------------------------------
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

namespace efi_detail {
// Not constexpr: reaching it during constant evaluation is a compile error.
void BadGuidText();
consteval UINT8 HexDigit(char c) {
  if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) BadGuidText();
  return c >= '0' && c <= '9'   ? UINT8(c - '0')
         : c >= 'a' && c <= 'f' ? UINT8(c - 'a' + 10)
                                : UINT8(c - 'A' + 10);
}
consteval UINT64 HexRun(const char* s, int digits) {
  UINT64 v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}
}  // namespace efi_detail

// Builds a GUID from its registry text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
// at compile time, so that GUIDs in the code read exactly as they are published.
consteval EFI_GUID MakeGuid(const char (&s)[37]) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') efi_detail::BadGuidText();
  EFI_GUID g{};
  g.Data1 = UINT32(efi_detail::HexRun(s, 8));
  g.Data2 = UINT16(efi_detail::HexRun(s + 9, 4));
  g.Data3 = UINT16(efi_detail::HexRun(s + 14, 4));
  g.Data4[0] = UINT8(efi_detail::HexRun(s + 19, 2));
  g.Data4[1] = UINT8(efi_detail::HexRun(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = UINT8(efi_detail::HexRun(s + 24 + 2 * i, 2));
  return g;
}

// GUIDs are compared as two 64-bit halves, little-endian. Each half is read
// as bytes (one unaligned load on x86-64), so that unaligned GUIDs inside
// on-disk records are read safely.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "GuidHalf reads little-endian halves");
inline UINT64 GuidHalf(const EFI_GUID* g, int half) {
  UINT64 v;
  __builtin_memcpy(&v, reinterpret_cast<const UINT8*>(g) + 8 * half, sizeof(v));
  return v;
}
inline bool CompareGuid(const EFI_GUID* a, const EFI_GUID* b) {
  return GuidHalf(a, 0) == GuidHalf(b, 0) && GuidHalf(a, 1) == GuidHalf(b, 1);
}
inline bool IsZeroGuid(const EFI_GUID* g) { return GuidHalf(g, 0) == 0 && GuidHalf(g, 1) == 0; }

// ---------------------------------------------------------------------------
// Table header shared by the four service tables.
// ---------------------------------------------------------------------------
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);

// ---------------------------------------------------------------------------
// Task priority levels and event types.
// ---------------------------------------------------------------------------
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_TIMER_LOCK = 30;  // timer list lock and timer-check event
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// ---------------------------------------------------------------------------
// Record tags: four characters in the low bytes of a 32- or 64-bit signature.
// ---------------------------------------------------------------------------
consteval UINT32 Tag32(const char (&s)[5]) {
  return UINT32(UINT8(s[0])) | UINT32(UINT8(s[1])) << 8 | UINT32(UINT8(s[2])) << 16 |
         UINT32(UINT8(s[3])) << 24;
}
consteval UINT64 Tag64(const char (&s)[5]) { return Tag32(s); }

// Eight-character table signatures ("IBI SYST", "BOOTSERV", ...).
consteval UINT64 Signature64(const char (&s)[9]) {
  UINT64 v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | UINT8(s[i]);
  return v;
}
