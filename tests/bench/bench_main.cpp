// dxebench's main: every benchmark case runs in a child process of its own,
// so that the arena and the core's static state start fresh for each case, as
// at power-on (the rule the tests keep with one process per test case). A
// case that maps its own arena or brings the services up therefore never
// meets what an earlier case left. The parent lists the cases the filter
// selects, runs each in a child with a filter that names exactly that case,
// and prints one table; a case that dies is reported and the others still
// run. The exit status is non-zero when a case died.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Prints the context and the column header only for the first case, with the
// name column as wide as the longest name of all cases.
class CaseReporter : public benchmark::ConsoleReporter {
 public:
  CaseReporter(bool first, size_t name_width)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None), first_(first), name_width_(name_width) {}

  bool ReportContext(const Context& context) override {
    if (first_) ConsoleReporter::ReportContext(context);
    name_field_width_ = name_width_;
    printed_header_ = !first_;
    return true;
  }

 private:
  bool first_;
  size_t name_width_;
};

// Sets flags as the command line would. The library keeps the program name
// it was given, so that string lives as long as the program.
void SetFlags(std::vector<std::string> flags) {
  static char program[] = "dxebench";
  std::vector<char*> argv = {program};
  for (auto& f : flags) argv.push_back(f.data());
  int argc = int(argv.size());
  benchmark::Initialize(&argc, argv.data());
}

std::vector<std::string> ListCases(const std::string& filter) {
  SetFlags({"--benchmark_list_tests=true", "--benchmark_filter=" + filter});
  std::ostringstream names;
  benchmark::ConsoleReporter lister;
  lister.SetOutputStream(&names);
  benchmark::RunSpecifiedBenchmarks(&lister);
  SetFlags({"--benchmark_list_tests=false"});
  std::vector<std::string> cases;
  std::istringstream lines(names.str());
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) cases.push_back(line);
  return cases;
}

// A filter (an extended regular expression) that matches exactly `name`.
std::string ExactFilter(const std::string& name) {
  std::string filter = "^";
  for (const char c : name) {
    if (std::strchr(".[](){}*+?^$|\\", c) != nullptr) filter += '\\';
    filter += c;
  }
  return filter + "$";
}

bool HasFlag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool list_only = HasFlag(argc, argv, "--benchmark_list_tests");
  if (HasFlag(argc, argv, "--benchmark_out")) {
    std::fprintf(stderr, "dxebench: --benchmark_out is not supported: each case runs in its own process; "
                         "redirect the printed table instead\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (list_only) {
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }

  const std::vector<std::string> cases = ListCases(benchmark::GetBenchmarkFilter());
  if (cases.empty()) {
    std::fprintf(stderr, "dxebench: no benchmark matches the filter\n");
    return 1;
  }
  size_t width = 0;
  for (const auto& name : cases) width = std::max(width, name.size());
  int died = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
      std::perror("dxebench: fork");
      return 1;
    }
    if (child == 0) {
      CaseReporter reporter(i == 0, width);
      benchmark::RunSpecifiedBenchmarks(&reporter, ExactFilter(cases[i]));
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    ++died;
    if (WIFSIGNALED(status)) {
      std::fprintf(stderr, "dxebench: %s died: %s\n", cases[i].c_str(), strsignal(WTERMSIG(status)));
    } else {
      std::fprintf(stderr, "dxebench: %s exited with status %d\n", cases[i].c_str(), WEXITSTATUS(status));
    }
  }
  benchmark::Shutdown();
  if (died != 0) std::fprintf(stderr, "dxebench: %d of %zu cases died\n", died, cases.size());
  return died != 0 ? 1 : 0;
}
