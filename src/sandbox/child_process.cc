#include "sandbox/child_process.h"

#include "base/unicode_trim.h"
#include "sandbox/lossy_utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrel::sandbox {
namespace {

// Closes a descriptor on every way out.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The child's environment: the parent's, with the command's variables set or
// replaced and its removed ones left out.
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::vector<std::pair<std::string, std::string>> set = command.more_env;
  if (command.extra_env) set.insert(set.begin(), *command.extra_env);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    for (const auto& [name, value] : set) dropped = dropped || names_variable(entry, name);
    for (const std::string& name : command.removed_env) dropped = dropped || names_variable(entry, name);
    if (!dropped) env.emplace_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until each reaches end of file, or until `deadline`
// passes (never for the time point's maximum): false then, the pipes left
// unread.
bool drain_pipes(int out_fd, int err_fd, std::string& out, std::string& err,
                 std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buffer[65536];
  int open_count = 2;
  while (open_count > 0) {
    int wait_ms = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file, or an error that no later read will mend.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string ExitStatus::text() const {
  return (signaled ? "signal: " : "exit status: ") + std::to_string(value);
}

std::string ChildOutput::stdout_text() const { return decode_utf8_lossy(stdout_bytes); }
std::string ChildOutput::stderr_text() const { return decode_utf8_lossy(stderr_bytes); }
std::string ChildOutput::trimmed_stderr() const {
  return std::string(base::trim_unicode_whitespace(stderr_text()));
}

std::expected<std::filesystem::path, int> find_program(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  if (program.empty()) return std::unexpected(ENOENT);
  const char* raw = std::getenv("PATH");
  // The search path exec uses when PATH is unset.
  const std::string_view path = raw != nullptr ? std::string_view(raw) : std::string_view("/bin:/usr/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    // An empty entry stands for the working directory, and a relative one
    // is read against it: neither may pick the program.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    if (is_executable_file(candidate)) return std::filesystem::path(std::move(candidate));
  }
  return std::unexpected(ENOENT);
}

std::string failure_detail(const ChildOutput& output) {
  if (output.timed_out_after) return "no answer within " + std::to_string(output.timed_out_after->count()) + " s";
  return output.trimmed_stderr();
}

std::expected<ChildOutput, SpawnFailure> run_child(const ChildCommand& command) {
  auto program = find_program(command.program);
  if (!program) return std::unexpected(SpawnFailure{program.error()});
  const std::string program_path = program->string();
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec, so a child spawned by another thread at the same time
  // never inherits our pipe ends and keeps them open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{errno});
  OwnedFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{errno});
  OwnedFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(SpawnFailure{rc});
  int prepared = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (prepared == 0) prepared = posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  if (prepared == 0) prepared = posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  std::string dir;
  if (prepared == 0 && command.working_dir) {
    dir = command.working_dir->string();
    prepared = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  // The child starts with no blocked signals and SIGPIPE at its default: a
  // host such as Python ignores SIGPIPE, and an ignored signal survives exec.
  posix_spawnattr_t attributes;
  if (prepared == 0) prepared = posix_spawnattr_init(&attributes);
  if (prepared != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(SpawnFailure{prepared});
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A group of its own, so that the kill at the time limit reaches what the
  // child started (git's remote helpers) as well.
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> envp = pointers_to(env_texts);

  pid_t pid = -1;
  const std::chrono::steady_clock::time_point deadline = command.time_limit
                                                           ? std::chrono::steady_clock::now() + *command.time_limit
                                                           : std::chrono::steady_clock::time_point::max();
  const int spawned = ::posix_spawn(&pid, program_path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(SpawnFailure{spawned});

  // Our copies of the write ends must go, or the reads never see the end.
  out_write.reset();
  err_write.reset();
  ChildOutput result;
  if (!drain_pipes(out_read.get(), err_read.get(), result.stdout_bytes, result.stderr_bytes, deadline)) {
    ::kill(command.own_process_group ? -pid : pid, SIGKILL);
    result.timed_out_after = command.time_limit;
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(SpawnFailure{errno});
  }
  if (WIFSIGNALED(status)) {
    result.status = ExitStatus{true, WTERMSIG(status)};
  } else {
    result.status = ExitStatus{false, WEXITSTATUS(status)};
  }
  return result;
}

}  // namespace tavrel::sandbox
