// The viewer core: between the caller's evaluation and the two backends.
//
// viewer_open starts the backends asked for, in list order, and turns a
// backend that cannot start into a warning; only a backend thread that
// cannot be started fails the call. viewer_feed_frame throttles frames to
// the target rate before any work, so a frame above it costs one clock
// read, measures the rate actually drawn (an exponential average, weight
// 0.15 on the newest interval), converts a passing frame to RGB and stores
// it encoded for the page. The user's quit and skip requests are flags the
// caller polls. No operation reports a failure to its caller.
//
// Threads: one caller at a time (the Python class guards the viewer with a
// lock of its own); the backend threads meet the caller in ViewerShared.
// The throttle lock may be held while the draw-rate lock is taken, never
// the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "viewer/http_backend.h"
#include "viewer/terminal_backend.h"
#include "viewer/hud_record.h"
#include "viewer/viewer_shared.h"

namespace tavrel::viewer {

struct ViewerBackend {
  enum class Kind { Terminal, Http };
  Kind kind = Kind::Terminal;
  std::uint16_t port = 0;  // Http only

  static ViewerBackend terminal() { return {Kind::Terminal, 0}; }
  static ViewerBackend http(std::uint16_t port) { return {Kind::Http, port}; }
};

inline constexpr std::string_view kTerminalUnavailableWarning = "terminal backend unavailable (stdout not a TTY?)";

// A viewer used in a process forked after it was opened: the child has none
// of its threads, and shares the parent's terminal, listening port and
// wake-up pipe; the binding refuses every call with this text and leaks,
// rather than closes, such a viewer.
inline constexpr std::string_view kViewerOpenedBeforeForkText =
    "this viewer was opened before this process was forked: its threads did not come along and its terminal and "
    "port are the parent's; open viewers in the process that shows them, or start children with the 'spawn' or "
    "'forkserver' start method (multiprocessing.get_context('spawn'))";

// 1 / max(fps, 1) seconds to the nearest nanosecond, ties to even.
std::chrono::nanoseconds draw_interval_for(std::uint32_t fps);

class Viewer {
 public:
  // Use viewer_open.
  Viewer(std::shared_ptr<ViewerShared> shared, std::chrono::nanoseconds draw_interval, bool use_png,
         std::uint8_t jpeg_quality, const base::Clock& clock);
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;
  // Unblocks the page's server, lets go of the shared state, then of the
  // backends (the terminal is restored and its key thread joined; the
  // page's serving thread is joined and its port closed).
  ~Viewer();

  std::vector<std::string> warnings;
  const std::chrono::nanoseconds draw_interval;
  std::unique_ptr<TerminalBackend> terminal;
  std::shared_ptr<ViewerShared> shared;
  std::unique_ptr<HttpBackend> http;
  const bool use_png;
  const std::uint8_t jpeg_quality;

 private:
  friend void viewer_feed_frame(Viewer&, std::span<const std::uint8_t>, std::uint32_t, std::uint32_t,
                                std::uint32_t);
  friend bool viewer_wants_frame(Viewer&);
  friend void viewer_set_hud(Viewer&, HudRecord);
  friend double viewer_draw_fps(Viewer&);

  const base::Clock& clock_;
  std::mutex throttle_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_draw_;  // guarded by throttle_mutex_
  std::mutex draw_rate_mutex_;
  double draw_fps_ = 0;  // guarded by draw_rate_mutex_
};

// Opens the backends in list order. A later entry of a kind replaces an
// earlier one. Warnings: "HTTP backend failed to bind port {}: {}", and
// kTerminalUnavailableWarning for a Terminal entry whose terminal cannot be
// taken over. Fails only with "spawn tavrel-viewer http thread" or "spawn
// tavrel-viewer key thread". `clock` must outlive the viewer.
std::expected<std::unique_ptr<Viewer>, std::string> viewer_open(const std::vector<ViewerBackend>& backends,
                                                                std::uint32_t fps, bool use_png,
                                                                std::uint8_t jpeg_quality,
                                                                const base::Clock& clock = base::system_clock());

// Throttles, converts, draws in the terminal and stores the frame for the
// page. A frame of an
// unusable shape (too few bytes, 0 or 2 channels, an overflowing size) is
// dropped after it has taken its throttle slot; one that cannot be encoded
// leaves the previous page frame in place.
void viewer_feed_frame(Viewer& viewer, std::span<const std::uint8_t> bytes, std::uint32_t width,
                       std::uint32_t height, std::uint32_t channels);
// Whether a frame fed now would pass the throttle. Changes nothing.
bool viewer_wants_frame(Viewer& viewer);
// Stores `record` with the measured draw rate in place of its `fps`.
void viewer_set_hud(Viewer& viewer, HudRecord record);
// The smoothed draw rate; 0 until two frames have been drawn.
double viewer_draw_fps(Viewer& viewer);
// Declares the sources and selects min(default_index, count - 1), or 0.
void viewer_set_sources(Viewer& viewer, std::vector<std::string> labels, std::size_t default_index);
std::optional<std::string> viewer_selected_source(const Viewer& viewer);
bool viewer_should_quit(const Viewer& viewer);
// Takes the skip request: true once per request.
bool viewer_take_skip(Viewer& viewer);
std::vector<std::string> viewer_warnings(const Viewer& viewer);
void viewer_close(std::unique_ptr<Viewer> viewer);

}  // namespace tavrel::viewer
