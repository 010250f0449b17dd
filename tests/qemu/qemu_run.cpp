#include "qemu/qemu_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace qemu {

namespace {

constexpr int kCannotHide = 125;
constexpr char kCannotHideText[] = "qemu_run: cannot hide the firmware folders: ";

// The folders QEMU looks for firmware files in, as it lists them itself.
std::vector<std::string> FirmwareFolders() {
  std::vector<std::string> folders;
  FILE* list = popen((std::string(DXE_QEMU) + " -L help 2>/dev/null").c_str(), "r");
  if (list == nullptr) return folders;
  char line[4096];
  while (std::fgets(line, sizeof(line), list) != nullptr) {
    std::string folder(line);
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
    char resolved[PATH_MAX];
    struct stat st;
    if (realpath(folder.c_str(), resolved) != nullptr && stat(resolved, &st) == 0 && S_ISDIR(st.st_mode)) {
      folders.push_back(resolved);
    }
  }
  pclose(list);
  return folders;
}

// In the child, before QEMU starts: a mount namespace of its own in which an
// empty folder is mounted over each firmware folder. Returns an error text.
std::string HideFolders(const std::string& empty, const std::vector<std::string>& folders) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  for (const std::string& folder : folders) {
    if (mount(empty.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "bind over " + folder + ": " + std::strerror(errno);
    }
  }
  return "";
}

// Starts `args` (a program found on PATH when it has no slash) with its
// standard input from the read end of `in` (or /dev/null when there is
// none) and its output and errors into the write end of `out`. With
// `hide`, the child first makes QEMU's firmware folders empty (HideFolders
// over the empty folder `empty`) and exits with kCannotHide if it cannot.
pid_t Spawn(const std::vector<std::string>& args, const int (&in)[2], const int (&out)[2],
            const std::vector<std::string>* hide = nullptr, const std::string& empty = "") {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (in[0] >= 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
  } else {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
  }
  dup2(out[1], 1);
  dup2(out[1], 2);
  close(out[0]);
  close(out[1]);
  if (hide != nullptr) {
    const std::string error = HideFolders(empty, *hide);
    if (!error.empty()) {
      const std::string text = kCannotHideText + error + "\n";
      [[maybe_unused]] const ssize_t written = write(1, text.data(), text.size());
      _exit(kCannotHide);
    }
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, std::string* output) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const int no_input[2] = {-1, -1};
  const pid_t pid = Spawn(args, no_input, out);
  close(out[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) output->append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<std::string> CommandLine(const Run& run) {
  std::vector<std::string> args = {DXE_QEMU, "-machine", "q35", "-accel", "tcg", "-m", "256M",
                                   "-bios", DXE_QEMU_RESET, "-nographic", "-vga", "none",
                                   "-serial", "stdio", "-monitor", "none", "-net", "none",
                                   "-no-reboot", "-device", "isa-debug-exit,iobase=0xf4,iosize=4"};
  if (!run.Kernel.empty()) {
    args.push_back("-kernel");
    args.push_back(run.Kernel);
  }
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
  std::string empty;
  if (run.HideFirmware) {
    outcome.HiddenFolders = FirmwareFolders();
    char pattern[] = "/tmp/qemu_run_empty.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return outcome;
    empty = pattern;
  }
  int out[2];
  if (pipe(out) != 0) return outcome;
  // The serial port's input: a pipe when there is something to type.
  int in[2] = {-1, -1};
  // A machine that exits before it has read everything must not end the test.
  if (!run.Replies.empty()) signal(SIGPIPE, SIG_IGN);
  if (!run.Replies.empty() && pipe(in) != 0) {
    close(out[0]);
    close(out[1]);
    return outcome;
  }
  const pid_t pid = Spawn(args, in, out, run.HideFirmware ? &outcome.HiddenFolders : nullptr, empty);
  close(out[1]);
  if (in[0] >= 0) close(in[0]);
  if (pid < 0) {
    close(out[0]);
    if (in[1] >= 0) close(in[1]);
    return outcome;
  }
  // Where the next reply's text is looked for.
  size_t reply_from = 0;
  const auto type_replies = [&] {
    while (outcome.Replied < run.Replies.size()) {
      const Reply& r = run.Replies[outcome.Replied];
      const size_t at = outcome.Log.find(r.After, reply_from);
      if (at == std::string::npos) return;
      reply_from = at + r.After.size();
      for (size_t done = 0; done < r.Type.size();) {
        const ssize_t n = write(in[1], r.Type.data() + done, r.Type.size() - done);
        if (n <= 0) return;
        done += size_t(n);
      }
      outcome.Replied++;
    }
  };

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
    if (in[1] >= 0) type_replies();
  }
  close(out[0]);
  if (in[1] >= 0) close(in[1]);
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
  if (!empty.empty()) rmdir(empty.c_str());
  outcome.CouldNotHide = run.HideFirmware && outcome.Exited && outcome.Status == kCannotHide &&
                         outcome.Log.rfind(kCannotHideText, 0) == 0;
  return outcome;
}

}  // namespace qemu
