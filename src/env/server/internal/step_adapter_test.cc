// The step adapter: which error wins, what the reply carries, how the
// validation policy and the warnings behave across steps, and the timing.
#include "env/server/internal/step_adapter.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "env/server/testing/env_service_adapters_test_support.h"

namespace tavrel::env {
namespace step_adapter_test {

using namespace adapters_testing;
using spaces::SpaceError;
using spaces::ValidationPolicy;
using testing::run_to_end;
using wire::ErrorCode;
using wire::env_pb::StepRequest;

// Each test scripts a fake backend behind a Served environment, runs step_service to its end and
// compares the reply or error, the calls the fake recorded and the state left on the environment
// (response_timing and warned). A result has to be scripted before the step that is to consume it.
// Steps run on the same Served share that state, which is how the once-only warnings are observed,
// while separate tests and table rows start from a fresh one. The timing tests hand one manual
// clock to both Served and step_service, so the measured durations are exact.
StepRequest step_request(const std::vector<ValueTree>& actions) {
  StepRequest request;
  request.action = wire_actions(actions);
  return request;
}

// Every row is one step on its own environment. Some scripted results break several rules at once,
// so the message shows which check wins: step_with_lengths(3, 2, 5, 1) has all four lists wrong
// for 4 lanes, yet only the 3 observations are reported. The arguments are the lengths of
// observations, rewards, terminated and truncated, in that order, which is not the order of the
// checks: rewards come second here but are checked last.
TEST(StepAdapter, ErrorsComeInTheirOrder) {
  struct Row {
    const char* reason;
    std::uint64_t lanes;
    ValidationPolicy policy;
    std::optional<std::vector<ValueTree>> actions;  // nullopt: no action at all
    std::optional<BackendResult<VectorStep>> backend;  // nullopt: the fake's default step
    wire::EnvError want;
    // Tells when the error arose: 0 means the request was refused before the backend ran, 1 means
    // the environment had already stepped.
    std::size_t backend_calls;
  };
  Served probe(4);  // only for building scripted results of 4 lanes
  Served probe1(1);
  const Row rows[] = {
      {"no action on one lane", 1, ValidationPolicy::Warn, std::nullopt, std::nullopt,
       env_error(ErrorCode::InvalidAction, "expected 1 actions, got 0", true), 0},
      {"no action on four lanes", 4, ValidationPolicy::Warn, std::nullopt, std::nullopt,
       env_error(ErrorCode::InvalidAction, "expected 4 actions, got 0", true), 0},
      {"observations are checked before every other list", 4, ValidationPolicy::Warn,
       lanes_of(4, good_action()), probe.fake->step_with_lengths(3, 2, 5, 1),
       env_error(ErrorCode::Internal, "env returned 3 observations for 4 envs", false), 1},
      {"terminated after observations", 4, ValidationPolicy::Warn, lanes_of(4, good_action()),
       probe.fake->step_with_lengths(4, 4, 5, 4),
       env_error(ErrorCode::Internal, "env returned 5 terminated values for 4 envs", false), 1},
      {"truncated before rewards", 4, ValidationPolicy::Warn, lanes_of(4, good_action()),
       probe.fake->step_with_lengths(4, 2, 4, 3),
       env_error(ErrorCode::Internal, "env returned 3 truncated values for 4 envs", false), 1},
      {"rewards last", 4, ValidationPolicy::Warn, lanes_of(4, good_action()),
       probe.fake->step_with_lengths(4, 0, 4, 4),
       env_error(ErrorCode::Internal, "env returned 0 rewards values for 4 envs", false), 1},
      {"a single lane without observation", 1, ValidationPolicy::Warn, lanes_of(1, good_action()),
       probe1.fake->step_with_lengths(0, 1, 1, 1),
       env_error(ErrorCode::Internal, "env returned 0 observations for 1 envs", false), 1},
      {"backend runtime error keeps its bare message", 4, ValidationPolicy::Warn,
       lanes_of(4, good_action()), std::unexpected(SpaceError::runtime("physics exploded")),
       env_error(ErrorCode::Internal, "physics exploded", false), 1},
      {"backend invalid value is the client's fault", 4, ValidationPolicy::Warn,
       lanes_of(4, good_action()), std::unexpected(SpaceError::invalid_value("bad torque")),
       env_error(ErrorCode::InvalidAction, "bad torque", true), 1},
      {"strict rejects an out-of-bounds action before the backend", 1, ValidationPolicy::Strict,
       lanes_of(1, f32(3.0, 0.0)), std::nullopt,
       env_error(ErrorCode::InvalidAction, "$: Box value at element 0 out of bounds: above high bound",
                 true),
       0},
      {"strict rejects an out-of-bounds observation after the backend stepped", 1,
       ValidationPolicy::Strict, lanes_of(1, good_action()),
       probe1.fake->step_with({0.0}, {false}, {false}),  // observation patched below
       env_error(ErrorCode::Internal, "$: Box value at element 1 out of bounds: below low bound", false),
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    Served served(row.lanes, row.policy);
    if (row.backend) {
      // The row is const and script_step consumes its argument, so a copy is scripted.
      BackendResult<VectorStep> scripted = *row.backend;
      // In this table only the last row is strict and has a scripted result. Its observation is
      // replaced so that element 1 (-0.5) lies below the low bound. Testing scripted first keeps a
      // scripted error from being dereferenced.
      if (row.policy == ValidationPolicy::Strict && scripted) scripted->observations[0] = f32(0.5, -0.5);
      served.fake->script_step(std::move(scripted));
    }
    StepRequest request;
    // Without this the action field stays unset, which the adapter counts as 0 actions.
    if (row.actions) request = step_request(*row.actions);
    // Starting from a non-zero timing makes the last check of the loop meaningful: the failed step
    // must reset it, not merely leave it untouched.
    served->response_timing = stale_timing();

    auto reply = run_to_end(step_service(*served, std::move(request)));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), row.want);
    EXPECT_EQ(served.fake->step_calls().size(), row.backend_calls);
    EXPECT_EQ(served->response_timing, wire::JoinTiming{}) << "a failed step carries no timing";
  }
}

// The decoder's text reaches the client unchanged as a recoverable InvalidAction, and the backend
// is not called.
TEST(StepAdapter, AnUndecodableActionIsInvalidActionWithTheCodecText) {
  Served served(1);
  StepRequest request = step_request(lanes_of(1, good_action()));
  // A good action encodes to one slab, so repeating it gives 2 where the spec expects 1.
  request.action->leaves.push_back(request.action->leaves.front());
  auto reply = run_to_end(step_service(*served, std::move(request)));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), env_error(ErrorCode::InvalidAction,
                                     "length mismatch: got 2 leaf slabs, spec expects 1", true));
  EXPECT_TRUE(served.fake->step_calls().empty());
}

