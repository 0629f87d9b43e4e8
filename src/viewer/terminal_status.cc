/*
 * Formats the HUD record as a status line and shortens it to the terminal's width. status_text
 * builds all segments once, then joins them at falling priority levels until the result fits,
 * measured in code points rather than bytes.
 */
#include "viewer/terminal_status.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/terminal_safe_text.h"
#include "base/utf8.h"

namespace tavrel::viewer {

namespace {

std::uint64_t whole_seconds(double s) {
  // Truncation that saturates: NaN and negatives give 0, huge values the
  // largest count.
  if (!(s > 0)) return 0;
  // The constant is 2^64, which a double holds exactly. Converting a value that large to uint64_t
  // would be undefined, so the check must come before the cast.
  if (s >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(s);
}

// Counts the bytes that start a character: a two-byte letter has one continuation byte and counts
// once.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += base::is_utf8_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

struct Segment {
  // The lowest level at which the segment is still shown; 0 is shown at every level.
  int priority;
  std::string text;  // empty: the segment does not apply
};

}  // namespace

std::string format_elapsed(double elapsed_s) {
  const std::uint64_t s = whole_seconds(elapsed_s);
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

// The branch looks at the unrounded value, so 9.96 gives "10.0ms" while 10 gives "10ms".
std::string format_millis(double ms) {
  return ms < 10 ? fmt::format("{:.1f}ms", ms) : fmt::format("{:.0f}ms", ms);
}

std::string status_text(const HudRecord& hud, std::size_t cols) {
  std::string a;
  if (hud.episodes > 0) a += fmt::format("ep {}/{}  ", hud.episode, hud.episodes);
  a += fmt::format("step {}", hud.step);
  if (hud.elapsed_s > 0) a += "  " + format_elapsed(hud.elapsed_s);
  if (hud.seed >= 0) a += fmt::format("  seed {}", hud.seed);

  std::string d = fmt::format("R {:+.2f}", hud.reward);
  if (!hud.outcome.empty()) d += "  " + base::terminal_safe_text(hud.outcome);

  // The array order is the order on screen; priority only decides what is dropped.
  const std::array<Segment, 5> segments = {
      Segment{0, std::move(a)},
      Segment{1, fmt::format("model {}  env {}  {:.1f}sps", format_millis(hud.model_ms), format_millis(hud.env_ms),
                             hud.sps)},
      Segment{3, hud.chunk_len > 1 ? fmt::format("chunk {}/{}", hud.chunk_pos, hud.chunk_len) : std::string()},
      Segment{0, std::move(d)},
      Segment{4, hud.width != 0 ? fmt::format("{}x{}  {:.0f}fps", hud.width, hud.height, hud.fps) : std::string()},
  };
  std::string joined;
  // Each step drops one segment: 4 keeps all, 3 loses the frame size, 1 the chunk, 0 the timings.
  // A new priority needs its level here.
  for (const int level : {4, 3, 1, 0}) {
    joined.clear();
    for (const Segment& segment : segments) {
      if (segment.priority > level || segment.text.empty()) continue;
      if (!joined.empty()) joined += "  |  ";
      joined += segment.text;
    }
    if (code_points(joined) <= cols) return joined;
  }
  // Level 0 was built last: it is written whole even when it is too wide.
  return joined;
}

}  // namespace tavrel::viewer
