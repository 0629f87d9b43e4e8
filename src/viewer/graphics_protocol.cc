/*
 * Picks the drawing method from environment variables alone, without asking the terminal anything.
 * The overload without arguments wraps getenv in a lookup and hands it to the one that holds the
 * rules, so a caller can supply another environment.
 */
#include "viewer/graphics_protocol.h"

#include <cstdlib>
#include <string>

#include "base/utf8.h"

namespace tavrel::viewer {

namespace {

std::string env_text(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value || !base::validate_utf8(*value)) return {};
  return std::move(*value);
}

}  // namespace

GraphicsProtocol detect_graphics_protocol(const EnvLookup& env) {
  // Only presence counts here, so an empty TMUX, or one that is not valid UTF-8, still gives None.
  if (env("TMUX") || env("STY")) return GraphicsProtocol::None;
  const std::string term = env_text(env, "TERM");
  if (term.starts_with("screen") || term.starts_with("tmux")) return GraphicsProtocol::None;
  if (term.find("kitty") != std::string::npos || term.find("ghostty") != std::string::npos) {
    return GraphicsProtocol::Kitty;
  }
  const std::string program = env_text(env, "TERM_PROGRAM");
  if (program == "ghostty" || env("KITTY_WINDOW_ID")) return GraphicsProtocol::Kitty;
  if (program == "mintty" || program == "WezTerm" || program == "iTerm.app") return GraphicsProtocol::ITerm2;
  return GraphicsProtocol::None;
}

GraphicsProtocol detect_graphics_protocol() {
  return detect_graphics_protocol([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace tavrel::viewer
