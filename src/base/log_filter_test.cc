/*
 * Checks how directive text turns into thresholds, entirely through the public side of Filter. A
 * table of cases parses a text and looks up one target, covering defaults, prefix overrides,
 * blanks and unusable directives. Two further tests cover what the table leaves out: the
 * comparison of an event's level with the threshold, and the upper bound over all thresholds. Each
 * check parses its own filter or one local to its test, so nothing is shared and order does not
 * matter.
 */
#include "base/log_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::base::log {
namespace log_filter_test {

// One row of the table: text is parsed, target is looked up in the result, and expected is the
// threshold that must come back. The why text plays no part in the check and is printed only when
// it fails.
struct FilterCase {
  std::string text;
  std::string target;
  LevelFilter expected;
  const char* why;
};

// Carries no state of its own; it only ties the parameter type to the suite.
class FilterTable : public ::testing::TestWithParam<FilterCase> {};

// Runs once for each row below. It compares the threshold itself rather than calling enabled(), so
// a failure points at parsing or lookup and not at the level comparison.
TEST_P(FilterTable, LevelForTarget) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(Filter::parse(c.text).level_for(c.target), c.expected)
      << "text \"" << c.text << "\" target " << c.target << ": " << c.why;
}

// Rows that share a text but differ in target show which directive wins. The three-prefix text
// appears in both orders, shortest first and longest first, because the result must come from the
// sorting on insertion and not from the order written. Rows for bad text expect the default in
// force, Info or the one the text gives, except where a valid directive covers the target.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        FilterCase{"", "tavrel_grpc::env::client", LevelFilter::Info, "unset variable gives the default"},
        FilterCase{"debug", "tavrel_grpc::env::client", LevelFilter::Debug, "a bare level sets the default"},
        FilterCase{"WARN", "anything", LevelFilter::Warn, "level names ignore letter case"},
        FilterCase{"off", "tavrel_grpc::env", LevelFilter::Off, "off silences everything"},
        FilterCase{"debug,error", "x", LevelFilter::Error, "a later default replaces an earlier one"},
        FilterCase{"info,tavrel_grpc::env=debug", "tavrel_grpc::env::client", LevelFilter::Debug,
                   "a prefix override covers the module's children"},
        FilterCase{"info,tavrel_grpc::env=debug", "tavrel_grpc::env", LevelFilter::Debug,
                   "the prefix itself matches"},
        FilterCase{"info,tavrel_grpc::env=debug", "tavrel_grpc::model::client", LevelFilter::Info,
                   "a sibling module keeps the default"},
        FilterCase{"tavrel_grpc=warn,tavrel_grpc::env=trace,tavrel_grpc::env::episode=error",
                   "tavrel_grpc::env::episode", LevelFilter::Error, "the longest matching prefix wins"},
        FilterCase{"tavrel_grpc::env::episode=error,tavrel_grpc::env=trace,tavrel_grpc=warn",
                   "tavrel_grpc::env::episode", LevelFilter::Error, "whatever the order of directives"},
        FilterCase{"tavrel_grpc::env::episode=error,tavrel_grpc::env=trace,tavrel_grpc=warn",
                   "tavrel_grpc::env::client", LevelFilter::Trace, "middle prefix for its other children"},
        FilterCase{"tavrel_grpc::env::episode=error,tavrel_grpc::env=trace,tavrel_grpc=warn",
                   "tavrel_grpc::floor", LevelFilter::Warn, "shortest prefix for the rest of the crate"},
        FilterCase{"tavrel_grpc=debug,tavrel_grpc=error", "tavrel_grpc::floor", LevelFilter::Error,
                   "a repeated target takes the later level"},
        FilterCase{"warn,tavrel_runtime", "tavrel_runtime::driver", LevelFilter::Trace,
                   "a bare target enables everything from it"},
        FilterCase{"tavrel.conformance=error", "tavrel.conformance.warning", LevelFilter::Error,
                   "dotted targets filter like module paths"},
        FilterCase{" warn , tavrel_grpc = debug ", "tavrel_grpc::env", LevelFilter::Debug,
                   "blanks around directives and around = are ignored"},
        FilterCase{" warn , tavrel_grpc = debug ", "tavrel_runtime", LevelFilter::Warn, "trimmed default"},
        // Bad text: each unusable directive is dropped on its own, the rest still applies.
        FilterCase{"loud=debug", "tavrel_grpc", LevelFilter::Info, "override for an unrelated target only"},
        FilterCase{"tavrel_grpc=loud", "tavrel_grpc", LevelFilter::Info, "unknown level name"},
        FilterCase{"tavrel_grpc=", "tavrel_grpc", LevelFilter::Info, "missing level"},
        FilterCase{"=debug", "tavrel_grpc", LevelFilter::Info, "missing target"},
        FilterCase{"tavrel_grpc=debug=trace", "tavrel_grpc", LevelFilter::Info, "two equals signs"},
        FilterCase{"tavrel grpc=debug", "tavrel grpc", LevelFilter::Info, "blank inside a target"},
        FilterCase{"tavrel_grpc[step]=debug", "tavrel_grpc", LevelFilter::Info, "span selectors unsupported"},
        FilterCase{",,,", "tavrel_grpc", LevelFilter::Info, "only separators"},
        FilterCase{"\xff\xfe\x01", "tavrel_grpc", LevelFilter::Info, "binary garbage"},
        FilterCase{"error,tavrel_grpc=verbose,tavrel_runtime=debug", "tavrel_runtime", LevelFilter::Debug,
                   "a good directive after a bad one still applies"},
        FilterCase{"error,tavrel_grpc=verbose,tavrel_runtime=debug", "tavrel_grpc::env", LevelFilter::Error,
                   "the bad directive's target keeps the given default"}));