// The two lanes carry different values in every list, so a swap of lanes, or of the terminated and
// truncated masks, would show up.
TEST(StepAdapter, TheReplyCarriesTheBackendsStep) {
  Served served(2);
  VectorStep step = served.fake->step_with({1.5, -0.25}, {true, false}, {false, true});
  step.observations = {f32(0.0, 1.0), f32(0.25, 0.75)};
  EpisodeRecord first;
  first.episode_id = "ep-a";
  first.env_index = -1;  // a negative lane travels as 0
  first.step_count = 7;
  EpisodeRecord second;
  second.episode_id = "ep-b";
  second.env_index = 1;
  // Seed 0 is a real seed and must stay distinct from the first record's missing one, so a
  // conversion that treats 0 as unset fails here.
  second.seed = 0;
  step.completed_episodes = {first, second};
  // Copied before step is moved into the fake, since the comparison further down still needs the
  // values.
  const std::vector<ValueTree> sent_observations = step.observations;
  served.fake->script_step(std::move(step));

  const std::vector<ValueTree> actions{f32(-1.0, 0.5), f32(1.0, 0.0)};
  StepRequest request = step_request(actions);
  // The backend takes a signed timeout. The largest unsigned value does not fit and has to be
  // clamped to the signed maximum, as a plain conversion would turn it into -1.
  request.timeout_ms = std::numeric_limits<std::uint64_t>::max();
  request.env_indices = {0, 1};  // ignored: the handler refused lane requests before
  request.episode_ids = {"x", "y"};
  auto reply = run_to_end(step_service(*served, std::move(request)));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;

  const auto calls = served.fake->step_calls();
  // Fatal on purpose: the lines below index calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].timeout_ms, std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(calls[0].actions.size(), 2u);
  for (std::size_t lane = 0; lane < 2; ++lane) {
    EXPECT_EQ(st::value_difference(calls[0].actions[lane], actions[lane]), std::nullopt);
  }

  ASSERT_TRUE(reply->observation.has_value());
  const auto observations = decoded_observations(*reply->observation, 2);
  for (std::size_t lane = 0; lane < 2; ++lane) {
    EXPECT_EQ(st::value_difference(observations[lane], sent_observations[lane]), std::nullopt);
  }
  EXPECT_EQ(reply->rewards, (std::vector<double>{1.5, -0.25}));
  // One byte per lane. The explicit length is needed because the bytes include NUL: built from the
  // bare literal, the view would stop at the first one, and the truncated mask below would compare
  // as empty.
  EXPECT_EQ(reply->terminated_mask.chars(), std::string_view("\x01\x00", 2));
  EXPECT_EQ(reply->truncated_mask.chars(), std::string_view("\x00\x01", 2));
  EXPECT_FALSE(reply->infos.has_value()) << "no backend infos and no warning: no infos field";
  ASSERT_EQ(reply->completed_episodes.size(), 2u);
  EXPECT_EQ(reply->completed_episodes[0].episode_id, "ep-a");
  // The record held -1. An unchecked conversion to unsigned would wrap to a huge lane number.
  EXPECT_EQ(reply->completed_episodes[0].env_index, 0u);
  EXPECT_EQ(reply->completed_episodes[0].step_count, 7);
  EXPECT_FALSE(reply->completed_episodes[0].seed.has_value());
  EXPECT_EQ(reply->completed_episodes[1].episode_id, "ep-b");
  EXPECT_EQ(reply->completed_episodes[1].seed, std::optional<std::int64_t>(0));
  // The request named lanes 0 and 1, but the reply does not echo them.
  EXPECT_TRUE(reply->env_indices.empty());
}

