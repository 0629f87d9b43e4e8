/*
 * Starts the command-line driver as a real child process and collects what it prints and how it
 * ends. run_driver connects it through three pipes and keeps its two outputs apart;
 * run_driver_in_pty gives it a terminal, where both arrive mixed in one stream, and can type or
 * resize once a given text has appeared. Both build a DriverCommand first, read in a poll loop
 * under one deadline, kill the child if that passes, and reap it before returning.
 */
#include "cli/testing/driver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace tavrel::cli::testing {

// Without the macro this is a bare name, and neither posix_spawn nor execve searches PATH for it.
std::string driver_path() {
#ifdef TAVREL_CLI_DRIVER
  return TAVREL_CLI_DRIVER;
#else
  return "tavrel_cli_driver";
#endif
}

namespace {

std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Names in env are left out here, whether replaced or removed. The loop below adds back those
    // with a value, so no name comes twice and nullopt means unset.
    if (!env.contains(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The driver's path, argv and environment as the C arrays exec takes. It is
// built in place and never moved: the arrays point into its strings.
struct DriverCommand {
  // Members are initialised in the order they are declared, and argv_text copies path as argv[0],
  // so path must stay declared before it.
  DriverCommand(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env)
      : path(driver_path()), argv_text{path}, env_text(child_environment(env)) {
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Pointers are taken only once the string vectors are complete; a later insertion could move
    // the strings and leave the pointers dangling.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  DriverCommand(const DriverCommand&) = delete;
  DriverCommand& operator=(const DriverCommand&) = delete;

  std::string path;
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

}  // namespace

// Gives the time of the read that brought in the byte at offset. With reads of 5 and 3 bytes the
// starts are 0 and 5, so offset 6 yields the second time and offset 8 yields nullopt.
std::optional<std::chrono::steady_clock::time_point> DriverRun::err_read_at(std::size_t offset) const {
  if (offset >= err.size()) return std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> at;
  for (const auto& [start, when] : err_reads) {
    if (start > offset) break;
    at = when;
  }
  return at;
}

DriverRun run_driver(const std::vector<std::string>& args, const DriverOptions& options) {
  const std::string& input = options.input;
  DriverRun run;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the child from inheriting the pipe ends themselves; the copies dup2 makes on
  // 0, 1 and 2 stay open across the exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // File actions run in the order they were added, so this open replaces the pipe just placed on
  // descriptor 1. That pipe then has no writer left and reads as ended at once.
  if (options.stdout_full) posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  if (options.stderr_full) posix_spawn_file_actions_addopen(&actions, 2, "/dev/full", O_WRONLY, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  const DriverCommand command(args, options.env);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, command.path.c_str(), &actions, nullptr, command.argv.data(), command.envp.data());
  // Once the child runs, the parent gives up its copies of the child's ends. With a write end
  // still open here, the reads below would not see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number itself and does not report through errno.
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    run.err = std::strerror(spawned);
    return run;
  }

  // Feed the input and drain both outputs together, so neither side blocks
  // on a full pipe.
  ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  std::size_t fed = 0;
  int in_fd = in_pipe[1];
  // Closing at once gives the child end of file on its input, and -1 leaves the descriptor out of
  // the poll.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int open_outputs = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool timed_out = false;
  while (open_outputs > 0) {
    // A closed output is stored as -1, which poll skips, reporting no events for it.
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as timed out.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (::poll(fds, in_fd >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      // POLLHUP is read as well, since data may still be in the pipe; the end shows only when read
      // returns 0.
      if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        // Noted before the append, so the size is the offset of this chunk's first byte, as
        // err_read_at expects.
        if (k == 1) run.err_reads.emplace_back(run.err.size(), std::chrono::steady_clock::now());
        (k == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        (k == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(in_fd, input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      // A partial write only moves fed on, and EAGAIN or EINTR waits for the next round. Another
      // error or the last byte closes the pipe, which the child sees as the end of its input.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  if (err_pipe[0] >= 0) ::close(err_pipe[0]);
  // The kill has to precede waitpid, which would otherwise wait for a child that may not end.
  if (timed_out) ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // -1 stands for a timeout or an end by signal; a normal exit gives 0 to 255.
  run.status = !timed_out && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

PtyRun run_driver_in_pty(const std::vector<std::string>& args, const PtyOptions& options) {
  PtyRun run;
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls.
  const DriverCommand command(args, options.env);

  winsize size{};
  size.ws_col = options.cols;
  size.ws_row = options.rows;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return run;
  if (pid == 0) {
    // 126 tells a failed chdir from 127, a failed exec. _exit leaves without running the exit
    // handlers and stream buffers copied from the parent.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(command.path.c_str(), command.argv.data(), command.envp.data());
    ::_exit(127);
  }
  // With nothing to type and no resize the step counts as done, so sent_at and ran_after_send stay
  // unset.
  bool sent = options.send.empty() && !options.resize_to;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool timed_out = false;
  std::optional<std::chrono::steady_clock::time_point> sent_at;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd wait{master, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    // Nothing to read, after a timeout or a signal; the top of the loop checks the deadline again.
    if (wait.revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: the child closed the terminal's last descriptor
    run.output.append(buf, static_cast<std::size_t>(n));
    // The whole output is searched, not just the new chunk, so a text split over two reads is
    // still found.
    if (!sent && run.output.find(options.send_after) != std::string::npos) {
      sent = true;
      sent_at = std::chrono::steady_clock::now();
      // The resize goes before the typed input, so the new size is in place when the child reads
      // those keys.
      if (options.resize_to) {
        winsize resized{};
        resized.ws_col = options.resize_to->first;
        resized.ws_row = options.resize_to->second;
        ::ioctl(master, TIOCSWINSZ, &resized);
      }
      if (!options.send.empty()) (void)::write(master, options.send.data(), options.send.size());
    }
  }
  if (sent_at) run.ran_after_send = std::chrono::steady_clock::now() - *sent_at;
  if (timed_out) ::kill(pid, SIGKILL);
  ::close(master);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = !timed_out && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

}  // namespace tavrel::cli::testing
