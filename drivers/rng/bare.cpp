// Random bytes on the machine: the processor's RDRAND instruction, where the
// processor has it (CPUID leaf 1, ECX bit 30). Without it the driver does not
// start: there is no other source here that is unpredictable.
#include "drivers/rng/rng_backend.h"

namespace {

constexpr UINT32 kRdrandBit = 1u << 30;
// The instruction may come back empty while its source refills; a few tries
// are what its makers advise before calling the source broken.
constexpr UINT32 kRetries = 10;

bool HasRdrand() {
  UINT32 eax = 1, ebx, ecx = 0, edx;
  __asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
  return (ecx & kRdrandBit) != 0;
}

bool Next(UINT64* value) {
  for (UINT32 i = 0; i < kRetries; i++) {
    UINT8 ok;
    __asm__ volatile("rdrand %0; setc %1" : "=r"(*value), "=qm"(ok)::"cc");
    if (ok != 0) return true;
  }
  return false;
}

}  // namespace

EFI_STATUS RngBackEndInitialize() { return HasRdrand() ? EFI_SUCCESS : EFI_UNSUPPORTED; }

EFI_STATUS RngBackEndFill(VOID* buffer, UINTN length) {
  auto* bytes = static_cast<UINT8*>(buffer);
  while (length != 0) {
    UINT64 value;
    if (!Next(&value)) return EFI_DEVICE_ERROR;
    const UINTN n = length < sizeof(value) ? length : sizeof(value);
    for (UINTN i = 0; i < n; i++) bytes[i] = UINT8(value >> (8 * i));
    bytes += n;
    length -= n;
  }
  return EFI_SUCCESS;
}
