/*
 * Runs the viewer through a paced loop on a computed picture and made-up HUD values, so no real
 * data source is needed. viewtest moves the blocking run_viewtest to the runtime's pool. That
 * opens the viewer, reports its warnings, then at each step moves the box, feeds a frame if one is
 * wanted and sets the HUD. The box and the reward sum carry over from step to step, while
 * viewtest_frame and viewtest_hud work from their arguments alone.
 */
#include "cli/viewtest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

namespace tavrel::cli {

namespace {

std::uint8_t level(float s) {
  // Maps a sine from -1..1 onto 0..255 and truncates, so 0 gives 127.5 and then 127. The clamp
  // keeps the cast in range, since converting an out-of-range float is undefined.
  const float v = std::clamp((s * 0.5f + 0.5f) * 255.0f, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(v);
}

// A negative float has no defined unsigned value, so it becomes 0; otherwise the fraction is
// dropped, 22.3 giving 22.
std::uint32_t corner(float v) { return v > 0.0f ? static_cast<std::uint32_t>(v) : 0; }

void write_warnings_file(const std::vector<std::string>& warnings) {
  // Best effort: the same warnings also go to standard error.
  std::ofstream file("viewtest.warnings", std::ios::binary | std::ios::trunc);
  for (const std::string& warning : warnings) file << warning << '\n';
}

std::expected<void, CliError> run_viewtest(const ViewtestArgs& args, OutputStream& err) {
  auto opened = viewer::viewer_open(viewtest_backends(args), args.fps, /*use_png=*/false, 80);
  if (!opened) return std::unexpected(CliError::make(std::move(opened.error())));
  std::unique_ptr<viewer::Viewer> view = std::move(*opened);

  const std::vector<std::string> warnings = viewer::viewer_warnings(*view);
  // The file is opened only when there is something to write, so a clean run leaves an earlier one
  // untouched.
  if (!warnings.empty()) {
    write_warnings_file(warnings);
    for (const std::string& warning : warnings) {
      if (auto w = write_text(err, "[viewtest] WARNING: " + warning + "\n"); !w) return w;
    }
  }
  viewer::viewer_set_sources(*view, {"demo"}, 0);
  const std::vector<viewer::ViewerBackend> backends = viewtest_backends(args);
  // This looks at the backends asked for, not those that started, so the address is printed even
  // after a bind warning. An Http entry exists only when args.http is set, which makes the
  // dereference below valid.
  if (std::ranges::any_of(backends, [](const auto& b) { return b.kind == viewer::ViewerBackend::Kind::Http; })) {
    const std::string port = std::to_string(*args.http);
    if (auto w = write_text(err, "[viewtest] http viewer on http://localhost:" + port + "  (over SSH: ssh -L " + port +
                                     ":localhost:" + port + " \u2026)\n");
        !w) {
      return w;
    }
  }

  // A rate of 0 becomes one step per second, which keeps the divisions here and in viewtest_hud
  // away from zero.
  const std::uint32_t rate = std::max<std::uint32_t>(args.fps, 1);
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1.0 / static_cast<double>(rate)));
  std::vector<std::uint8_t> frame;
  frame.reserve(kViewtestFrameBytes);
  BouncingBox box;
  double reward = 0;
  for (std::uint32_t i = 0; i < args.frames; ++i) {
    // The box moves before it is drawn, so step 0 already shows it at 22.3, 21.7. It moves even
    // when no frame is fed.
    box.step();
    if (!args.no_frames && viewer::viewer_wants_frame(*view)) {
      viewtest_frame(i, box, frame);
      viewer::viewer_feed_frame(*view, frame, kViewtestWidth, kViewtestHeight, 3);
    }
    reward += 0.1 * std::sin(0.1 * static_cast<double>(i));
    viewer::viewer_set_hud(*view, viewtest_hud(i, reward, rate));
    if (viewer::viewer_should_quit(*view)) break;
    // The full interval is slept on top of the step's own work, so the real rate stays somewhat
    // below the nominal one.
    std::this_thread::sleep_for(interval);
  }
  // The line comes before the viewer is released: the terminal is restored
  // after it.
  return write_text(err, "[viewtest] done.\n");
}

}  // namespace

