/*
 * Builds one screen update as a single string: the image, then the source list, then the status
 * text, each placed by escape sequences. Labels and selection come from one snapshot and so agree
 * with each other; the HUD is read separately.
 */
#include "viewer/terminal_screen.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/terminal_safe_text.h"
#include "viewer/graphics_emit.h"
#include "viewer/terminal_status.h"

namespace tavrel::viewer {

std::string terminal_screen(GraphicsProtocol protocol, const RgbFrame& frame, const ViewerShared& shared,
                            std::optional<TerminalSize> size) {
  const TerminalSize at = size.value_or(kFallbackTerminalSize);
  const int rows = at.rows;
  std::string out = "\x1b[H";
  // The image keeps at least one row: 30 rows leave it 28, while 1 or 2 rows still give it 1,
  // which the text then overwrites.
  graphics_emit(protocol, frame, at.cols, static_cast<std::uint16_t>(std::max(rows - 2, 1)), out);

  const ViewerShared::SourcesSnapshot sources = shared.sources_snapshot();
  const HudRecord hud = shared.hud();
  auto put = std::back_inserter(out);
  // Terminal rows count from 1. On a one-row terminal both text lines land on row 1, and the
  // status, written last, stays.
  fmt::format_to(put, "\x1b[{};1H\x1b[2K", std::max(rows - 1, 1));
  for (std::size_t i = 0; i < sources.labels.size(); ++i) {
    if (i == sources.selected) {
      fmt::format_to(put, "\x1b[1m[{}]\x1b[0m ", base::terminal_safe_text(sources.labels[i]));
    } else {
      fmt::format_to(put, " {}  ", base::terminal_safe_text(sources.labels[i]));
    }
  }
  out += "\x1b[2m   \u00b7  n skip ep  \u00b7  q quit\x1b[0m";
  fmt::format_to(put, "\x1b[{};1H\x1b[2K\x1b[2m{}\x1b[0m", std::max(rows, 1), status_text(hud, at.cols));
  return out;
}

}  // namespace tavrel::viewer
