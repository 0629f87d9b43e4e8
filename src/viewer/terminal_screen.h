// terminal_screen: one complete screen update of the terminal view, built
// in memory so that it reaches the terminal in a single write.
//
// The frame fills the screen from the top-left cell down to two rows above
// the bottom; the second-to-last row lists the sources (the selected one
// bold, in brackets) followed by dim key hints, and the last row is the
// dim status text. Labels are the caller's texts: their control characters
// are shown as U+FFFD, so none can move the cursor or set the title.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "viewer/graphics_protocol.h"
#include "viewer/rgb_frame.h"
#include "viewer/viewer_shared.h"

namespace tavrel::viewer {

struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The size assumed when the terminal's cannot be read.
inline constexpr TerminalSize kFallbackTerminalSize{80, 24};

// The update for `frame` on a terminal of `size` (the fallback when
// nothing). Reads the sources, the selection and the HUD from `shared`.
std::string terminal_screen(GraphicsProtocol protocol, const RgbFrame& frame, const ViewerShared& shared,
                            std::optional<TerminalSize> size);

}  // namespace tavrel::viewer
