// A run of dxehost as a user has it: a child process whose standard input
// is a pipe the test types into and whose standard output and error are read
// as they come, so that a test can wait for a prompt, type a command and
// read what it printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace realhost_test {

class Session {
 public:
  // Starts `program` with `arguments`.
  Session(const std::string& program, const std::vector<std::string>& arguments);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads until the output after the last match (or the start) holds `text`
  // once terminal control sequences are taken out; the next wait starts
  // behind it. False when `seconds` pass or the program ends first.
  bool WaitFor(const std::string& text, int seconds);
  // Types `text` (a command with its "\r" or "\n").
  void Type(const std::string& text);
  // Closes the input, reads the rest of the output and returns the exit
  // status (128 + the signal for a program a signal ended), or -1 when the
  // program had not ended after `seconds` (it is killed then).
  int Finish(int seconds);

  // Everything the program printed, with and without control sequences.
  const std::string& Raw() const { return raw_; }
  std::string Text() const;

 private:
  // Reads what is there, waiting at most `milliseconds`; false at the end of the output.
  bool ReadSome(int milliseconds);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool ended_ = false;
  std::string raw_;
  size_t matched_ = 0;  // position in Text() after the last match
};

// Terminal control sequences (CSI and the lone ESC forms) taken out, and
// carriage returns with them.
std::string WithoutControlSequences(const std::string& raw);

}  // namespace realhost_test