// The entries are converted back before the comparison, so the test covers the round trip and not
// the wire layout. A scalar and a list with a nested value take in both the flat and the recursive
// case.
TEST(StepAdapter, BackendInfosPassThroughConverted) {
  Served served(1);
  const wire::InfoMap infos{{"score", wire::InfoValue(2.5)},
                            {"tags", wire::InfoValue(wire::InfoList{wire::InfoValue(std::string("a"))})}};
  served.fake->script_step(served.fake->step_with({0.0}, {false}, {false}, infos));
  auto reply = run_to_end(step_service(*served, step_request(lanes_of(1, good_action()))));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_TRUE(reply->infos.has_value());
  EXPECT_EQ(wire::infos_from_wire(reply->infos->entries), infos);
}

// Warn: an action at element 0 above its bound, an observation at element 1
// below its bound, both at the root path.
constexpr const char* kActionDetail = "$: Box value at element 0 out of bounds: above high bound";
// Under Warn this text is the detail of a warning entry; under Strict the same text is the whole
// error message.
constexpr const char* kObservationDetail = "$: Box value at element 1 out of bounds: below low bound";

// Builds a one-lane result whose only flaw is the observation: element 0 (0.5) is in range and
// element 1 (-0.5) is too low. The list lengths are right, so the validation policy alone decides
// what happens to the step.
VectorStep step_with_soft_observation(FakeVectorEnv& fake) {
  VectorStep step = fake.step_with({0.0}, {false}, {false});
  step.observations[0] = f32(0.5, -0.5);
  return step;
}

// A warning is keyed by its kind and path, here action and observation, both at "$". The first
// step meets two new keys and reports both in one list, the action first. The second step meets
// the same keys and stays silent, although the values are still out of bounds.
TEST(StepAdapterWarn, NewSoftViolationsBecomeWarningsActionFirstAndOnlyOnce) {
  Served served(1);
  served.fake->script_step(step_with_soft_observation(*served.fake));
  auto first = run_to_end(step_service(*served, step_request(lanes_of(1, f32(3.0, 0.0)))));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->infos.has_value());
  const wire::InfoMap want{
      {"tavrel.conformance.warning",
       wire::InfoValue(wire::InfoList{warning_entry("action", "$", kActionDetail),
                                      warning_entry("observation", "$", kObservationDetail)})}};
  EXPECT_EQ(wire::infos_from_wire(first->infos->entries), want);

  // The same violations again: the pairs are known, so no warning and, the
  // backend giving no infos, no infos at all.
  served.fake->script_step(step_with_soft_observation(*served.fake));
  auto second = run_to_end(step_service(*served, step_request(lanes_of(1, f32(3.0, 0.0)))));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_FALSE(second->infos.has_value());
}

