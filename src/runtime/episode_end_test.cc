// Episode success from the final infos and the runtime's truncations.
#include "runtime/episode_end.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::runtime {
namespace episode_end_test {

using wire::spaces_pb::MetaMap;
using wire::spaces_pb::MetaValue;

// Checks how an episode's end is read and when the runtime ends one itself. The two helpers build
// inputs, final infos from key and value pairs and a lane with a running episode; the tables then
// vary one condition at a time around a cap or a kind of value. Each check passes its own time, so
// no result depends on a real clock.
MetaMap infos(std::vector<std::pair<std::string, MetaValue::Kind>> entries) {
  MetaMap map;
  for (auto& [key, kind] : entries) map.entries.emplace(key, MetaValue{.kind = kind});
  return map;
}

TEST(EpisodeSuccess, ReadsIsSuccessThenSuccess) {
  struct Case {
    const char* name;
    std::optional<MetaMap> final_info;
    EpisodeSuccess expected;
  };
  // NaN compares unequal to zero, so it has to read as success.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"no final info", std::nullopt, EpisodeSuccess::Unknown},
      {"neither key", infos({{"reward", 1.0}}), EpisodeSuccess::Unknown},
      {"bool true", infos({{"is_success", true}}), EpisodeSuccess::True},
      {"number 0.0", infos({{"is_success", 0.0}}), EpisodeSuccess::False},
      {"NaN", infos({{"is_success", nan}}), EpisodeSuccess::True},
      {"integer 0", infos({{"is_success", std::int64_t{0}}}), EpisodeSuccess::False},
      {"is_success wins", infos({{"is_success", false}, {"success", true}}), EpisodeSuccess::False},
      {"text passed over", infos({{"is_success", std::string("yes")}, {"success", std::int64_t{1}}}),
       EpisodeSuccess::True},
      {"both unusable", infos({{"is_success", std::string("yes")}, {"success", std::string("no")}}),
       EpisodeSuccess::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(episode_success(c.final_info), c.expected) << c.name;
}

// Holds an episode id and by default index 0, so a lane from here is open to truncation unless a
// case changes that.
LaneState lane_with(std::int64_t steps, std::int64_t started_at_ns, std::int32_t index = 0) {
  LaneState lane;
  lane.episode_id = "ep";
  lane.steps = steps;
  lane.cumulative_reward = 2.5;
  lane.started_at_ns = started_at_ns;
  lane.lane_index = index;
  return lane;
}

TEST(LaneTruncation, EndsALaneAtEitherCap) {
  struct Case {
    const char* name;
    LaneState lane;
    EpisodeCaps caps;
    std::vector<std::uint32_t> completed;
    bool truncated;
  };
  // Ten seconds in nanoseconds, which leaves room to place a start half a second earlier without
  // going below zero.
  const std::int64_t now = 10'000'000'000;
  // At 50 steps this lane is far past the cap of 3 used with it, so only the missing episode id
  // can keep it from being truncated.
  LaneState idle = lane_with(50, 0);
  idle.episode_id.reset();
  // The step cases start at now, so no time has run and the step count alone decides. The cases
  // around 0.5 s differ by one nanosecond, which pins the comparison as "at least". For completed
  // lanes, {0, 1} contains the lane's index 1 and {0} doesn't.
  const std::vector<Case> cases = {
      {"below the step cap", lane_with(2, now), {.steps = 3, .seconds = {}}, {}, false},
      {"at the step cap", lane_with(3, now), {.steps = 3, .seconds = {}}, {}, true},
      {"no caps", lane_with(1'000'000, 0), {}, {}, false},
      {"just short of the seconds cap", lane_with(1, now - 499'999'999), {.steps = {}, .seconds = 0.5}, {}, false},
      {"at the seconds cap", lane_with(1, now - 500'000'000), {.steps = {}, .seconds = 0.5}, {}, true},
      {"start after now counts as no time", lane_with(1, now + 5'000'000'000), {.steps = {}, .seconds = 0.5}, {}, false},
      {"the environment completed the lane", lane_with(3, now, 1), {.steps = 3, .seconds = {}}, {0, 1}, false},
      {"another lane completed", lane_with(3, now, 1), {.steps = 3, .seconds = {}}, {0}, true},
      {"no episode", idle, {.steps = 3, .seconds = {}}, {}, false},
      {"negative index", lane_with(3, now, -1), {.steps = 3, .seconds = {}}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lane_truncation(c.lane, c.caps, c.completed, now).has_value(), c.truncated) << c.name;
  }
}

TEST(LaneTruncation, TheRecordIsTheLanesEpisodeEndingNow) {
  // Three steps meet the cap of 3. Index 2 and the distinct times 4'000 and 9'000 make swapped or
  // defaulted fields visible.
  const auto record = lane_truncation(lane_with(3, 4'000, 2), {.steps = 3, .seconds = {}}, {}, 9'000);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->episode_id, "ep");
  EXPECT_FALSE(record->seed);
  EXPECT_EQ(record->env_index, 2u);
  EXPECT_EQ(record->step_count, 3);
  EXPECT_EQ(record->cumulative_reward, 2.5);
  EXPECT_FALSE(record->terminated);
  EXPECT_TRUE(record->truncated);
  EXPECT_EQ(record->start_timestamp_ns, 4'000);
  EXPECT_EQ(record->end_timestamp_ns, 9'000);
  EXPECT_FALSE(record->final_info);
}

TEST(EpisodeCaps, DefaultStepCapOnlyWhenTheDriverResets) {
  RuntimeSessionSpec spec;
  spec.env_contract.autoreset_mode = static_cast<std::int32_t>(wire::core_pb::WireAutoresetMode::DISABLED);
  // No cap is set in the spec, so this is the default that applies when the driver resets lanes.
  EXPECT_EQ(episode_caps(spec).steps, 100'000);
  spec.env_contract.autoreset_mode = static_cast<std::int32_t>(wire::core_pb::WireAutoresetMode::NEXT_STEP);
  EXPECT_FALSE(episode_caps(spec).steps);
  // The mode is still NEXT_STEP here: an explicit cap holds even where the default is dropped.
  spec.max_episode_steps = 9;
  EXPECT_EQ(episode_caps(spec).steps, 9);
}

TEST(EpisodeEndFields, DurationAndIndexClamp) {
  // The difference is 250'999'999 ns, and the unfinished millisecond is dropped rather than
  // rounded up.
  EXPECT_EQ(episode_duration_ms(1'000'000'000, 1'250'999'999), 250);
  EXPECT_EQ(episode_duration_ms(5, 1), 0);
  // The span is 2 * max + 1, too wide for a signed 64-bit value. Dividing max by 500'000 gives the
  // same whole milliseconds, 18'446'744'073'709, without overflowing the expected value.
  EXPECT_EQ(episode_duration_ms(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max() / 500'000);
  EXPECT_EQ(clamp_env_index(5), 5);
  // The largest index that passes through unchanged; the next line lies beyond it and is cut to
  // the same number.
  EXPECT_EQ(clamp_env_index(2'147'483'647u), 2'147'483'647);
  EXPECT_EQ(clamp_env_index(4'000'000'000u), 2'147'483'647);
}

}  // namespace episode_end_test
}  // namespace tavrel::runtime
