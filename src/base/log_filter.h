// Per-target level filtering, as configured by the `TAVREL_LOG` variable.
//
// The text is a comma-separated list of directives:
//   `info`                          the default level for every target
//   `tavrel_grpc::env=debug`        a level for targets starting with that text
//   `tavrel_grpc::env`              a bare target: everything from it (trace)
// Levels are off, error, warn, info, debug and trace in any letter case. The
// longest matching target prefix wins; a later directive for the same target
// (or a later default) replaces an earlier one. A directive that does not
// parse is ignored on its own, so a typo never silences or breaks logging: the
// rest of the text still applies and the default stays INFO.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log_level.h"

namespace tavrel::base::log {

// The level that applies when the variable is unset, empty or names none.
inline constexpr LevelFilter kDefaultLevelFilter = LevelFilter::Info;

class Filter {
 public:
  // Every target at `default_level`, no overrides.
  explicit Filter(LevelFilter default_level = kDefaultLevelFilter);

  // Reads directive text (see the file comment). Never fails.
  static Filter parse(std::string_view text);

  // The threshold for `target`: the longest matching prefix override, else
  // the default.
  LevelFilter level_for(std::string_view target) const;

  // True when an event at `level` from `target` passes.
  bool enabled(Level level, std::string_view target) const { return admits(level_for(target), level); }

  LevelFilter default_level() const { return default_level_; }

  // The most verbose threshold of any target: nothing above it can pass.
  LevelFilter max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };

  void set_target(std::string_view target, LevelFilter level);

  LevelFilter default_level_;
  LevelFilter max_level_;
  // Longest target first, so the first match is the most specific.
  std::vector<Directive> directives_;
};

}  // namespace tavrel::base::log
