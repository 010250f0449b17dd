// Section streams: open streams over a file's sections, searched lazily.
//
// A stream is a run of sections. Searches parse it only as far as they need
// and keep what they parsed; an encapsulation (compression, GUID-defined) is
// unpacked once, when a search first reaches it, into a stream of its own
// that later searches reuse.
//
// Rules for section streams:
//   - GetSection and CloseSectionStream run at TPL_NOTIFY for the whole call,
//     decoding included, so the decoders they call must not wait;
//   - a handle is trusted only when it names a stream on the open-stream
//     list; anything else is EFI_INVALID_PARAMETER;
//   - whatever the bytes of a stream, a search reads nothing outside it and
//     always ends: every section advances the walk by at least 4 bytes, and
//     nested encapsulations are searched without recursion.
#pragma once

#include "efi/pi_fv.h"

// Opens a stream over `SectionStreamLength` bytes at `SectionStream`. With
// `AllocateBuffer` the bytes are copied into pool the stream owns; without
// it the stream borrows the caller's buffer, which must outlive it. The
// stream's sections inherit `AuthenticationStatus`. The handle goes to
// `SectionStreamHandle`.
[[nodiscard]] EFI_STATUS OpenSectionStream(UINTN SectionStreamLength, VOID* SectionStream, BOOLEAN AllocateBuffer,
                                           UINT32 AuthenticationStatus, UINTN* SectionStreamHandle);

// Finds instance `SectionInstance` (0 is the first) of the sections of type
// `*SectionType`, searching depth first through every encapsulation that
// can be unpacked, and delivers its contents (the section minus its common
// header). A null `SectionType` asks for the whole stream.
//
// Delivery: with a null `*Buffer` the contents go into new boot-services
// pool that the caller frees; otherwise into `*Buffer`, at most `*BufferSize`
// bytes (EFI_WARN_BUFFER_TOO_SMALL when that truncates). `*BufferSize` is
// set to the full size in both cases. `*AuthenticationStatus` receives the
// status of the stream that holds the section. Sections with the large
// header are found only when `AllowLargeHeaders` is set.
[[nodiscard]] EFI_STATUS GetSection(UINTN SectionStreamHandle, const EFI_SECTION_TYPE* SectionType,
                                    UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize,
                                    UINT32* AuthenticationStatus, BOOLEAN AllowLargeHeaders);

// Closes the stream and every stream unpacked inside it. `FreeStreamBuffer`
// releases the stream's own bytes as well (pass it for streams opened with
// `AllocateBuffer`; a borrowed buffer belongs to the caller).
[[nodiscard]] EFI_STATUS CloseSectionStream(UINTN StreamHandleToClose, BOOLEAN FreeStreamBuffer);
