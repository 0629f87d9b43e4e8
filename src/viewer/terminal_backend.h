// The viewer's terminal backend: frames and the HUD shown in the terminal
// the process runs in.
//
// It exists only while standard output (fd 1) is a terminal. Raw mode and
// the keys use the controlling terminal (/dev/tty), so a piped standard
// input is never read. terminal_open switches raw mode on, enters the
// alternate screen and hides the cursor; destroying the backend
// (terminal_close) undoes that in reverse, and an exit handler does the
// same if the process ends while a backend is still open, as does a handler
// of SIGTERM and SIGHUP (where the program has none of its own) before the
// signal ends the process.
//
// Threads: the caller's thread draws (terminal_draw); the key thread
// "tavrel-viewer-keys" turns keys into the viewer's quit, skip and
// selection and redraws the last frame when the window size changes. Both
// may render at once; every screen update is one write to fd 1 under a
// process-wide lock, so two never interleave. Lock order: the last frame's
// lock, then the sources lock, then the HUD lock.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "viewer/graphics_protocol.h"
#include "viewer/rgb_frame.h"
#include "viewer/terminal_screen.h"
#include "viewer/viewer_shared.h"

namespace tavrel::viewer {

// The most recently drawn frame, shared with the key thread for redraws.
// The last frame drawn and the terminal size it was drawn at: the key
// thread redraws it when the size it reads differs, however late that thread
// starts or the resize comes.
struct LastFrame {
  std::mutex mutex;
  std::optional<RgbFrame> frame;         // guarded by mutex
  std::optional<TerminalSize> drawn_at;  // guarded by mutex
};

class TerminalBackend {
 public:
  // Use terminal_open.
  TerminalBackend(int tty_fd, GraphicsProtocol protocol);
  TerminalBackend(const TerminalBackend&) = delete;
  TerminalBackend& operator=(const TerminalBackend&) = delete;
  // terminal_close.
  ~TerminalBackend();

  GraphicsProtocol protocol() const { return protocol_; }

 private:
  friend std::expected<std::unique_ptr<TerminalBackend>, std::string> terminal_open(
      std::shared_ptr<ViewerShared> shared);
  friend void terminal_draw(TerminalBackend& backend, const RgbFrame& frame, const ViewerShared& shared);

  const int tty_fd_;
  const GraphicsProtocol protocol_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<LastFrame> last_frame_;
  std::thread key_thread_;
};

// A backend on the process's terminal: nullptr when fd 1 is not a terminal
// or the terminal cannot be set up (nothing is left changed then); fails
// with "spawn tavrel-viewer key thread" when the key thread cannot start.
std::expected<std::unique_ptr<TerminalBackend>, std::string> terminal_open(std::shared_ptr<ViewerShared> shared);

// Keeps a copy of `frame` for redraws, then renders it on the caller's
// thread.
void terminal_draw(TerminalBackend& backend, const RgbFrame& frame, const ViewerShared& shared);

// fd 1's size, or nothing when it cannot be read (or reads as 0 × 0).
std::optional<TerminalSize> terminal_size();

// One screen update for `frame` at `size` (the terminal's, as read by the
// caller, which records what it drew at), written to fd 1 in one write under
// the process-wide output lock. Write errors are ignored.
void terminal_render(GraphicsProtocol protocol, const RgbFrame& frame, const ViewerShared& shared,
                     std::optional<TerminalSize> size);

// The key thread's body: waits up to 100 ms at a time for input on
// `tty_fd` while `running` is true.
void key_thread_main(int tty_fd, std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<LastFrame> last_frame,
                     std::shared_ptr<ViewerShared> shared, GraphicsProtocol protocol);

}  // namespace tavrel::viewer
