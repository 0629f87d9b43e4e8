/*
 * Checks partial resets through one table of requests, each with its expected refusal text or none
 * for an accepted request. Comparing the whole text covers the kind of error and its numbers at
 * once. Several rows break more than one rule, which pins the order in which the rules are
 * applied.
 */
#include "env/server/internal/partial_reset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::env {
namespace partial_reset_test {

TEST(CheckPartialReset, FirstFailingRuleGivesTheText) {
  struct Case {
    std::vector<std::uint32_t> indices;
    std::size_t seeds;
    std::size_t ids;
    std::uint32_t lanes;
    std::optional<std::string> message;  // nullopt: accepted
    const char* why;
  };
  // In the row {1, 7, 1} the loop accepts 1 and stops at 7, so the repeated 1 is not reached. In
  // {9, 9} with one episode id, the count mismatch wins over both index faults.
  const Case cases[] = {
      {{}, 7, 3, 4, std::nullopt, "a full reset is not checked"},
      {{0, 3}, 0, 0, 4, std::nullopt, "no seeds and no ids"},
      {{3, 0, 1}, 3, 3, 4, std::nullopt, "one seed and one id per lane"},
      {{1, 1}, 2, 0, 4, "partial reset: duplicate env_index 1", "duplicate"},
      {{4}, 0, 0, 4, "partial reset: env_index 4 out of range for num_envs 4", "one past the last lane"},
      {{1, 2, 3}, 2, 0, 4,
       "partial reset: seeds length 2 does not match env_indices length 3 (provide one seed per reset lane, or "
       "none)",
       "seeds before any index is looked at"},
      {{9, 9}, 0, 1, 4,
       "partial reset: episode_ids length 1 does not match env_indices length 2 (provide one episode id per "
       "reset lane, or none)",
       "episode ids before any index is looked at"},
      {{1, 7, 1}, 0, 0, 4, "partial reset: env_index 7 out of range for num_envs 4", "indices in request order"},
      {{5, 5}, 0, 0, 4, "partial reset: env_index 5 out of range for num_envs 4", "range before duplicate"},
      {{0}, 1, 1, 1, std::nullopt, "the only lane of a single environment"},
      {{1}, 0, 0, 1, "partial reset: env_index 1 out of range for num_envs 1", "single environment"},
  };
  for (const Case& c : cases) {
    auto result = check_partial_reset(c.indices, c.seeds, c.ids, c.lanes);
    if (!c.message) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted result.
      EXPECT_TRUE(result.has_value()) << c.why << ": " << result.error().message();
    } else {
      // An assertion is needed here because it leaves the test on failure, before the next line
      // reads an error that would not exist.
      ASSERT_FALSE(result.has_value()) << c.why;
      EXPECT_EQ(result.error().message(), *c.message) << c.why;
    }
  }
}

}  // namespace partial_reset_test
}  // namespace tavrel::env
