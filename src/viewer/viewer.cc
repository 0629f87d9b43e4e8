/*
 * Opens the requested backends, limits how often frames are drawn, and links the caller to the
 * state shared with the backends. A fed frame must pass the throttle, is converted to RGB once, is
 * drawn on the terminal, and for HTTP is encoded and stored in ViewerShared. Quit, skip and
 * selection are read back from that shared state. The throttle and the draw rate have separate
 * mutexes; where both are needed, the throttle's is taken first.
 */
#include "viewer/viewer.h"

#include <algorithm>
#include <utility>

#include "viewer/encode_frame_image.h"
#include "viewer/frame_to_rgb.h"

namespace tavrel::viewer {

// Rounds one second divided by the rate to the nearest nanosecond, in integers; 0 fps counts as 1.
// For 60 the quotient is 16666666 with rest 40, and 80 > 60 rounds it up to 16666667.
std::chrono::nanoseconds draw_interval_for(std::uint32_t fps) {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  const std::uint64_t rate = std::max<std::uint32_t>(fps, 1);
  std::uint64_t quotient = kSecond / rate;
  const std::uint64_t twice_rest = 2 * (kSecond % rate);
  // An exact half goes to the even quotient: 1024 fps gives 976562.5 ns and stays at 976562.
  if (twice_rest > rate || (twice_rest == rate && quotient % 2 == 1)) ++quotient;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(quotient));
}

Viewer::Viewer(std::shared_ptr<ViewerShared> shared_state, std::chrono::nanoseconds interval, bool png,
               std::uint8_t quality, const base::Clock& clock)
    : draw_interval(interval), shared(std::move(shared_state)), use_png(png), jpeg_quality(quality), clock_(clock) {}

Viewer::~Viewer() {
  // The serving thread starts ending while the terminal is put back.
  if (http) http->unblock();
  // Drops only the viewer's own reference; a backend that kept the pointer it was opened with
  // still holds the state.
  shared.reset();
  terminal.reset();
  http.reset();
  warnings.clear();
}

// A port that cannot be bound or a missing terminal only adds a warning, and the viewer opens
// without that backend. Other failures return an error, and the half-built viewer is destroyed on
// the way out, closing what was already open.
std::expected<std::unique_ptr<Viewer>, std::string> viewer_open(const std::vector<ViewerBackend>& backends,
                                                                std::uint32_t fps, bool use_png,
                                                                std::uint8_t jpeg_quality, const base::Clock& clock) {
  auto shared = std::make_shared<ViewerShared>(use_png);
  auto viewer = std::make_unique<Viewer>(shared, draw_interval_for(fps), use_png, jpeg_quality, clock);
  for (const ViewerBackend& backend : backends) {
    if (backend.kind == ViewerBackend::Kind::Http) {
      auto opened = http_open(backend.port, shared);
      if (opened) {
        viewer->http = std::move(*opened);
      } else if (opened.error().kind == HttpOpenError::Kind::Thread) {
        return std::unexpected(std::move(opened.error().text));
      } else {
        viewer->warnings.push_back("HTTP backend failed to bind port " + std::to_string(backend.port) + ": " +
                                   opened.error().text);
      }
    } else {
      auto opened = terminal_open(shared);
      if (!opened) return std::unexpected(std::move(opened.error()));
      viewer->terminal = std::move(*opened);
      if (!viewer->terminal) viewer->warnings.emplace_back(kTerminalUnavailableWarning);
    }
  }
  return viewer;
}

void viewer_feed_frame(Viewer& viewer, std::span<const std::uint8_t> bytes, std::uint32_t width,
                       std::uint32_t height, std::uint32_t channels) {
  {
    std::lock_guard throttle(viewer.throttle_mutex_);
    const auto now = viewer.clock_.monotonic_now();
    if (viewer.last_draw_) {
      // The clock is passed in by the caller, so a step backwards is treated as no time elapsed.
      const auto elapsed = std::max(now - *viewer.last_draw_, std::chrono::steady_clock::duration::zero());
      if (elapsed < viewer.draw_interval) return;
      const double t = std::chrono::duration<double>(elapsed).count();
      // From 2000000000 fps on the interval rounds to 0, so two frames at the same instant can get
      // here; this keeps 1 / t finite.
      if (t > 0) {
        std::lock_guard rate(viewer.draw_rate_mutex_);
        // The first measured gap sets the rate; later ones count 15 percent. At 30 fps, a gap of
        // 0.05 s (20 fps) gives 0.15 * 20 + 0.85 * 30 = 28.5.
        viewer.draw_fps_ = viewer.draw_fps_ <= 0 ? 1 / t : 0.15 * (1 / t) + 0.85 * viewer.draw_fps_;
      }
    }
    // Claimed before the slow work and under the lock, so a second thread feeding meanwhile is
    // turned away instead of waiting for the drawing.
    viewer.last_draw_ = now;
  }
  // From here on the frame counts as drawn, even if it is dropped below.
  std::optional<RgbFrame> frame = frame_to_rgb(bytes, width, height, channels);
  if (!frame) return;
  if (viewer.terminal) terminal_draw(*viewer.terminal, *frame, *viewer.shared);
  if (viewer.http) {
    std::optional<std::vector<std::uint8_t>> encoded = encode_frame_image(*frame, viewer.use_png, viewer.jpeg_quality);
    if (encoded) viewer.shared->set_frame_bytes(std::move(*encoded));
  }
}

// Lets a caller skip preparing a frame that would be dropped. It reserves nothing: another thread
// may feed a frame first, and viewer_feed_frame decides again.
bool viewer_wants_frame(Viewer& viewer) {
  std::lock_guard throttle(viewer.throttle_mutex_);
  if (!viewer.last_draw_) return true;
  return viewer.clock_.monotonic_now() - *viewer.last_draw_ >= viewer.draw_interval;
}

double viewer_draw_fps(Viewer& viewer) {
  std::lock_guard rate(viewer.draw_rate_mutex_);
  return viewer.draw_fps_;
}

// The caller's fps is overwritten with the measured draw rate, which stays 0 until two frames have
// been drawn.
void viewer_set_hud(Viewer& viewer, HudRecord record) {
  record.fps = viewer_draw_fps(viewer);
  viewer.shared->set_hud(std::move(record));
}

// The count is taken before the labels are moved away. A default past the end selects the last
// source: index 5 of 2 labels becomes 1.
void viewer_set_sources(Viewer& viewer, std::vector<std::string> labels, std::size_t default_index) {
  const std::size_t count = labels.size();
  viewer.shared->set_sources(std::move(labels));
  viewer.shared->select(count == 0 ? 0 : std::min(default_index, count - 1));
}

std::optional<std::string> viewer_selected_source(const Viewer& viewer) { return viewer.shared->selected_source(); }

bool viewer_should_quit(const Viewer& viewer) { return viewer.shared->quit_requested(); }

bool viewer_take_skip(Viewer& viewer) { return viewer.shared->take_skip(); }

std::vector<std::string> viewer_warnings(const Viewer& viewer) { return viewer.warnings; }

// Closing is the destructor's work, done before this returns; a null pointer does nothing.
void viewer_close(std::unique_ptr<Viewer> viewer) { viewer.reset(); }

}  // namespace tavrel::viewer
