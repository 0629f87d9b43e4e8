// viewtest: the hidden renderer smoke test. It drives the viewer with a
// synthetic, animated 240 × 180 test pattern and a HUD record at a steady
// rate, on the terminal, on a local HTTP port or on both, and reports on
// standard error whatever the viewer could not start.
//
// The pattern and the box are computed in 32-bit floats with
// single-precision sines, so a frame is the same bytes wherever it runs.
// The paced loop blocks (it sleeps between steps), so it runs on the
// runtime's blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include <asio.hpp>

#include "base/runtime.h"
#include "cli/cli_error.h"
#include "cli/command_grammar.h"
#include "cli/output_stream.h"
#include "viewer/hud_record.h"
#include "viewer/viewer.h"

namespace tavrel::cli {

inline constexpr std::uint32_t kViewtestWidth = 240;
inline constexpr std::uint32_t kViewtestHeight = 180;
inline constexpr std::size_t kViewtestFrameBytes = std::size_t{kViewtestWidth} * kViewtestHeight * 3;

// The square drawn over the pattern: top-left corner and movement per step.
struct BouncingBox {
  float x = 20.0f;
  float y = 20.0f;
  std::uint32_t w = 48;
  std::uint32_t h = 48;
  float dx = 2.3f;
  float dy = 1.7f;

  // One step: moves, and turns back (clamped inside the frame) at an edge.
  void step();
};

// Empties `buffer` and fills it with frame `n` of the pattern, the box
// drawn over it (dark grey border two pixels wide, white inside).
void viewtest_frame(std::uint32_t n, const BouncingBox& box, std::vector<std::uint8_t>& buffer);

// The HUD of step `i` at `rate` steps per second, `reward` the sum so far.
viewer::HudRecord viewtest_hud(std::uint32_t i, double reward, std::uint32_t rate);

// The terminal unless only --http was asked for, then the HTTP port if any.
std::vector<viewer::ViewerBackend> viewtest_backends(const ViewtestArgs& args);

// The whole run; writes its lines (and the warnings file viewtest.warnings
// in the working directory) as it goes. Fails when a line cannot be written
// or a viewer backend's thread cannot start. `err` must outlive the call.
asio::awaitable<std::expected<void, CliError>> viewtest(base::Runtime& rt, ViewtestArgs args, OutputStream& err);

}  // namespace tavrel::cli
