/*
 * Forks a child that runs the work and sends back a small fixed-size report through a pipe, while
 * the parent reads until the report is complete or the pipe closes, then reaps the child. Only a
 * full report together with exit status 0 counts as a measurement; anything else becomes an error
 * string. The child takes its baseline before the work and reads the peak after it, so memory
 * freed along the way still counts.
 */
#include "base/testing/child_memory_growth.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavrel::base {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A "Name:   1234 kB" line of /proc/self/status, in bytes; 0 when absent.
std::uint64_t status_bytes(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    // The colon must follow directly, so a name that is only a prefix of a longer field does not
    // match.
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
      std::istringstream fields(line.substr(n + 1));
      std::uint64_t kb = 0;
      fields >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// Crosses the pipe as raw bytes; both ends are the same program image after fork, so the layout
// agrees.
struct ChildReport {
  std::uint64_t growth;
  std::uint8_t ok;
};

}  // namespace

std::expected<ChildMemoryGrowth, std::string> run_in_child_measuring_memory(
    const std::function<bool()>& work, std::uint64_t address_space_headroom) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::unexpected(std::string("fork failed"));
  }
  if (pid == 0) {
    close(fds[0]);
    alarm(600);  // a hung child ends the test rather than the run
    if (!kAddressSanitizer) {
      const rlimit cap{status_bytes("VmSize") + address_space_headroom,
                       status_bytes("VmSize") + address_space_headroom};
      setrlimit(RLIMIT_AS, &cap);
    }
    // "5" resets the peak resident set to the current one.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const std::uint64_t before = status_bytes("VmRSS");
    const bool ok = work();
    const std::uint64_t peak = status_bytes("VmHWM");
    // Unsigned subtraction would wrap if the peak read lower than the baseline, so that case
    // reports 0.
    const ChildReport report{peak > before ? peak - before : 0, static_cast<std::uint8_t>(ok)};
    const bool written = write(fds[1], &report, sizeof report) == sizeof report;
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // would otherwise print twice.
    _exit(written ? 0 : 3);
  }
  // While the parent held this write end, read would never see end of file after a child died
  // early.
  close(fds[1]);
  ChildReport report{};
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof report || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(
        WIFSIGNALED(status)
            ? "the measured child died of signal " + std::to_string(WTERMSIG(status))
            : "the measured child ended without a report (status " + std::to_string(status) + ")");
  }
  return ChildMemoryGrowth{report.growth, report.ok != 0};
}

}  // namespace tavrel::base