void BouncingBox::step() {
  x += dx;
  y += dy;
  // The subtraction is unsigned, so the box must not be wider than the frame. For the default box
  // the limit is 240 - 48 = 192.
  const float right = static_cast<float>(kViewtestWidth - w);
  const float bottom = static_cast<float>(kViewtestHeight - h);
  if (x <= 0.0f || x + static_cast<float>(w) >= static_cast<float>(kViewtestWidth)) {
    dx = -dx;
    x = std::clamp(x, 0.0f, right);
  }
  if (y <= 0.0f || y + static_cast<float>(h) >= static_cast<float>(kViewtestHeight)) {
    dy = -dy;
    y = std::clamp(y, 0.0f, bottom);
  }
}

void viewtest_frame(std::uint32_t n, const BouncingBox& box, std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  const float t = 0.05f * static_cast<float>(n);
  for (std::uint32_t y = 0; y < kViewtestHeight; ++y) {
    const float fy = static_cast<float>(y) / 179.0f;
    // Green depends on the row alone, so one sine serves the whole row.
    const std::uint8_t green = level(std::sin(6.0f * fy + 1.3f * t + 2.0f));
    for (std::uint32_t x = 0; x < kViewtestWidth; ++x) {
      const float fx = static_cast<float>(x) / 239.0f;
      buffer.push_back(level(std::sin(6.0f * fx + t)));
      buffer.push_back(green);
      buffer.push_back(level(std::sin(6.0f * (fx + fy) + 0.7f * t + 4.0f)));
    }
  }
  const std::uint32_t x0 = corner(box.x);
  const std::uint32_t y0 = corner(box.y);
  const std::uint32_t x1 = x0 + box.w;
  const std::uint32_t y1 = y0 + box.h;
  // The upper limits are clipped to the frame to keep writes inside the buffer; a box wholly past
  // the edge draws nothing.
  for (std::uint32_t row = y0; row < std::min(y1, kViewtestHeight); ++row) {
    for (std::uint32_t col = x0; col < std::min(x1, kViewtestWidth); ++col) {
      // The border is judged against the unclipped box, so a box cut by
      // the frame's edge shows no border there.
      const bool inside = y0 + 2 <= row && row + 2 < y1 && x0 + 2 <= col && col + 2 < x1;
      // With x0 = 22 and x1 = 70, columns 22, 23, 68 and 69 are border and 24 to 67 are white.
      const std::uint8_t v = inside ? 255 : 10;
      std::uint8_t* px = buffer.data() + (std::size_t{row} * kViewtestWidth + col) * 3;
      px[0] = px[1] = px[2] = v;
    }
  }
}

viewer::HudRecord viewtest_hud(std::uint32_t i, double reward, std::uint32_t rate) {
  const double step = static_cast<double>(i);
  viewer::HudRecord hud;
  hud.outcome = "running";
  hud.step = i;
  hud.reward = reward;
  hud.fps = 0;
  hud.model_ms = 60 + 25 * std::abs(std::sin(0.1 * step));
  hud.env_ms = 12 + 6 * std::abs(std::cos(0.07 * step));
  hud.sps = rate;
  // Time is derived from the step count, not a clock: step 45 at rate 30 shows 1.5 seconds. The
  // rate must not be 0.
  hud.elapsed_s = step / rate;
  hud.episode = 1;
  hud.episodes = 1;
  hud.seed = 0;
  hud.chunk_pos = i % 8 + 1;
  hud.chunk_len = 8;
  hud.width = kViewtestWidth;
  hud.height = kViewtestHeight;
  return hud;
}

std::vector<viewer::ViewerBackend> viewtest_backends(const ViewtestArgs& args) {
  // Asking for both without a port falls through to the terminal alone.
  if (!args.both && args.http) return {viewer::ViewerBackend::http(*args.http)};
  std::vector<viewer::ViewerBackend> backends{viewer::ViewerBackend::terminal()};
  if (args.http) backends.push_back(viewer::ViewerBackend::http(*args.http));
  return backends;
}

asio::awaitable<std::expected<void, CliError>> viewtest(base::Runtime& rt, ViewtestArgs args, OutputStream& err) {
  OutputStream* stream = &err;
  // The closure holds its own copy of args but only a pointer to the caller's stream.
  co_return co_await rt.run_blocking([args, stream]() { return run_viewtest(args, *stream); });
}

}  // namespace tavrel::cli