// The action is checked before the backend runs, so its key is already in warned when the backend
// fails. The error reply has no infos to carry the warning, and the stored key then silences it
// for later steps as well.
TEST(StepAdapterWarn, AWarningIsDroppedWithAFailedStepAndNotRepeatedLater) {
  Served served(1);
  served.fake->script_step(std::unexpected(SpaceError::runtime("env crashed")));
  auto failed = run_to_end(step_service(*served, step_request(lanes_of(1, f32(3.0, 0.0)))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), env_error(ErrorCode::Internal, "env crashed", false));

  // Nothing is scripted here, so the fake's default step is used and the action is the only
  // violation.
  auto later = run_to_end(step_service(*served, step_request(lanes_of(1, f32(3.0, 0.0)))));
  ASSERT_TRUE(later.has_value()) << later.error().message;
  EXPECT_FALSE(later->infos.has_value()) << "the pair was recorded by the failed step";
  // There is no observation key: the failed step produced no observation, and the default step's
  // one raised no warning.
  EXPECT_EQ(served->warned, (std::set<WarnedKey>{{"action", "$"}}));
}

// Strict can judge an observation only once the backend has returned it, so the environment has
// moved on although the client gets an error.
TEST(StepAdapterStrict, AViolatingObservationFailsTheStepAfterOneBackendCall) {
  Served served(1, ValidationPolicy::Strict);
  served.fake->script_step(step_with_soft_observation(*served.fake));
  auto reply = run_to_end(step_service(*served, step_request(lanes_of(1, good_action()))));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), env_error(ErrorCode::Internal, kObservationDetail, false));
  EXPECT_EQ(served.fake->step_calls().size(), 1u);
  // Under Strict the violation is the error itself and is not recorded as a warned key.
  EXPECT_TRUE(served->warned.empty());
}

// The backend call takes 5 ms, of which its own phases claim 1 ms of decoding and 1 ms of
// encoding. Folding moves those 2 ms out of user time, leaving 5 - 2 = 3 ms, and adds 1 ms each to
// decode and encode.
TEST(StepAdapterTiming, ASuccessfulStepCarriesTheFoldedTiming) {
  using std::chrono::milliseconds;
  base::ManualClock clock;
  Served served(1, clock, milliseconds(5));
  served.fake->script_step(served.fake->default_step(), {},
                           backend_phases(milliseconds(1), milliseconds(1), 17));
  // The old timing must be replaced by the new one and not added to it.
  served->response_timing = stale_timing();

  auto reply = run_to_end(step_service(*served, step_request(lanes_of(1, good_action())), clock));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // The clock only moves inside the backend, so the adapter's own decode
  // and encode measure 0 and the backend's conversion time is all there is.
  wire::JoinTiming want;
  want.decode_ns = 1'000'000;
  want.user_ns = 3'000'000;
  want.encode_ns = 1'000'000;
  want.lane_skew_ns = 17;
  EXPECT_EQ(served->response_timing, want);
  // Phases left in place would be folded a second time into the next step's timing.
  EXPECT_EQ(served->backend->phase_timings(), wire::JoinTiming{}) << "backend phases are cleared";
}

// The phases add up to 2 + 3 = 5 ms, more than the 4 ms the whole call took, so subtracting them
// would underflow. The fold then keeps the measured values: 4 ms of user time and 0 for decode and
// encode. Equal amounts would still be moved and leave user time at 0.
TEST(StepAdapterTiming, BackendConversionLargerThanTheCallIsNotMoved) {
  using std::chrono::milliseconds;
  base::ManualClock clock;
  Served served(1, clock, milliseconds(4));
  served.fake->script_step(served.fake->default_step(), {},
                           backend_phases(milliseconds(2), milliseconds(3), std::nullopt));
  auto reply = run_to_end(step_service(*served, step_request(lanes_of(1, good_action())), clock));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  wire::JoinTiming want;
  want.user_ns = 4'000'000;
  EXPECT_EQ(served->response_timing, want);
}

}  // namespace step_adapter_test
}  // namespace tavrel::env
