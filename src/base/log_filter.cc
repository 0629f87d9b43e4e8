// Parsing and lookup of per-target level filters.
#include "base/log_filter.h"

#include <algorithm>

namespace tavrel::base::log {

namespace {

// Tests six ASCII blanks by value, so the result does not depend on the C locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Module paths (`tavrel_grpc::env`) and dotted names (`tavrel.conformance`).
bool is_target_text(std::string_view s) {
  // An empty target must not get through: every text starts with it, so "=debug" would become an
  // override matching any target that no longer prefix claims.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '.' || c == '-';
  });
}

LevelFilter more_verbose(LevelFilter a, LevelFilter b) {
  return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

}  // namespace

Filter::Filter(LevelFilter default_level) : default_level_(default_level), max_level_(default_level) {}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    // For the last directive comma is npos, so substr takes all the remaining text and the loop
    // breaks before remove_prefix.
    const std::size_t comma = text.find(',');
    const std::string_view directive = trim(text.substr(0, comma));
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried before target text, so a bare "debug" sets the default and can't
      // name a target.
      if (auto level = parse_level_filter(directive)) {
        filter.default_level_ = *level;
      } else if (is_target_text(directive)) {
        filter.set_target(directive, LevelFilter::Trace);
      }
    } else {
      const std::string_view target = trim(directive.substr(0, eq));
      // The split is at the first '=': "a=debug=trace" leaves "debug=trace", which names no level,
      // so the directive is dropped.
      const auto level = parse_level_filter(trim(directive.substr(eq + 1)));
      if (level && is_target_text(target)) filter.set_target(target, *level);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Computed after the loop because a later directive can lower an earlier one: "trace,info" ends
  // at Info.
  filter.max_level_ = filter.default_level_;
  for (const Directive& d : filter.directives_) filter.max_level_ = more_verbose(filter.max_level_, d.level);
  return filter;
}

void Filter::set_target(std::string_view target, LevelFilter level) {
  for (Directive& d : directives_) {
    if (d.target == target) {
      d.level = level;
      return;
    }
  }
  Directive added{std::string(target), level};
  // Stops at the first shorter target, keeping longest first. Equal lengths stay in arrival order,
  // which can't change a lookup: two different targets of one length never both prefix the same
  // text.
  auto pos = std::find_if(directives_.begin(), directives_.end(),
                          [&](const Directive& d) { return d.target.size() < added.target.size(); });
  directives_.insert(pos, std::move(added));
}

LevelFilter Filter::level_for(std::string_view target) const {
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return d.level;
  }
  return default_level_;
}

}  // namespace tavrel::base::log
