// The debug output channel: text on the first legacy serial port (COM1),
// usable from the first instruction to the last, exception handlers included.
//
// Rules: no lock and no priority change; the port is used as the earlier
// phase left it (nothing is programmed). Every message is written.
#pragma once

#include "efi/base.h"

// Size of the message buffer on the caller's stack, NUL included: a message
// is cut to kDebugMessageSize - 1 characters.
inline constexpr UINTN kDebugMessageSize = 256;
// Depth of the UART's transmit FIFO: bytes written per line-status poll.
inline constexpr UINTN kSerialFifoDepth = 16;

// Formats with the print engine (1-byte format and output) and writes the
// text; returns the number of bytes written.
UINTN SerialDebugPrint(const CHAR8* Format, ...);

// Writes `Length` bytes to COM1, polling "transmit holding register empty"
// once per burst of 16 bytes; returns Length. Touches no port for Length 0.
UINTN WriteDebugPort(const UINT8* Buffer, UINTN Length);

// The local APIC ID of the processor that runs this code.
UINT32 ReadProcessorApicId();

// Executes CPUID and stores only the registers asked for.
void ReadCpuid(UINT32 Leaf, UINT32 Subleaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);

// Local APIC access modes.
inline constexpr UINT32 kLocalApicModeXApic = 1;
inline constexpr UINT32 kLocalApicModeX2Apic = 2;
inline constexpr UINT64 kDefaultLocalApicBase = 0xFEE00000;