// Uses one target without an override (threshold Warn, 2) and one under the Debug prefix (4), and
// probes both sides of each threshold: Warn passes and Info (3) fails on the first, Debug passes
// and Trace (5) fails on the second.
TEST(Filter, EnabledComparesLevelWithTargetThreshold) {
  const Filter f = Filter::parse("warn,tavrel_grpc::env=debug");
  EXPECT_TRUE(f.enabled(Level::Error, "tavrel_runtime"));
  EXPECT_TRUE(f.enabled(Level::Warn, "tavrel_runtime"));
  EXPECT_FALSE(f.enabled(Level::Info, "tavrel_runtime"));
  EXPECT_TRUE(f.enabled(Level::Debug, "tavrel_grpc::env::server"));
  EXPECT_FALSE(f.enabled(Level::Trace, "tavrel_grpc::env::server"));
  // Off is 0 and the most severe level, Error, is 1, so no event can pass.
  EXPECT_FALSE(Filter::parse("off").enabled(Level::Error, "tavrel_runtime"));
}

// The bound starts from the default and overrides can only raise it.
TEST(Filter, MaxLevelIsTheMostVerboseThreshold) {
  EXPECT_EQ(Filter::parse("").max_level(), LevelFilter::Info);
  // The default gives 2 and the override raises the bound to 4, although targets outside
  // tavrel_grpc stay at Warn.
  EXPECT_EQ(Filter::parse("warn,tavrel_grpc=debug").max_level(), LevelFilter::Debug);
  EXPECT_EQ(Filter::parse("trace,tavrel_grpc=off").max_level(), LevelFilter::Trace);
  EXPECT_EQ(Filter::parse("off").max_level(), LevelFilter::Off);
  // An override may also be quieter than the default; the default then bounds it.
  EXPECT_EQ(Filter::parse("info,tavrel_grpc=error").max_level(), LevelFilter::Info);
}

}  // namespace log_filter_test
}  // namespace tavrel::base::log
