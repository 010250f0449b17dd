// The machine's I/O ports as images see them, when their IN and OUT
// instructions are emulated (host/privileged.h). The board: the 8254
// timer's channel 2 with its gate and output in port 0x61 (the channel a PC
// wires to the speaker, which software uses for calibration delays),
// counting at 1.193182 MHz in the host's monotonic time, and port 0x61's
// refresh bit toggling every 15 us; every other port is the emulated
// processor's port model (arch/host/host_cpu.h), where COM1 writes reach
// the serial capture.
#pragma once

#include <cstdint>

namespace host {

// One port access of 1, 2 or 4 bytes on the emulated board.
uint32_t ReadPort(uint16_t port, unsigned size);
void WritePort(uint16_t port, unsigned size, uint32_t value);

// Returns the board's devices to their power-on state (the timer channel
// stopped, the gate low).
void ResetPortDevices();

}  // namespace host
