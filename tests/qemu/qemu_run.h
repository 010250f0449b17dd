// Runs QEMU on the stages and a volume, with the serial port on a pipe, and
// stops it when a line of the log appears, when it exits, or at a deadline.
// What a run types on the serial port waits for the text it answers.
// Every run starts the machine with our reset stage as its flash (-bios), so
// that no other firmware runs on it.
#pragma once

#include <string>
#include <vector>

namespace qemu {

// Once the log holds `After` (searched from where the previous reply's text
// ended), `Type` is written to the serial port.
struct Reply {
  std::string After;
  std::string Type;
};

struct Run {
  std::string Volume;                // -initrd; empty: no module
  std::vector<std::string> Extra;    // more QEMU arguments
  std::string StopAt;                // stop QEMU once the log holds this text; empty: wait for its exit
  double Seconds = 30;               // the deadline
  std::string Mark;                  // the time this text first appears is kept
  std::vector<Reply> Replies;        // typed in order; none: the serial port reads nothing
  std::string Kernel = DXE_QEMU_STAGE;  // -kernel; empty: none
  // QEMU runs where every folder it looks for firmware files in is empty (a
  // mount namespace of its own), so that it could not run any even if it tried.
  bool HideFirmware = false;
};

struct Outcome {
  std::string Log;      // everything QEMU wrote (the serial port and its own messages)
  bool Exited = false;  // QEMU exited by itself
  int Status = -1;      // its exit status, when it exited
  bool Stopped = false; // StopAt appeared and QEMU was stopped
  bool TimedOut = false;
  double Elapsed = 0;        // seconds from the start to the exit or stop
  double MarkSeconds = -1;   // seconds from the start to the Mark, -1 if it never came
  size_t Replied = 0;        // how many replies were typed
  std::vector<std::string> HiddenFolders;  // with HideFirmware: the folders made empty
  bool CouldNotHide = false;  // with HideFirmware: this machine allows no mount namespace (QEMU did not run)
};

// The QEMU command line of a test run (q35, TCG, our reset stage as the
// flash, no network, no display, no reboot, the isa-debug-exit device,
// serial on standard output), for messages.
std::vector<std::string> CommandLine(const Run& run);

Outcome Start(const Run& run);

// Runs a program (found on PATH when it names no folder) to its end, its
// output and errors appended to *output; its exit status, or -1.
int RunProgram(const std::vector<std::string>& args, std::string* output);

}  // namespace qemu
