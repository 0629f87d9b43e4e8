/*
 * Drives assemble_stacked_input step by step over an episode state map and checks the stacked
 * tensor, the held bytes and the exact error texts. stacked_plan and frame build a two-input plan
 * and an observation that fits it; Lane keeps one plan together with one map, so successive calls
 * on a lane build on the windows left by earlier ones. The order of steps inside a test is
 * therefore part of what it expects. The hook tests go around Lane to pass recording fakes, and
 * the byte count test pushes frames into the map directly.
 */
#include "adapters/episode_state.h"

#include <gtest/gtest.h>

#include "adapters/testing/recording_fakes.h"
#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace episode_state_test {

using testing::f32_value;
using testing::path;

// One float32 state input at "cam" read from "x" (a stand-in for a camera:
// the stacking does not care what made the frame), stacked `stack` deep, and
// an unstacked state input at "pos" read from "p".
AdapterPlan stacked_plan(std::uint32_t stack) {
  AdapterPlan plan;
  for (const char* leaf : {"cam", "pos"}) {
    StatePlan state;
    state.input_path = path({leaf});
    StatePiece piece;
    // The std::string makes this a comparison of text; two const char* operands would compare
    // addresses.
    piece.source_path = path({leaf == std::string("cam") ? "x" : "p"});
    state.pieces.push_back(piece);
    plan.observations.push_back(state);
  }
  plan.stacked_inputs.push_back(StackedInput{path({"cam"}), "cam", stack});
  return plan;
}

// The length of x sets the frame's shape: {1} gives shape {1} and {2, 2} gives shape {2}. Entry p
// is constant because at most the shape of "pos" is checked.
ObservationMap frame(std::vector<float> x) {
  return testing::observation({{"x", f32_value(std::move(x))}, {"p", f32_value({0.5f})}});
}

struct Lane {
  explicit Lane(AdapterPlan p) : plan(std::move(p)) {}

  AdapterPlan plan;
  // Each lane owns its map, so the same episode id in two lanes names two unrelated windows.
  EpisodeStateMap map = new_episode_state_map();
  NoCustomInputProvider provider;
  UnchangedEncodingHooks hooks;

  // The map goes in by reference and is changed by the call, even by some calls that return an
  // error.
  std::expected<Value, std::string> step(const ObservationMap& obs, std::string_view episode) {
    return assemble_stacked_input(plan, obs, episode, map, provider, hooks);
  }
  // The stacked "cam" of one step: its shape, then its values.
  std::pair<std::vector<std::int64_t>, std::vector<float>> cam(const ObservationMap& obs, std::string_view episode) {
    auto v = step(obs, episode);
    // EXPECT_TRUE records a failure and carries on, so the return below is what keeps a failed
    // step from being dereferenced. The caller then compares against an empty pair.
    EXPECT_TRUE(v.has_value()) << v.error();
    if (!v) return {};
    // t refers into v, so shape and values are copied out before v ends.
    const spaces::Tensor& t = *v->as_map()->at("cam").as_tensor();
    return {t.shape(), tensor_to_f32(t)};
  }
};

using Frames = std::vector<float>;
using Shape = std::vector<std::int64_t>;

// The stack becomes a new leading axis, so three frames of shape {1} give {3, 1}, oldest first.
// The first frame fills all three places; after that each step drops the front frame and appends
// the new one, and the fourth step is the first whose window holds no copy made by the fill.
TEST(EpisodeState, WindowSlidesOneFramePerStep) {
  Lane lane{stacked_plan(3)};
  EXPECT_EQ(lane.cam(frame({1}), "e"), std::pair(Shape{3, 1}, Frames{1, 1, 1}));
  EXPECT_EQ(lane.cam(frame({2}), "e"), std::pair(Shape{3, 1}, Frames{1, 1, 2}));
  EXPECT_EQ(lane.cam(frame({3}), "e"), std::pair(Shape{3, 1}, Frames{1, 2, 3}));
  EXPECT_EQ(lane.cam(frame({4}), "e"), std::pair(Shape{3, 1}, Frames{2, 3, 4}));
  auto v = lane.step(frame({5}), "e");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_map()->at("pos").as_tensor()->shape(), Shape{1}) << "unstacked inputs stay as they are";
}

TEST(EpisodeState, FirstStepFillsTheWindowWithTheFirstFrame) {
  Lane lane{stacked_plan(4)};
  // Two values per frame show that whole frames are repeated: {7, 8} gives 7, 8, 7, 8 and so on,
  // not 7, 7, 8, 8.
  EXPECT_EQ(lane.cam(frame({7, 8}), "e"), std::pair(Shape{4, 2}, Frames{7, 8, 7, 8, 7, 8, 7, 8}));
  const EpisodeWindows* windows = lane.map.find("e");
  ASSERT_NE(windows, nullptr);
  const FrameWindow& window = windows->at("cam");
  ASSERT_EQ(window.size(), 4u);
  for (const auto& f : window) EXPECT_TRUE(f.storage().shares_buffer_with(window.back().storage()));
  // Four frames of two floats count as 32 bytes, although the window refers to a single buffer of
  // 8.
  EXPECT_EQ(held_state_bytes(lane.map), 4u * 2 * sizeof(float)) << "shared frames count in full";
}

