#include "viewer/terminal_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/thread_name.h"
#include "viewer/terminal_keys.h"
#include "viewer/termination_signals.h"

namespace tavrel::viewer {

namespace {

constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l";
constexpr std::string_view kLeaveScreen = "\x1b[?25h\x1b[?1049l";
constexpr int kKeyWaitMs = 100;

// Every screen update of every viewer in the process goes through here.
std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool write_stdout(std::string_view bytes) {
  std::lock_guard lock(output_mutex());
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The process's hold on its controlling terminal: one descriptor and the
// settings from before raw mode, shared by every open backend. The last
// backend to close, or the exit handler, puts the settings back. Never
// destroyed, so the exit handler can still use it.
struct TerminalHold {
  std::mutex mutex;
  pid_t owner = 0;  // the process that took the terminal
  int open_count = 0;
  int tty_fd = -1;
  termios saved{};
  bool exit_handler_registered = false;
};

TerminalHold& terminal_hold() {
  static auto* hold = new TerminalHold;
  return *hold;
}

void restore_locked(TerminalHold& hold) {
  release_termination_signals();
  clear_signal_terminal();
  (void)::tcsetattr(hold.tty_fd, TCSANOW, &hold.saved);
  ::close(hold.tty_fd);
  hold.tty_fd = -1;
  hold.open_count = 0;
}

// A process that exits with a backend still open (a Python program that
// never closed its viewer) would leave the user's shell in raw mode on the
// alternate screen.
void restore_terminal_at_exit() {
  TerminalHold& hold = terminal_hold();
  // Taken only if free: a thread stopped inside an open or a close must not
  // hang the exit, and the terminal is worth restoring all the same.
  std::unique_lock lock(hold.mutex, std::try_to_lock);
  if (hold.open_count == 0) return;
  // A child forked while the parent held the terminal: it is still the
  // parent's to put back.
  if (hold.owner != ::getpid()) return;
  (void)write_stdout(kLeaveScreen);
  restore_locked(hold);
}

// Raw mode on the controlling terminal; its descriptor, or -1.
int take_terminal() {
  TerminalHold& hold = terminal_hold();
  std::lock_guard lock(hold.mutex);
  if (hold.open_count == 0) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios raw{};
    if (::tcgetattr(fd, &hold.saved) != 0) {
      ::close(fd);
      return -1;
    }
    raw = hold.saved;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
      ::close(fd);
      return -1;
    }
    hold.tty_fd = fd;
    hold.owner = ::getpid();
    if (!std::exchange(hold.exit_handler_registered, true)) std::atexit(restore_terminal_at_exit);
    // SIGTERM and SIGHUP would end the process without putting it back.
    set_signal_terminal(fd, hold.saved, kLeaveScreen);
    hold_termination_signals();
  }
  ++hold.open_count;
  return hold.tty_fd;
}

void release_terminal() {
  TerminalHold& hold = terminal_hold();
  std::lock_guard lock(hold.mutex);
  if (hold.open_count == 0) return;  // already restored at exit
  if (--hold.open_count == 0) restore_locked(hold);
}

}  // namespace

TerminalBackend::TerminalBackend(int tty_fd, GraphicsProtocol protocol)
    : tty_fd_(tty_fd),
      protocol_(protocol),
      running_(std::make_shared<std::atomic<bool>>(true)),
      last_frame_(std::make_shared<LastFrame>()) {}

TerminalBackend::~TerminalBackend() {
  running_->store(false);
  if (key_thread_.joinable()) key_thread_.join();
  (void)write_stdout(kLeaveScreen);
  release_terminal();
}

std::expected<std::unique_ptr<TerminalBackend>, std::string> terminal_open(std::shared_ptr<ViewerShared> shared) {
  if (::isatty(1) != 1) return nullptr;
  const int tty_fd = take_terminal();
  if (tty_fd < 0) return nullptr;
  if (!write_stdout(kEnterScreen)) {
    release_terminal();
    return nullptr;
  }
  auto backend = std::make_unique<TerminalBackend>(tty_fd, detect_graphics_protocol());
  try {
    backend->key_thread_ = std::thread(key_thread_main, tty_fd, backend->running_, backend->last_frame_,
                                       std::move(shared), backend->protocol_);
  } catch (const std::system_error&) {
    // The destructor puts the screen and the terminal back.
    return std::unexpected(std::string("spawn tavrel-viewer key thread"));
  }
  return backend;
}

void terminal_draw(TerminalBackend& backend, const RgbFrame& frame, const ViewerShared& shared) {
  RgbFrame copy = frame;
  // Drawn under the lock so that a redraw for a new size can never be
  // followed by this frame at the old one.
  std::lock_guard lock(backend.last_frame_->mutex);
  const std::optional<TerminalSize> size = terminal_size();
  terminal_render(backend.protocol_, frame, shared, size);
  backend.last_frame_->frame = std::move(copy);
  backend.last_frame_->drawn_at = size;
}

std::optional<TerminalSize> terminal_size() {
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row};
}

void terminal_render(GraphicsProtocol protocol, const RgbFrame& frame, const ViewerShared& shared,
                     std::optional<TerminalSize> size) {
  (void)write_stdout(terminal_screen(protocol, frame, shared, size));
}

void key_thread_main(int tty_fd, std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<LastFrame> last_frame,
                     std::shared_ptr<ViewerShared> shared, GraphicsProtocol protocol) {
  base::set_current_thread_name("tavrel-viewer-keys");
  KeyDecoder decoder;
  while (running->load()) {
    pollfd wait{tty_fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, kKeyWaitMs);
    std::vector<Key> keys;
    if (ready == 0) {
      keys = decoder.timeout();
    } else if (ready > 0 && (wait.revents & POLLIN) != 0) {
      char bytes[256];
      const ssize_t n = ::read(tty_fd, bytes, sizeof bytes);
      if (n > 0) keys = decoder.feed(std::string_view(bytes, static_cast<std::size_t>(n)));
    } else if (ready > 0) {
      // The terminal hung up: poll would answer at once from now on.
      std::this_thread::sleep_for(std::chrono::milliseconds(kKeyWaitMs));
    }
    for (const Key& key : keys) apply_key(key, *shared);

    std::lock_guard lock(last_frame->mutex);
    if (!last_frame->frame) continue;
    const std::optional<TerminalSize> now = terminal_size();
    if (now == last_frame->drawn_at) continue;
    terminal_render(protocol, *last_frame->frame, *shared, now);
    last_frame->drawn_at = now;
  }
}

}  // namespace tavrel::viewer
