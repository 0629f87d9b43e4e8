// Logging severities and the thresholds that filter them.
//
// `Level` is what an event or span is emitted at; `LevelFilter` is the most
// verbose level a filter lets through (or `Off`). Both are ordered from the
// most severe to the most verbose, so "enabled" is a single comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel::base::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// True when `filter` lets events at `level` through.
constexpr bool admits(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// The filter that lets `level` and everything more severe through.
constexpr LevelFilter filter_of(Level level) { return static_cast<LevelFilter>(level); }

// Upper-case display name: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Lower-case name of a threshold: "off", "error", "warn", "info", "debug", "trace".
std::string_view level_filter_name(LevelFilter filter);

// Parses one of "off", "error", "warn", "info", "debug", "trace" in any ASCII
// letter case; anything else (including surrounding blanks) gives nullopt.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace tavrel::base::log
