/*
 * Runs a program as a child process joined by two pipes and gathers its output while a test talks
 * to it. ReadSome appends raw bytes to raw_, Text filters the whole of it anew, and WaitFor
 * searches that filtered text from matched_ on, so each wait consumes what it found. Finish closes
 * the input, drains the output and reaps the child; the destructor kills a child that was not
 * reaped.
 */
#include "realhost/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace realhost_test {

namespace {

long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

std::string WithoutControlSequences(const std::string& raw) {
  std::string text;
  // A sequence cut off at the end of raw is dropped too, so the cleaned text only grows as more
  // bytes arrive and matched_ stays a valid position in it.
  for (size_t i = 0; i < raw.size(); i++) {
    const char c = raw[i];
    if (c == '\r') continue;
    if (c != '\x1b') {
      text += c;
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == '[') {
      // CSI: parameters and intermediates up to a final byte from '@' to '~'.
      size_t j = i + 2;
      while (j < raw.size() && !(raw[j] >= '@' && raw[j] <= '~')) j++;
      i = j;
    } else {
      i++;  // ESC and one byte
    }
  }
  return text;
}

Session::Session(const std::string& program, const std::vector<std::string>& arguments) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; Finish then returns 127.
    _exit(127);
  }
  close(in[0]);
  // The parent must drop its copy of the write end, or read would never report the end of the
  // output.
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
  // A child that ends while we type must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
}

Session::~Session() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
}

bool Session::ReadSome(int milliseconds) {
  if (output_ < 0) return false;
  pollfd p{output_, POLLIN, 0};
  const int ready = poll(&p, 1, milliseconds);
  // A quiet interval is not the end: only a failed poll, an end of file or a read error gives
  // false.
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buffer[4096];
  const ssize_t n = read(output_, buffer, sizeof(buffer));
  if (n <= 0) {
    close(output_);
    output_ = -1;
    return false;
  }
  raw_.append(buffer, size_t(n));
  return true;
}

std::string Session::Text() const { return WithoutControlSequences(raw_); }

bool Session::WaitFor(const std::string& text, int seconds) {
  const long long deadline = NowMs() + seconds * 1000LL;
  for (;;) {
    const size_t at = Text().find(text, matched_);
    if (at != std::string::npos) {
      matched_ = at + text.size();
      return true;
    }
    const long long left = deadline - NowMs();
    if (output_ < 0 || left <= 0) return false;
    ReadSome(int(left < 200 ? left : 200));
  }
}

void Session::Type(const std::string& text) {
  if (input_ < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

int Session::Finish(int seconds) {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
  const long long deadline = NowMs() + seconds * 1000LL;
  while (output_ >= 0 && NowMs() < deadline) ReadSome(200);
  if (pid_ <= 0) return -1;
  int status = 0;
  for (;;) {
    // The output can end before the process does, so its exit is polled for every 20 ms under the
    // same deadline.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (NowMs() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      ended_ = true;
      return -1;
    }
    usleep(20000);
  }
  // Once reaped, the pid may go to another process, so the destructor must not signal it.
  ended_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace realhost_test
