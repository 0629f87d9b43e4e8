// Names of logging levels and their parsing.
#include "base/log_level.h"

#include <array>

#include "base/ascii_case.h"

namespace tavrel::base::log {

namespace {

// Indexed by the numeric value of LevelFilter, so the order must follow the enum, starting with
// Off at 0.
constexpr std::array<std::string_view, 6> kFilterNames = {"off",  "error", "warn",
                                                          "info", "debug", "trace"};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only when a Level holds a number that is none of its enumerators, which a cast can
  // produce.
  return "TRACE";
}

std::string_view level_filter_name(LevelFilter filter) {
  const auto index = static_cast<std::size_t>(filter);
  return index < kFilterNames.size() ? kFilterNames[index] : "trace";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  for (std::size_t i = 0; i < kFilterNames.size(); ++i) {
    // The position found is the enum value: "Info" matches index 3, which is LevelFilter::Info.
    if (base::equals_ignoring_ascii_case(text, kFilterNames[i])) return static_cast<LevelFilter>(i);
  }
  return std::nullopt;
}

}  // namespace tavrel::base::log