TEST(EpisodeState, EpisodesKeepSeparateWindowsUntilEvicted) {
  Lane lane{stacked_plan(2)};
  // The steps of the two episodes are interleaved on purpose: with a shared window, the second
  // step of "a" would show 10 as its older frame instead of 1.
  lane.cam(frame({1}), "a");
  lane.cam(frame({10}), "b");
  EXPECT_EQ(lane.cam(frame({2}), "a").second, (Frames{1, 2}));
  EXPECT_EQ(lane.cam(frame({20}), "b").second, (Frames{10, 20}));
  EXPECT_EQ(lane.map.episode_count(), 2u);
  EXPECT_EQ(held_state_bytes(lane.map), 4u * sizeof(float));

  evict_episode_state(lane.map, "a");
  // Evicting an id that has no entry changes nothing, so the count below falls from 2 to 1 through
  // "a" alone.
  evict_episode_state(lane.map, "never-seen");
  EXPECT_EQ(lane.map.episode_count(), 1u);
  EXPECT_EQ(lane.cam(frame({30}), "b").second, (Frames{20, 30})) << "the other episode is intact";
  // A window that had survived eviction would give {2, 3} here.
  EXPECT_EQ(lane.cam(frame({3}), "a").second, (Frames{3, 3})) << "a reused id starts a new window";

  drop_episode_state_map(lane.map);
  EXPECT_EQ(lane.map.episode_count(), 0u);
  EXPECT_EQ(held_state_bytes(lane.map), 0u);
  // Dropping a map that is already empty is allowed.
  drop_episode_state_map(lane.map);
  EXPECT_EQ(lane.cam(frame({4}), "b").second, (Frames{4, 4})) << "the map stays usable";
}

TEST(EpisodeState, PlanWithoutStackedInputsKeepsNoState) {
  AdapterPlan plan = stacked_plan(2);
  plan.stacked_inputs.clear();
  Lane lane{plan};
  // The repeated "a" covers a later step of an episode as well as its first.
  for (const char* episode : {"a", "b", "a"}) ASSERT_TRUE(lane.step(frame({1}), episode).has_value());
  EXPECT_EQ(lane.map.episode_count(), 0u);
}

TEST(EpisodeState, AFrameOfAnotherShapeStaysInItsWindow) {
  Lane lane{stacked_plan(4)};
  ASSERT_TRUE(lane.step(frame({1}), "e").has_value());
  const char* differs[] = {"frame-stack failed: stack requires uniform dtype and shape; tensor 3 differs",
                           "frame-stack failed: stack requires uniform dtype and shape; tensor 2 differs",
                           "frame-stack failed: stack requires uniform dtype and shape; tensor 1 differs"};
  // With A for the old shape and B for the new, the window goes from A A A A to A A A B, A A B B
  // and A B B B. Frames are compared with tensor 0, so the first one that differs moves from index
  // 3 to 2 to 1. The next push removes the last A and stacking works again.
  for (const char* text : differs) {
    auto v = lane.step(frame({2, 2}), "e");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), text);
    // The frame enters the window before stacking is tried, and a failed stack does not take it
    // out again. Without that the window could never recover from a change of shape.
    EXPECT_EQ(lane.map.find("e")->at("cam").back().shape(), Shape{2}) << "the window ends with the new frame";
  }
  // After `stack` frames of the new shape the window is consistent again.
  EXPECT_EQ(lane.cam(frame({3, 3}), "e"), std::pair(Shape{4, 2}, Frames{2, 2, 2, 2, 2, 2, 3, 3}));
}

TEST(EpisodeState, FailuresBeforeStackingTouchNoWindow) {
  Lane lane{stacked_plan(2)};
  // The source entry is looked up while the model input is being built, which comes before the map
  // is touched.
  auto missing = lane.step(testing::observation({{"p", f32_value({0})}}), "e");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "observation is missing entry 'x' for source 'x'; available: [p]");
  EXPECT_EQ(lane.map.episode_count(), 0u);

  // The stacked input's path is not in the model input.
  AdapterPlan plan = stacked_plan(2);
  // The path steps into "cam" as if it were a tuple, but the model input holds a tensor there, so
  // the lookup fails after the episode entry is made and before a frame is pushed.
  plan.stacked_inputs[0] = StackedInput{path({"cam", 0}), "cam[0]", 2};
  Lane wrong{plan};
  auto v = wrong.step(frame({1}), "e");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "payload path 'cam[0]' expected a Tuple at [0], got a tensor");
  ASSERT_NE(wrong.map.find("e"), nullptr) << "the episode entry exists once stacking began";
  EXPECT_TRUE(wrong.map.find("e")->empty());
}

