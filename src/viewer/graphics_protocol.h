// GraphicsProtocol: how the terminal backend draws a frame, chosen once from
// the environment when the backend opens.
//
// Multiplexers (tmux, GNU screen) pass neither image protocol through
// reliably, so their presence wins over everything the outer terminal
// advertises and gives half-block text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::viewer {

enum class GraphicsProtocol {
  None,    // coloured half-block characters
  Kitty,   // kitty graphics protocol
  ITerm2,  // iTerm2 inline image protocol
};

// An environment variable's value, or nothing when it is not set. A value
// that is not valid UTF-8 reads as empty where the text matters.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// First match wins: TMUX or STY set, or TERM beginning "screen" or "tmux":
// None; TERM containing "kitty" or "ghostty", TERM_PROGRAM "ghostty", or
// KITTY_WINDOW_ID set: Kitty; TERM_PROGRAM "mintty", "WezTerm" or
// "iTerm.app": ITerm2; otherwise None.
GraphicsProtocol detect_graphics_protocol(const EnvLookup& env);
// The same over the process environment.
GraphicsProtocol detect_graphics_protocol();

}  // namespace tavrel::viewer
