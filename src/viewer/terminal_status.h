// The terminal backend's status line: the HUD record as one line of text
// that fits the terminal's width.
//
// The line is made of segments, each with a priority; on a narrow terminal
// the least important segments go first (the frame size and draw rate, then
// the action chunk, then the timings), and the episode, step and reward are
// never dropped, even when they alone do not fit. The outcome text is the
// caller's: its control characters are shown as U+FFFD.
#pragma once

#include <cstddef>
#include <string>

#include "viewer/hud_record.h"

namespace tavrel::viewer {

// Whole seconds as "m:ss" below an hour, "h:mm:ss" from an hour on.
std::string format_elapsed(double elapsed_s);

// A time in milliseconds: one decimal below 10 ms, none from 10 on.
std::string format_millis(double ms);

// The status text for a terminal `cols` characters (code points) wide.
std::string status_text(const HudRecord& hud, std::size_t cols);

}  // namespace tavrel::viewer
