// Count mismatches and value codec failures as errors.
#include "env/env_count_errors.h"

#include <gtest/gtest.h>

namespace tavrel::env {
namespace env_count_errors_test {

// These tests pin the two count checks and the codec failure conversion by comparing whole error
// values, not just their texts. Equal counts must give no error at all. A wrong number of actions
// is a recoverable InvalidAction, while a wrong number of values returned by the environment is an
// Internal error that is not recoverable.
TEST(ActionCountError, NothingWhenEqualOtherwiseRecoverableInvalidAction) {
  EXPECT_FALSE(action_count_error(3, 3).has_value());
  const auto error = action_count_error(2, 4);
  ASSERT_TRUE(error.has_value());
  // Lane count first, then the number of actions.
  EXPECT_EQ(*error, (wire::EnvError{wire::ErrorCode::InvalidAction, "expected 4 actions, got 2", true,
                                    std::nullopt}));
}

TEST(CountMismatchError, LabelsAndOrderOfTheMessage) {
  EXPECT_FALSE(count_mismatch_error(4, 4, kRewardsLabel).has_value());
  struct Row {
    std::uint64_t count, expected;
    std::string_view label;
    const char* message;
  };
  // The rows miss the expected count in both directions, 0 for 1 as well as 5 for 4, because a
  // surplus is as much an error as a shortfall.
  const Row rows[] = {
      {0, 1, kObservationsLabel, "env returned 0 observations for 1 envs"},
      {3, 2, kTerminatedLabel, "env returned 3 terminated values for 2 envs"},
      {1, 2, kTruncatedLabel, "env returned 1 truncated values for 2 envs"},
      {5, 4, kRewardsLabel, "env returned 5 rewards values for 4 envs"},
  };
  for (const Row& row : rows) {
    const auto error = count_mismatch_error(row.count, row.expected, row.label);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, (wire::EnvError{wire::ErrorCode::Internal, row.message, false, std::nullopt}));
  }
}

TEST(ValueErrorToEnvError, IsInternalWithTheDisplayText) {
  const auto error =
      value_error_to_env_error(wire::ProtocolError::length_mismatch("got 1 leaf slabs, spec expects 2"));
  // The "length mismatch: " prefix is part of the stored text, whereas "internal error: " is added
  // only by message().
  EXPECT_EQ(error, wire::ServiceError::internal("length mismatch: got 1 leaf slabs, spec expects 2"));
  EXPECT_EQ(error.message(), "internal error: length mismatch: got 1 leaf slabs, spec expects 2");
}

}  // namespace env_count_errors_test
}  // namespace tavrel::env
