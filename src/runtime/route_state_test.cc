// Route state: labels and lanes across resets, request ids, seed batches,
// rewards, completions, snapshots and the wall clock.
#include "runtime/route_state.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "runtime/runtime_log_targets.h"

namespace tavrel::runtime {
namespace route_state_test {

using Ids = std::vector<std::string>;

// Only the four texts and the lane count are set; the other fields keep their defaults. The route
// state is built directly from this, without going through validate_session_spec, so even a count
// of 0 reaches the constructor.
RuntimeSessionSpec spec_with_lanes(std::uint64_t lanes) {
  RuntimeSessionSpec spec;
  spec.session_id = "S";
  spec.env_id = "E";
  spec.env_component_id = "local-env";
  spec.model_component_id = "local-model";
  spec.num_envs = lanes;
  return spec;
}

// A route on a settable wall clock, at 1'000 s after the epoch.
class RouteStateTest : public ::testing::Test {
 protected:
  // Must stay declared above two_lanes_: members are built in declaration order and destroyed in
  // reverse, and the route keeps a pointer to this clock for its whole life.
  base::ManualClock clock_{base::WallTime{1'000, 0}, {}};
  RouteState two_lanes_{spec_with_lanes(2), clock_};
};

TEST_F(RouteStateTest, NewRouteHasOneFreshLanePerEnvAndAtLeastOne) {
  const auto& lanes = two_lanes_.lanes();
  ASSERT_EQ(lanes.size(), 2u);
  for (std::int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lanes[i].lane_index, i);
    EXPECT_EQ(lanes[i].episode_id, std::nullopt);
    EXPECT_TRUE(lanes[i].fresh);
    // 1'000 s times 1'000'000'000 ns per second gives the 1'000'000'000'000 expected here.
    EXPECT_EQ(lanes[i].started_at_ns, 1'000'000'000'000);
  }
  EXPECT_EQ(RouteState(spec_with_lanes(0), clock_).lanes().size(), 1u) << "a route of 0 envs still has a lane";
  EXPECT_EQ(two_lanes_.hook_context(), (HookContext{"S", "E", "local-env", "local-model"}));
  EXPECT_EQ(two_lanes_.route_identity(), (RouteIdentity{"E", "local-env", "local-model"}));
}

TEST_F(RouteStateTest, ResetsLabelEpisodesInOrderAndKeepUntouchedLanes) {
  // Each expected entry reads id, label, ordinal, lane index, follow-up flag. Ordinals start at 1
  // while lanes start at 0, so A is episode 1 on lane 0 and B is episode 2 on lane 1.
  const auto first = two_lanes_.begin_batch_episodes(Ids{"A", "B"}, /*follow_up=*/false);
  EXPECT_EQ(first, (std::vector<StartedEpisode>{{"A", "ep-000001", 1, 0, false}, {"B", "ep-000002", 2, 1, false}}));

  // After these two rounds lane 0 holds 1.5 + 1.0 = 2.5 and lane 1 holds 2.0 + 1.0 = 3.0, so both
  // a kept and a restarted total can be told from an untouched one.
  two_lanes_.record_round_rewards(std::vector<double>{1.5, 2.0});
  two_lanes_.record_round_rewards(std::vector<double>{1.0, 1.0});
  // The clock moves before the rollover so that a restarted lane gets a stamp different from the
  // one both lanes already carry.
  clock_.set_wall(base::WallTime{2'000, 0});

  // Lane 1 rolls over to C in place; lane 0 keeps A and its counts.
  const auto later = two_lanes_.refresh_lane_episodes(Ids{"A", "C"});
  // A is already registered and so is not reported again. C takes the next ordinal, 3, on lane 1,
  // and is flagged as a follow-up because refresh_lane_episodes registers every new id that way.
  EXPECT_EQ(later, (std::vector<StartedEpisode>{{"C", "ep-000003", 3, 1, true}}));
  const auto& lanes = two_lanes_.lanes();
  EXPECT_EQ(lanes[0].label, "ep-000001");
  EXPECT_EQ(lanes[0].steps, 2);
  EXPECT_EQ(lanes[0].cumulative_reward, 2.5);
  EXPECT_FALSE(lanes[0].fresh);
  EXPECT_EQ(lanes[0].started_at_ns, 1'000'000'000'000);
  EXPECT_EQ(lanes[1].episode_id, "C");
  EXPECT_EQ(lanes[1].label, "ep-000003");
  EXPECT_EQ(lanes[1].steps, 0);
  EXPECT_EQ(lanes[1].cumulative_reward, 0.0);
  EXPECT_TRUE(lanes[1].fresh);
  EXPECT_EQ(lanes[1].started_at_ns, 2'000'000'000'000);
}

TEST_F(RouteStateTest, KnownIdsKeepTheirLabelAndEmptyIdsLeaveLanesWithout) {
  two_lanes_.begin_batch_episodes(Ids{"A", "B"}, false);
  // B comes back on lane 0, and lane 1 gets none.
  const auto started = two_lanes_.begin_batch_episodes(Ids{"B", ""}, true);
  // B was registered on lane 1 as the second episode. The label belongs to the id and not to the
  // lane, so it moves to lane 0 with B and no ordinal is used up.
  EXPECT_TRUE(started.empty()) << "a known id reports no start";
  EXPECT_EQ(two_lanes_.lanes()[0].label, "ep-000002");
  EXPECT_EQ(two_lanes_.lanes()[1].episode_id, std::nullopt);
  EXPECT_EQ(two_lanes_.episodes().size(), 2u) << "the empty id created no entry";
  EXPECT_EQ(two_lanes_.lane_episode_ids(), (Ids{"B", ""}));

  const RouteSnapshot snapshot = two_lanes_.route_snapshot();
  EXPECT_EQ(snapshot.episode_id, "B");
  EXPECT_EQ(snapshot.label, "ep-000002");
  EXPECT_EQ(snapshot.episode_ids, (Ids{"B", ""}));
  EXPECT_EQ(snapshot.labels, (Ids{"ep-000002", ""}));
  // The snapshot's flag is lane 0's. It is true because a batch reset restarts every lane's
  // counts, even for an id seen before, and no round has been recorded since.
  EXPECT_TRUE(snapshot.fresh);

  // An id twice in one list is registered once, on its first lane.
  RouteState route(spec_with_lanes(2), clock_);
  // This route has its own episode table, so numbering starts again at 1. The repeated id yields
  // one start, yet both lanes run under it, which is why lane 1 also shows ep-000001.
  const auto twice = route.begin_batch_episodes(Ids{"D", "D"}, false);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(route.lanes()[1].label, "ep-000001");
}

TEST_F(RouteStateTest, RequestIdsShareOneCounterAcrossKinds) {
  two_lanes_.begin_batch_episodes(Ids{"A", "B"}, false);
  // The second seed is one above the largest signed 64-bit value, so it exercises the conversion
  // into the signed wire field that 7 would pass through unchanged.
  two_lanes_.remember_episode_seeds(Ids{"A", "B"}, std::vector<std::uint64_t>{7, 1ull << 63});

  const auto first = two_lanes_.build_predict_request(std::nullopt, /*after_step=*/false);
  ASSERT_TRUE(first.context.has_value());
  EXPECT_EQ(first.context->request_id, "E:reset_observation:000001");
  EXPECT_EQ(first.context->session_id, "S");
  EXPECT_EQ(first.context->env_id, "E");
  ASSERT_EQ(first.episode_info.size(), 2u);
  EXPECT_EQ(first.episode_info[0].episode_id, "A");
  EXPECT_EQ(first.episode_info[0].seed, 7);
  // 2^63 travels as the same 64 bits in the signed wire field.
  EXPECT_EQ(first.episode_info[1].seed, std::numeric_limits<std::int64_t>::min());

  // Takes number 2 although it is the first request of its kind: the counter belongs to the route,
  // so a number is never repeated under another kind.
  const auto evict = two_lanes_.build_reset_adapter_request(Ids{"A"});
  ASSERT_TRUE(evict.context.has_value());
  EXPECT_EQ(evict.context->request_id, "E:reset_adapter:000002");
  EXPECT_EQ(evict.episode_ids, Ids{"A"});

  const auto next = two_lanes_.build_predict_request(std::nullopt, /*after_step=*/true);
  EXPECT_EQ(next.context->request_id, "E:step_observation:000003");
  // Three requests were built above, so asking for an id directly continues at 4; the build
  // methods and this call draw on the same counter.
  EXPECT_EQ(two_lanes_.next_route_request_id(RouteRequestKind::ReleaseAdapter), "E:release_adapter:000004");

  // Six digits is a minimum width and not a limit: 1'000'000 is written with all seven digits, 0
  // becomes 000000, and 999'999 is the largest number that fits exactly.
  EXPECT_EQ(format_route_request_id("E", RouteRequestKind::StepObservation, 1'000'000), "E:step_observation:1000000");
  EXPECT_EQ(format_route_request_id("", RouteRequestKind::ResetObservation, 0), ":reset_observation:000000");
  EXPECT_EQ(format_route_request_id("E", RouteRequestKind::ResetAdapter, 999'999), "E:reset_adapter:999999");
  EXPECT_EQ(format_route_request_id("env-7", RouteRequestKind::ReleaseAdapter, std::numeric_limits<std::uint64_t>::max()),
            "env-7:release_adapter:18446744073709551615");
  EXPECT_EQ(format_episode_label(1'234'567), "ep-1234567");
}

TEST_F(RouteStateTest, SeedBatchesHandOutWholeBatchesOrNothing) {
  struct Case {
    const char* why;
    std::vector<std::uint64_t> seeds;
    std::uint64_t lanes;
    std::vector<std::vector<std::uint64_t>> batches;  // one entry per reset
    std::vector<std::string> warning;                 // remaining, lanes; empty: no warning
  };
  // In the second case the first reset takes 10 and 11, leaving one seed for two lanes. That seed
  // is dropped with a warning carrying 1 and 2, and the later resets find nothing left to warn
  // about. In the first case the fifth reset finds 0 seeds remaining, so nothing is discarded and
  // no warning is due.
  const std::vector<Case> cases = {
      {"4 seeds in batches of 1: the fifth gets none, silently", {10, 11, 12, 13}, 1, {{10}, {11}, {12}, {13}, {}}, {}},
      {"3 seeds in batches of 2: the rest is discarded", {10, 11, 12}, 2, {{10, 11}, {}, {}, {}}, {"1", "2"}},
      {"too few from the start", {10}, 2, {{}, {}}, {"1", "2"}},
  };
  for (const auto& c : cases) {
    base::log::LogCapture capture;
    // The cursor lives in the route, and once a batch falls short every later one is unseeded, so
    // each case needs a route of its own.
    RouteState route(spec_with_lanes(c.lanes), clock_);
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      EXPECT_EQ(route.take_seed_batch(c.seeds, c.lanes), c.batches[i]) << c.why << ", reset " << i;
    }
    // Filtering by target keeps log lines from other parts of the runtime out of the count.
    const auto warned = capture.with_target(kRouteStateLogTarget);
    if (c.warning.empty()) {
      EXPECT_TRUE(warned.empty()) << c.why;
      continue;
    }
    // Has to be an ASSERT: the checks below index the first warning and must not run on an empty
    // list.
    ASSERT_EQ(warned.size(), 1u) << c.why << ": one warning, later batches are unseeded quietly";
    EXPECT_EQ(warned[0].level, base::log::Level::Warn);
    EXPECT_EQ(warned[0].message,
              "episode_seeds cannot cover this reset batch; the remaining seeds are discarded and further episodes "
              "reset unseeded");
    EXPECT_EQ(warned[0].field("remaining"), c.warning[0]) << c.why;
    EXPECT_EQ(warned[0].field("lanes"), c.warning[1]) << c.why;
  }
}

TEST_F(RouteStateTest, ShortRewardListsAddNothingButStillCountTheStep) {
  two_lanes_.begin_batch_episodes(Ids{"A", "B"}, false);
  // One reward for two lanes: lane 0 gets 0.5, while lane 1 is treated as having earned 0.0. Its
  // step count and fresh flag still change, because the round happened for every lane.
  two_lanes_.record_round_rewards(std::vector<double>{0.5});
  EXPECT_EQ(two_lanes_.round_count(), 1);
  EXPECT_EQ(two_lanes_.lanes()[0].cumulative_reward, 0.5);
  EXPECT_EQ(two_lanes_.lanes()[1].cumulative_reward, 0.0);
  EXPECT_EQ(two_lanes_.lanes()[1].steps, 1);
  EXPECT_FALSE(two_lanes_.lanes()[1].fresh);
}

TEST_F(RouteStateTest, CompletionsCountUnknownIdsWithoutARecord) {
  two_lanes_.begin_batch_episodes(Ids{"A", "B"}, false);
  // The record comes back without the id: label, ordinal 2, lane 1, and the follow-up flag from
  // the route's first reset.
  EXPECT_EQ(two_lanes_.record_completed_episode("B"), (EpisodeRecord{"ep-000002", 2, 1, false}));
  EXPECT_EQ(two_lanes_.record_completed_episode("Z"), std::nullopt);
  // Z was never registered and has no record, but it still raises the count, so the total is 2.
  EXPECT_EQ(two_lanes_.completed_count(), 2);
  // Recording a completion does not fill the output list. Two were counted above, yet the list
  // holds just the one element pushed here.
  two_lanes_.push_completed_episode(
      CompletedEpisode{std::nullopt, 0, 3, 1.0, 12, 1, true, false, EpisodeSuccess::Unknown});
  EXPECT_EQ(two_lanes_.completed().size(), 1u);
  // Comes last because it moves the list out of the route.
  EXPECT_EQ(two_lanes_.take_completed().size(), 1u);
}

TEST_F(RouteStateTest, AReplacedEpisodesSeedIsForgotten) {
  RouteState route(spec_with_lanes(1), clock_);
  route.begin_batch_episodes(Ids{"A"}, false);
  route.remember_episode_seeds(Ids{"A"}, std::vector<std::uint64_t>{5});
  // The same id again restarts the lane's counts but is no replacement, so the seed stays. Only a
  // different id, such as B below, makes the route forget it.
  route.begin_batch_episodes(Ids{"A"}, true);
  EXPECT_EQ(route.lookup_episode_seed("A"), 5u) << "the same episode kept";
  route.begin_batch_episodes(Ids{"B"}, true);
  EXPECT_EQ(route.lookup_episode_seed("A"), std::nullopt);
  // A later seed under the same id replaces the earlier one; extra seeds pair with nothing.
  route.remember_episode_seeds(Ids{"B"}, std::vector<std::uint64_t>{1, 2});
  route.remember_episode_seeds(Ids{"B"}, std::vector<std::uint64_t>{3});
  EXPECT_EQ(route.lookup_episode_seed("B"), 3u);
}

TEST(OverlayLaneIds, ReplacesNamedLanesAndIgnoresIndexesPastTheEnd) {
  // The map orders its entries by lane index, so the order written here does not matter. Index 5
  // is past the three lanes and must not lengthen the list.
  EXPECT_EQ(overlay_lane_ids(Ids{"a", "b", "c"}, {{2, "z"}, {0, "x"}, {5, "ignored"}}), (Ids{"x", "b", "z"}));
  EXPECT_EQ(overlay_lane_ids(Ids{}, {{0, "x"}}), Ids{});
}

TEST(UnixNowNs, ClampsToTheSignedRangeAndZeroBeforeTheEpoch) {
  struct Case {
    base::WallTime wall;
    std::int64_t expected;
  };
  // The first time is half a second before the epoch (-1 s plus 500'000'000 ns) and gives 0, not a
  // negative count. The second is 1'000'000'000 + 5. In the third, the seconds alone would
  // overflow a signed 64-bit count once turned into nanoseconds, so the result stops at the
  // maximum.
  const std::vector<Case> cases = {
      {{-1, 500'000'000}, 0},
      {{1, 5}, 1'000'000'005},
      {{std::numeric_limits<std::int64_t>::max(), 0}, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    base::ManualClock clock(c.wall, {});
    EXPECT_EQ(unix_now_ns(clock), c.expected);
  }
  // A route started on a clock before 1970 stamps its lanes with 0.
  base::ManualClock early(base::WallTime{-10, 0}, {});
  EXPECT_EQ(RouteState(spec_with_lanes(1), early).lanes()[0].started_at_ns, 0);
}

TEST(NewEpisodeIds, AreDistinctUuidV7Texts) {
  const Ids ids = new_episode_ids(3);
  ASSERT_EQ(ids.size(), 3u);
  for (const auto& id : ids) {
    // A UUID text is 32 hex digits and 4 hyphens. Index 14 follows groups of 8 and 4 digits with a
    // hyphen after each, which is where the version digit stands.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '7') << id;
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_TRUE(new_episode_ids(0).empty());
}

TEST(CopyObservation, SharesTheLeavesAndKeepsAbsence) {
  wire::spaces_pb::SpaceValue value;
  value.leaves.push_back(base::SharedBytes::from_string("leaf"));
  const std::optional<wire::spaces_pb::SpaceValue> reply = value;
  const auto copy = copy_observation(reply);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, value);
  // Equal contents would also hold for a duplicated buffer; the equal addresses are what prove
  // that the leaf is shared.
  EXPECT_EQ(copy->leaves[0].data(), reply->leaves[0].data()) << "no bytes duplicated";
  EXPECT_EQ(copy_observation(std::nullopt), std::nullopt);
}

}  // namespace route_state_test
}  // namespace tavrel::runtime
