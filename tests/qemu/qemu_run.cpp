#include "qemu/qemu_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace qemu {

std::vector<std::string> CommandLine(const Run& run) {
  std::vector<std::string> args = {DXE_QEMU, "-machine", "q35", "-accel", "tcg", "-m", "256M",
                                   "-nographic", "-serial", "stdio", "-monitor", "none", "-net", "none",
                                   "-no-reboot", "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
                                   "-kernel", DXE_QEMU_STAGE};
  if (!run.Volume.empty()) {
    args.push_back("-initrd");
    args.push_back(run.Volume);
  }
  args.insert(args.end(), run.Extra.begin(), run.Extra.end());
  return args;
}

Outcome Start(const Run& run) {
  Outcome outcome;
  const std::vector<std::string> args = CommandLine(run);
  int out[2];
  if (pipe(out) != 0) return outcome;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return outcome;
  }

  const auto started = std::chrono::steady_clock::now();
  const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  const auto deadline = started + std::chrono::duration<double>(run.Seconds);
  bool open_pipe = true;
  while (open_pipe) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.TimedOut = true;
      break;
    }
    pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof(buffer));
    if (n <= 0) {
      open_pipe = false;
      break;
    }
    outcome.Log.append(buffer, static_cast<size_t>(n));
    if (!run.Mark.empty() && outcome.MarkSeconds < 0 && outcome.Log.find(run.Mark) != std::string::npos) {
      outcome.MarkSeconds = since();
    }
    if (!run.StopAt.empty() && outcome.Log.find(run.StopAt) != std::string::npos) {
      outcome.Stopped = true;
      break;
    }
  }
  close(out[0]);
  outcome.Elapsed = since();
  int status = 0;
  if (open_pipe) {
    // Still running: stopped on purpose or out of time.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    waitpid(pid, &status, 0);
    outcome.Exited = WIFEXITED(status);
    if (outcome.Exited) outcome.Status = WEXITSTATUS(status);
  }
  return outcome;
}

}  // namespace qemu