TEST(EpisodeState, HooksRunAfterThePlansAndBeforeStacking) {
  testing::CallLog log;
  AdapterPlan plan = stacked_plan(2);
  CustomPlan custom;
  custom.input_path = path({"extra"});
  custom.input_name = "extra";
  custom.transform = "m:f";
  // The custom input makes the provider log a call, so the log can show its place relative to the
  // hooks.
  plan.observations.push_back(custom);
  testing::RecordingProvider provider(log);
  testing::RecordingHooks hooks(log);
  // The hook sees the unstacked frame and doubles it; the window keeps
  // what the hook left.
  hooks.on_obs = [&log](Value& input) -> std::expected<void, std::string> {
    Value& cam = input.as_map()->at("cam");
    log.push_back("hook sees cam of rank " + std::to_string(cam.as_tensor()->rank()));
    std::vector<float> v = tensor_to_f32(*cam.as_tensor());
    for (float& x : v) x *= 2;
    cam = f32_value(v);
    return {};
  };
  EpisodeStateMap map;
  auto first = assemble_stacked_input(plan, frame({1}), "e", map, provider, hooks);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = assemble_stacked_input(plan, frame({3}), "e", map, provider, hooks);
  ASSERT_TRUE(second.has_value()) << second.error();
  // Frames 1 and 3 are stored doubled. Doubling after stacking would also give {2, 6}, so it is
  // the logged rank of 1 that proves the hook ran on the single frame.
  EXPECT_EQ(tensor_to_f32(*second->as_map()->at("cam").as_tensor()), (Frames{2, 6}));
  EXPECT_EQ(log, (testing::CallLog{"provide extra m:f [p, x]", "obs_encodings a map", "hook sees cam of rank 1",
                                   "provide extra m:f [p, x]", "obs_encodings a map", "hook sees cam of rank 1"}));
}

TEST(EpisodeState, AHookThatReplacesTheFrameMustLeaveATensor) {
  testing::CallLog log;
  testing::RecordingHooks hooks(log);
  hooks.on_obs = [](Value& input) -> std::expected<void, std::string> {
    // A list holding a number is a valid Value but not a tensor, so the stacking step has to
    // refuse it.
    input.as_map()->at("cam") = Value::list({Value::number(1)});
    return {};
  };
  EpisodeStateMap map;
  auto v = assemble_stacked_input(stacked_plan(2), frame({1}), "e", map, NoCustomInputProvider{}, hooks);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "frame-stacked input 'cam' must be a tensor");

  hooks.on_obs = [](Value&) -> std::expected<void, std::string> { return std::unexpected(std::string("hook raised")); };
  // Episode "f" is new to this map, so the null lookup below speaks for this call alone and not
  // for the earlier failure on "e".
  auto failed = assemble_stacked_input(stacked_plan(2), frame({1}), "f", map, NoCustomInputProvider{}, hooks);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "hook raised");
  EXPECT_EQ(map.find("f"), nullptr) << "a hook failure comes before any episode entry";
}

// The held bytes are a running total; every change of a window keeps it
// equal to the sum over the frames.
std::uint64_t walked_bytes(const EpisodeStateMap& map, std::initializer_list<const char*> episodes) {
  std::uint64_t total = 0;
  for (const char* e : episodes) {
    // An episode without an entry adds nothing to the sum.
    if (const EpisodeWindows* windows = map.find(e)) {
      for (const auto& [name, window] : *windows) {
        for (const auto& f : window) total += spaces::tensor_nbytes(f);
      }
    }
  }
  return total;
}

TEST(EpisodeState, HeldBytesFollowEveryWindowChange) {
  EpisodeStateMap map;
  const spaces::Tensor small = testing::f32_tensor({1});
  const spaces::Tensor large = testing::f32_tensor({1, 2, 3});
  map.push_frame("a", "cam", 3, small);
  map.push_frame("a", "cam", 3, large);  // drops a small frame
  map.push_frame("a", "depth", 2, large);
  map.push_frame("b", "cam", 3, small);
  map.push_frame("b", "cam", 2, large);  // stack changed under the window: it only grows
  EXPECT_EQ(map.find("b")->at("cam").size(), 4u);
  // The walk checks the running total against what the windows hold; the literal sum below checks
  // that they hold the right frames.
  EXPECT_EQ(held_state_bytes(map), walked_bytes(map, {"a", "b"}));
  // Window "cam" of "a" holds two small frames and a large one, 20 bytes; "depth" holds two large
  // ones, 24; "cam" of "b" holds three small and one large, 24. Together that is 68.
  EXPECT_EQ(held_state_bytes(map), (2 * 4 + 12) + 2 * 12 + (3 * 4 + 12));
  evict_episode_state(map, "a");
  EXPECT_EQ(held_state_bytes(map), walked_bytes(map, {"b"}));
  drop_episode_state_map(map);
  EXPECT_EQ(held_state_bytes(map), 0u);
}

}  // namespace episode_state_test
}  // namespace tavrel::adapters
