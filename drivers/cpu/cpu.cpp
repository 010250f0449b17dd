// The CPU architectural protocol, and the memory attribute protocol over the
// same record of page attributes.
//
// SetMemoryAttributes takes at most one cache type (UC, WC, WT, WB, UCE or
// WP) and any protection bits (RP, RO, XP). A cache type alone changes only
// the cache type of the range; a call with protection bits, or with none at
// all, also sets the range's protection to exactly those bits.
#include "drivers/cpu/attribute_map.h"
#include "drivers/cpu/cpu_backend.h"
#include "drivers/lib/driver.h"
#include "efi/protocol/memory_attribute.h"

namespace {

inline constexpr EFI_CPU_FLUSH_TYPE EfiCpuFlushTypeWriteBackInvalidate = 0;
inline constexpr EFI_CPU_FLUSH_TYPE EfiCpuFlushTypeWriteBack = 1;
inline constexpr EFI_CPU_FLUSH_TYPE EfiCpuFlushTypeInvalidate = 2;
inline constexpr UINT32 kVectorCount = 256;
inline constexpr UINT64 kPageMask = 0xFFF;

// Holds what the back end has accepted; a null entry means the vector is free to register.
constinit EFI_CPU_INTERRUPT_HANDLER g_handlers[kVectorCount] = {};
// The record that queries answer from. It is replaced only after the back end has accepted a
// change.
constinit AttributeMap g_attributes = {};

// OR-ing the two values checks both alignments at once: 0x1000 | 0x800 leaves 0x800 under the mask
// and is refused. A zero length needs its own test because length - 1 would wrap.
bool IsPageRange(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  return ((base | length) & kPageMask) == 0 && length != 0 && length - 1 <= ~UINT64(0) - base;
}

// Subtracting 1 and AND-ing removes the lowest set bit, so a single bit leaves 0 (8 & 7), while 6
// & 5 leaves 4.
bool IsSingleBit(UINT64 value) { return value != 0 && (value & (value - 1)) == 0; }

EFI_STATUS EFIAPI FlushDataCache(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS Start, UINT64 Length,
                                 EFI_CPU_FLUSH_TYPE FlushType) {
  switch (FlushType) {
    case EfiCpuFlushTypeWriteBackInvalidate:
    case EfiCpuFlushTypeInvalidate: return CpuBackEndFlushCache(Start, Length, FlushType);
    case EfiCpuFlushTypeWriteBack:  // x86 writes back only together with an invalidation
      return EFI_UNSUPPORTED;
    default: return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI EnableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  CpuBackEndEnableInterrupts();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DisableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  CpuBackEndDisableInterrupts();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInterruptState(EFI_CPU_ARCH_PROTOCOL*, BOOLEAN* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  *State = CpuBackEndInterruptsEnabled() ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Init(EFI_CPU_ARCH_PROTOCOL*, UINT32) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL*, EFI_EXCEPTION_TYPE InterruptType,
                                           EFI_CPU_INTERRUPT_HANDLER InterruptHandler) {
  // The range is tested before the cast, which would turn -1 into 0xFFFFFFFF.
  if (InterruptType < 0 || InterruptType >= EFI_EXCEPTION_TYPE(kVectorCount)) return EFI_UNSUPPORTED;
  const UINT32 vector = UINT32(InterruptType);
  // A handler must be removed with null before another is registered. The bare-machine back end
  // depends on this pairing: registering saves the current gate of an exception vector and
  // removing restores it, so a second registration would save the stub's own gate over the core's.
  if (InterruptHandler == nullptr && g_handlers[vector] == nullptr) return EFI_INVALID_PARAMETER;
  if (InterruptHandler != nullptr && g_handlers[vector] != nullptr) return EFI_ALREADY_STARTED;
  const EFI_STATUS status = CpuBackEndSetInterruptHandler(vector, InterruptHandler);
  if (!EFI_ERROR(status)) g_handlers[vector] = InterruptHandler;
  return status;
}

EFI_STATUS EFIAPI GetTimerValue(EFI_CPU_ARCH_PROTOCOL*, UINT32 TimerIndex, UINT64* TimerValue, UINT64* TimerPeriod) {
  // Timer 0 is the only one, matching NumberOfTimers in the table below; the period is optional,
  // the value is not.
  if (TimerIndex != 0 || TimerValue == nullptr) return EFI_INVALID_PARAMETER;
  *TimerValue = CpuBackEndTimerValue();
  if (TimerPeriod != nullptr) *TimerPeriod = CpuBackEndTimerPeriod();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 Attributes) {
  // Tested ahead of IsPageRange, which also refuses a zero length but would lead to the other
  // error code.
  if (Length == 0) return EFI_INVALID_PARAMETER;
  if (!IsPageRange(BaseAddress, Length)) return EFI_UNSUPPORTED;
  if ((Attributes & ~(kCacheTypeMask | kProtectionMask)) != 0) return EFI_UNSUPPORTED;
  const UINT64 cache = Attributes & kCacheTypeMask;
  if (cache != 0 && !IsSingleBit(cache)) return EFI_INVALID_PARAMETER;
  const UINT64 protection = Attributes & kProtectionMask;
  // WB alone gives mask 0 and keeps the protection. WB with XP gives the full mask, so an earlier
  // RO is cleared. Attributes of 0 also give the full mask, which clears all protection and leaves
  // the cache type.
  const UINT64 protection_mask = cache != 0 && protection == 0 ? 0 : kProtectionMask;
  // The change is tried on a copy first, so running out of ranges is found before the back end is
  // asked to touch anything.
  AttributeMap next = g_attributes;
  EFI_STATUS status = ApplyAttributes(&next, BaseAddress, Length, cache, protection_mask, protection);
  if (EFI_ERROR(status)) return status;
  status = CpuBackEndApplyAttributes(BaseAddress, Length, cache, protection);
  if (EFI_ERROR(status)) return status;
  g_attributes = next;
  return EFI_SUCCESS;
}

// --- The memory attribute protocol ---------------------------------------------

EFI_STATUS CheckProtectionRequest(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  if (!IsPageRange(base, length)) return EFI_INVALID_PARAMETER;
  // Unlike SetMemoryAttributes, a request naming no bits is an error here, and so is one that
  // carries a cache type.
  if (attributes == 0 || (attributes & ~kProtectionMask) != 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Shared by setting and clearing: `mask` names the bits to change and `value` gives their new
// state. The cache argument of 0 leaves cache types alone.
EFI_STATUS ChangeProtection(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 mask, UINT64 value) {
  AttributeMap next = g_attributes;
  EFI_STATUS status = ApplyAttributes(&next, base, length, 0, mask, value);
  if (EFI_ERROR(status)) return status;
  // The range may now hold pieces of different protection (only the bits
  // named changed): the machine gets each piece's own.
  const UINT64 last = base + (length - 1);
  for (UINTN i = 0; i < next.Count; i++) {
    const UINT64 piece_first = next.Ranges[i].Start;
    // Ends are inclusive, so the last range can reach the top of memory without overflow. Later
    // ranges start above 0, which keeps the subtraction from wrapping.
    const UINT64 piece_last = i + 1 < next.Count ? next.Ranges[i + 1].Start - 1 : ~UINT64(0);
    if (piece_last < base || piece_first > last) continue;
    // Clips the piece to the request. With base 0x2000, length 0x3000 and a range boundary at
    // 0x3000, the back end gets 0x2000 for 0x1000 bytes, then 0x3000 for 0x2000 bytes.
    const UINT64 from = piece_first > base ? piece_first : base;
    const UINT64 to = piece_last < last ? piece_last : last;
    // The piece's complete protection is passed, not just the changed bits, because the back end
    // sets exactly what it is given.
    status = CpuBackEndApplyAttributes(from, to - from + 1, 0, next.Ranges[i].Protection);
    if (EFI_ERROR(status)) return status;
  }
  g_attributes = next;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMemoryAttributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64* Attributes) {
  if (Attributes == nullptr || !IsPageRange(BaseAddress, Length)) return EFI_INVALID_PARAMETER;
  // Answers from the record, not from the page tables; a range with mixed protection has no single
  // answer and yields EFI_NO_MAPPING.
  return ReadProtection(g_attributes, BaseAddress, Length, Attributes) ? EFI_SUCCESS : EFI_NO_MAPPING;
}

EFI_STATUS EFIAPI SetProtection(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                UINT64 Attributes) {
  const EFI_STATUS status = CheckProtectionRequest(BaseAddress, Length, Attributes);
  // Passing the bits as both mask and value turns them on and leaves the other protection bits as
  // they were.
  return EFI_ERROR(status) ? status : ChangeProtection(BaseAddress, Length, Attributes, Attributes);
}

EFI_STATUS EFIAPI ClearProtection(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                  UINT64 Attributes) {
  const EFI_STATUS status = CheckProtectionRequest(BaseAddress, Length, Attributes);
  // The same mask with a value of 0 turns the named bits off.
  return EFI_ERROR(status) ? status : ChangeProtection(BaseAddress, Length, Attributes, 0);
}

constinit EFI_CPU_ARCH_PROTOCOL g_cpu = {
    FlushDataCache,
    EnableInterrupt,
    DisableInterrupt,
    GetInterruptState,
    Init,
    RegisterInterruptHandler,
    GetTimerValue,
    SetMemoryAttributes,
    1,  // NumberOfTimers
    4,  // DmaBufferAlignment
};
constinit EFI_MEMORY_ATTRIBUTE_PROTOCOL g_memory_attribute = {GetMemoryAttributes, SetProtection, ClearProtection};

}  // namespace

// The back end is initialized before the protocols are published, since callers may use them as
// soon as they are installed. The null handle asks for a new one, which carries both protocols.
EFI_STATUS DriverMain(EFI_HANDLE) {
  EFI_STATUS status = CpuBackEndInitialize();
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  return BootServices->InstallMultipleProtocolInterfaces(
      &handle, const_cast<EFI_GUID*>(&EFI_CPU_ARCH_PROTOCOL_GUID), &g_cpu,
      const_cast<EFI_GUID*>(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID), &g_memory_attribute, nullptr);
}
