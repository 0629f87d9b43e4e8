#include "viewer/termination_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/thread_name.h"

namespace tavrel::viewer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<int, 2> kEndingSignals{SIGTERM, SIGHUP};

// What the handler reads, each written before the handler can need it.
std::atomic<pid_t> handler_pid{0};  // the process whose handler it is
std::atomic<int> signal_tty_fd{-1};
termios signal_saved{};  // written only while signal_tty_fd is -1
std::atomic<const char*> signal_leave_screen{nullptr};
std::atomic<std::size_t> signal_leave_screen_size{0};
std::atomic<int> open_recordings{0};
std::atomic<int> ending_wake_fd{-1};  // the pipe's writing end, non-blocking

std::atomic<RecordingsEnd> recordings_end{nullptr};
std::atomic<Clock::rep> ending_deadline_ticks{0};  // 0: no ending under way

// The holds and what they installed, for one process: a forked child starts
// afresh, without the parent's thread, pipe or recordings.
struct SignalHolds {
  std::mutex mutex;
  pid_t owner = 0;
  int holds = 0;
  std::array<bool, kEndingSignals.size()> installed{};
  bool ending_thread_started = false;
};

SignalHolds& signal_holds() {
  static auto* holds = new SignalHolds;
  return *holds;
}

void on_ending_signal(int signum) {
  const int saved_errno = errno;
  if (::getpid() == handler_pid.load()) {
    if (const int fd = signal_tty_fd.load(); fd >= 0) {
      (void)!::write(1, signal_leave_screen.load(), signal_leave_screen_size.load());
      (void)::tcsetattr(fd, TCSANOW, &signal_saved);
    }
    const int wake = ending_wake_fd.load();
    if (open_recordings.load() > 0 && wake >= 0) {
      const auto number = static_cast<unsigned char>(signum);
      if (::write(wake, &number, 1) == 1) {
        errno = saved_errno;
        return;
      }
    }
  }
  // SA_RESETHAND has put the default action back: the signal, blocked while
  // this handler runs, ends the process as soon as it returns.
  (void)::raise(signum);
  errno = saved_errno;
}

void adopt_process_locked(SignalHolds& holds) {
  const pid_t self = ::getpid();
  if (holds.owner == self) return;
  // The parent's holds, handlers and recordings are its own; what was open
  // there is not running here.
  holds.owner = self;
  holds.holds = 0;
  holds.installed = {};
  holds.ending_thread_started = false;
  open_recordings.store(0);
  ending_wake_fd.store(-1);
  ending_deadline_ticks.store(0);
}

void install_locked(SignalHolds& holds) {
  handler_pid.store(::getpid());
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(kEndingSignals[i], nullptr, &current) != 0) continue;
    // Ours already, in a child forked while the parent held the signals.
    const bool ours_already = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == on_ending_signal;
    if (!ours_already && ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)) continue;
    struct sigaction ours {};
    ours.sa_handler = on_ending_signal;
    ours.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    holds.installed[i] = ::sigaction(kEndingSignals[i], &ours, nullptr) == 0;
  }
}

// Puts the default action back where our handler is still the one in place.
void remove_locked(SignalHolds& holds) {
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (!std::exchange(holds.installed[i], false)) continue;
    struct sigaction current {};
    if (::sigaction(kEndingSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == on_ending_signal) {
      (void)::signal(kEndingSignals[i], SIG_DFL);
    }
  }
}

void hold_locked(SignalHolds& holds) {
  if (holds.holds++ == 0) install_locked(holds);
}

void release_locked(SignalHolds& holds) {
  if (holds.holds == 0) return;
  if (--holds.holds == 0) remove_locked(holds);
}

// Runs on "tavrel-sig-end" once a signal arrived while recordings were open.
[[noreturn]] void end_process_by(int signum) {
  const Clock::time_point deadline = Clock::now() + kSignalEndingLimit;
  ending_deadline_ticks.store(deadline.time_since_epoch().count());
  if (RecordingsEnd end = recordings_end.load()) end(deadline);
  // The signal's own effect, from this thread, whatever its mask was.
  (void)::signal(signum, SIG_DFL);
  sigset_t just_this{};
  sigemptyset(&just_this);
  sigaddset(&just_this, signum);
  (void)::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  (void)::raise(signum);
  // Unreachable with the default action in place; should it not end the
  // process, nothing else stays of it.
  std::_Exit(128 + signum);
}

void ending_thread_main(int read_fd) {
  base::set_current_thread_name("tavrel-sig-end");
  for (;;) {
    unsigned char signum = 0;
    const ssize_t n = ::read(read_fd, &signum, 1);
    if (n == 1) end_process_by(signum);
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// The pipe and the thread the handler wakes; without them the handler ends
// the process at once, as before.
void start_ending_thread_locked(SignalHolds& holds) {
  if (holds.ending_thread_started) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread(ending_thread_main, fds[0]).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  holds.ending_thread_started = true;
  ending_wake_fd.store(fds[1]);
}

}  // namespace

void hold_termination_signals() {
  SignalHolds& holds = signal_holds();
  std::lock_guard lock(holds.mutex);
  adopt_process_locked(holds);
  hold_locked(holds);
}

void release_termination_signals() {
  SignalHolds& holds = signal_holds();
  std::lock_guard lock(holds.mutex);
  if (holds.owner != ::getpid()) return;
  release_locked(holds);
}

void set_signal_terminal(int tty_fd, const termios& saved, std::string_view leave_screen) {
  signal_tty_fd.store(-1);
  signal_saved = saved;
  signal_leave_screen.store(leave_screen.data());
  signal_leave_screen_size.store(leave_screen.size());
  signal_tty_fd.store(tty_fd);
}

void clear_signal_terminal() { signal_tty_fd.store(-1); }

void recording_opened(RecordingsEnd end_recordings) {
  recordings_end.store(end_recordings);
  SignalHolds& holds = signal_holds();
  std::lock_guard lock(holds.mutex);
  adopt_process_locked(holds);
  start_ending_thread_locked(holds);
  open_recordings.fetch_add(1);
  hold_locked(holds);
}

void recording_closed() {
  SignalHolds& holds = signal_holds();
  std::lock_guard lock(holds.mutex);
  if (holds.owner != ::getpid()) return;
  if (open_recordings.load() > 0) open_recordings.fetch_sub(1);
  release_locked(holds);
}

std::optional<Clock::time_point> signal_ending_deadline() {
  const Clock::rep ticks = ending_deadline_ticks.load();
  if (ticks == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

void wait_for_signal_ending() {
  if (auto deadline = signal_ending_deadline()) std::this_thread::sleep_until(*deadline + std::chrono::seconds(1));
}

}  // namespace tavrel::viewer
