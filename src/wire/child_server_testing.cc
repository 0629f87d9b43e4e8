// A child server process and the two pipes to it.
#include "wire/child_server_testing.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

// Starts the running test executable again as a child process and talks to it over two pipes. The
// constructor spawns the child and passes it two descriptor numbers in an environment variable.
// The child picks them up with child_descriptors, then serve_until_parent_ends writes the port and
// blocks. In the parent, port() waits for that line, and the destructor closes the control pipe,
// which the child sees as end of file and takes as its signal to end.
extern char** environ;

namespace tavrel::wire::testing {

using namespace std::chrono_literals;

// A failed pipe or spawn leaves `pid_` at -1, which port() turns into a failure text and the
// destructor takes as nothing to reap.
ChildServer::ChildServer(std::string child_test, std::string variable) {
  int report[2];
  int control[2];
  if (::pipe(report) != 0 || ::pipe(control) != 0) return;
  // The parent's ends must not leak into the child.
  ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(control[1], F_SETFD, FD_CLOEXEC);
  report_ = report[0];
  control_ = control[1];

  // With pipes (3,4) and (5,6) the value is "4,5". The child's ends are not close-on-exec, so they
  // keep these numbers in the new program.
  std::vector<std::string> environment{variable + "=" + std::to_string(report[1]) + "," + std::to_string(control[0])};
  // A sharded parent's GTEST_SHARD_INDEX and GTEST_TOTAL_SHARDS would make
  // the child's one test another shard's, and the child run nothing.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("GTEST_SHARD_INDEX=") || text.starts_with("GTEST_TOTAL_SHARDS=") ||
        text.starts_with("GTEST_SHARD_STATUS_FILE=")) {
      continue;
    }
    environment.emplace_back(*entry);
  }
  // These pointers borrow the strings' storage, so `environment` must not grow or change from here
  // until the spawn.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + child_test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
  // The child's output is kept in an unnamed file, read only to explain a
  // child that gave no port.
  char output_name[] = "/tmp/tavrel-child-server-XXXXXX";
  // Close-on-exec hides this descriptor from the child, which gets the file only as its standard
  // output and error through the dup2 actions below.
  output_ = ::mkostemp(output_name, O_CLOEXEC);
  if (output_ >= 0) ::unlink(output_name);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output_ >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // posix_spawn returns an error number and may leave the pid unspecified, so a failure is pinned
  // to -1.
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  ::close(control[0]);
}

ChildServer::~ChildServer() {
  if (output_ >= 0) ::close(output_);
  if (report_ >= 0) ::close(report_);
  if (control_ >= 0) ::close(control_);
  // Also the case when port() has already reaped the child.
  if (pid_ <= 0) return;
  const auto until = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // waitpid gives 0 while the child still runs. After a SIGKILL the second, blocking waitpid reaps
  // it, so no zombie stays behind.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The port is read from the pipe and not remembered, and the child sends it once: call this once
// and keep the answer.
int ChildServer::port() {
  if (pid_ <= 0) {
    failure_ = "the child could not be spawned";
    return 0;
  }
  pollfd ready{report_, POLLIN, 0};
  std::string text;
  char buffer[32];
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    ready.revents = 0;
    // Waiting in slices of one second lets the loop check its deadline. An interrupted poll leaves
    // `revents` at 0 and simply goes round again.
    if (::poll(&ready, 1, 1'000) < 0 && errno != EINTR) break;
    if (ready.revents == 0) continue;
    const ssize_t got = ::read(report_, buffer, sizeof buffer);
    // A read of 0 means the child closed its end without a full line. This shows only because the
    // constructor closed the parent's copy of the writing end.
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // The newline marks a complete number: "50" followed by "051\n" gives 50051, where parsing the
    // first piece would give 50.
    if (text.find('\n') != std::string::npos) return std::atoi(text.c_str());
  }
  int status = 0;
  const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended == pid_) {
    pid_ = -1;  // reaped: the destructor must not wait for it again
    failure_ = WIFEXITED(status)     ? "the child exited with status " + std::to_string(WEXITSTATUS(status))
               : WIFSIGNALED(status) ? "the child was killed by signal " + std::to_string(WTERMSIG(status))
                                     : "the child ended";
  } else {
    failure_ = "the child gave no port in 120 s and still runs";
  }
  failure_ += "; the end of its output:\n" + output_tail();
  return 0;
}

// Gives at most the last 4096 bytes: a file of 10000 is read from 5904. The child shares this
// descriptor's file offset, and pread leaves it at the end, where the child's next write belongs.
std::string ChildServer::output_tail() const {
  if (output_ < 0) return {};
  constexpr off_t kTail = 4096;
  const off_t size = ::lseek(output_, 0, SEEK_END);
  if (size <= 0) return {};
  const off_t from = size > kTail ? size - kTail : 0;
  std::string text(static_cast<std::size_t>(size - from), '\0');
  const ssize_t got = ::pread(output_, text.data(), text.size(), from);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

bool child_descriptors(const char* variable, int& report, int& control) {
  const char* fds = std::getenv(variable);
  return fds != nullptr && std::sscanf(fds, "%d,%d", &report, &control) == 2;
}

void serve_until_parent_ends(int port, int report, int control) {
  const std::string text = std::to_string(port) + "\n";
  [[maybe_unused]] auto written = ::write(report, text.data(), text.size());
  ::close(report);
  char byte = 0;
  // Blocks until the parent's end closes, which also happens when the parent dies, so the child
  // does not outlive it for long.
  while (::read(control, &byte, 1) > 0) {
  }
}

}  // namespace tavrel::wire::testing
