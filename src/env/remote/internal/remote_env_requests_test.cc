// The reset and step requests of RemoteEnv: lane lists, minted ids, field
// contents.
#include "env/remote/internal/remote_env_requests.h"

#include <limits>
#include <set>

#include <gtest/gtest.h>

namespace tavrel::env {
namespace remote_env_requests_test {

// Exercises the request builders without a server or a coroutine: each test calls the functions
// with literal inputs and compares what comes back. The lane tests compare error text as well as
// values, while the id tests compare positions and identity, because minted ids differ from run to
// run. The request tests then check that lanes, ids, seeds, options and timeout arrive in the
// message in wire form.
TEST(RemoteEnvResetLanes, FirstNegativeEntryIsRefused) {
  struct Case {
    std::vector<std::int32_t> indices;
    // Absent lanes mark a case that must fail; an empty vector is a success, the list that stands
    // for a full reset.
    std::optional<std::vector<std::uint32_t>> lanes;
    std::string message;
  };
  const Case cases[] = {
      {{}, std::vector<std::uint32_t>{}, ""},
      {{2, 0, 2}, std::vector<std::uint32_t>{2, 0, 2}, ""},
      {{0, -3, -1}, std::nullopt, "environment error: [INVALID_ACTION] partial reset: env_index -3 must be a "
                                  "non-negative lane offset"},
      {{-1}, std::nullopt, "environment error: [INVALID_ACTION] partial reset: env_index -1 must be a "
                           "non-negative lane offset"},
  };
  for (const auto& c : cases) {
    auto lanes = partial_reset_lanes(c.indices);
    if (c.lanes) {
      ASSERT_TRUE(lanes.has_value());
      EXPECT_EQ(*lanes, *c.lanes);
    } else {
      ASSERT_FALSE(lanes.has_value());
      // For {0, -3, -1} the text names -3, so the scan stops at the first negative entry rather
      // than reporting the last.
      EXPECT_EQ(lanes.error().message(), c.message);
      const auto* env = lanes.error().as<wire::ServiceEnvError>();
      ASSERT_NE(env, nullptr);
      EXPECT_FALSE(env->is_recoverable);
    }
  }
}

TEST(RemoteEnvResetIds, FullResetReplacesEveryLane) {
  std::vector<std::string> ids = {"a", "b", "c", "d"};
  auto minted = mint_reset_episode_ids(ids, {});
  ASSERT_EQ(minted.size(), 4u);
  EXPECT_EQ(ids, minted);
  // A set drops duplicates, so a size of 4 proves that no two lanes share an id.
  EXPECT_EQ(std::set<std::string>(minted.begin(), minted.end()).size(), 4u);
}

TEST(RemoteEnvResetIds, PartialResetStoresOnlyLanesInsideTheList) {
  struct Case {
    std::vector<std::uint32_t> lanes;
    // For each lane of the four: the index of the minted id it ends with, or -1 for unchanged.
    std::vector<int> expected;
    const char* why;
  };
  const Case cases[] = {
      {{2, 0}, {1, -1, 0, -1}, "ids follow the list, lanes 1 and 3 untouched"},
      {{1, 1}, {-1, 1, -1, -1}, "a lane named twice keeps the later id"},
      {{7}, {-1, -1, -1, -1}, "a lane past the end travels but is not stored"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> before = {"a", "b", "c", "d"};
    std::vector<std::string> ids = before;
    auto minted = mint_reset_episode_ids(ids, c.lanes);
    // One id is minted per list entry even when nothing is stored: {7} still yields one id for the
    // request.
    ASSERT_EQ(minted.size(), c.lanes.size()) << c.why;
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const int k = c.expected[lane];
      // With lanes {2, 0}, minted[0] ends in lane 2 and minted[1] in lane 0, hence the expected
      // row {1, -1, 0, -1}.
      EXPECT_EQ(ids[lane], k < 0 ? before[lane] : minted[static_cast<std::size_t>(k)]) << c.why << " lane " << lane;
    }
  }
}

TEST(RemoteEnvResetRequest, FieldsAsTheCallerGaveThem) {
  wire::InfoMap options = {{"level", wire::InfoValue(std::int64_t{3})}};
  const std::vector<std::uint64_t> seeds = {1, 18446744073709551615ull, 5};
  auto request = reset_request_new(options, seeds, {2, 0}, {"x", "y"}, -5);
  EXPECT_EQ(request.seeds, (std::vector<std::int64_t>{1, -1, 5}));  // all 64 bits kept
  ASSERT_TRUE(request.options.has_value());
  EXPECT_EQ(request.options->entries, wire::infos_to_wire(options));
  EXPECT_EQ(request.timeout_ms, 0u);
  EXPECT_EQ(request.env_indices, (std::vector<std::uint32_t>{2, 0}));
  EXPECT_EQ(request.episode_ids, (std::vector<std::string>{"x", "y"}));
}

TEST(RemoteEnvResetRequest, AbsentAndEmptyOptionsStayApart) {
  auto absent = reset_request_new(std::nullopt, {}, {}, {}, 0);
  auto empty = reset_request_new(wire::InfoMap{}, {}, {}, {}, 0);
  EXPECT_FALSE(absent.options.has_value());
  ASSERT_TRUE(empty.options.has_value());
  EXPECT_TRUE(empty.options->entries.empty());
  // Fields at their defaults take no bytes, so only the presence of the options message tells the
  // two requests apart on the wire.
  EXPECT_EQ(wire::env_pb::encoded_len(absent), 0u);
  EXPECT_EQ(wire::env_pb::encoded_len(empty), 2u);  // field 2, length 0
}

TEST(RemoteEnvTimeout, NegativeIsSentAsZero) {
  EXPECT_EQ(wire_timeout_ms(-5), 0u);
  EXPECT_EQ(wire_timeout_ms(0), 0u);
  EXPECT_EQ(wire_timeout_ms(250), 250u);
  // The largest signed value fits the unsigned type and passes unchanged; only negative input is
  // clamped.
  EXPECT_EQ(wire_timeout_ms(std::numeric_limits<std::int64_t>::max()), 9223372036854775807ull);
}

}  // namespace remote_env_requests_test
}  // namespace tavrel::env
