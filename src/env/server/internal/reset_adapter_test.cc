// The reset adapters: what reaches the backend, which errors are answered,
// the infos with and without warnings, and the timing.
#include "env/server/internal/reset_adapter.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "env/server/testing/env_service_adapters_test_support.h"

namespace tavrel::env {
namespace reset_adapter_test {

using namespace adapters_testing;
using spaces::SpaceError;
using spaces::ValidationPolicy;
using testing::run_to_end;
using wire::ErrorCode;
using wire::env_pb::ResetRequest;

// One Served takes the three requests in turn, so recorded calls 0, 1 and 2 belong to absent,
// empty and filled options. A backend must be able to tell "no options sent" from "an empty map
// sent": the first arrives as nullopt, the second as an engaged optional holding no entries. A
// conversion that tested the map for emptiness instead of presence would fail at calls[1].
TEST(ResetAdapter, AbsentOptionsAndAnEmptyMapReachTheBackendDifferently) {
  Served served(1);
  ResetRequest without;
  ASSERT_TRUE(run_to_end(reset_service(*served, without)).has_value());
  ResetRequest empty;
  empty.options = wire::spaces_pb::MetaMap{};
  ASSERT_TRUE(run_to_end(reset_service(*served, empty)).has_value());
  ResetRequest filled;
  filled.options = wire::spaces_pb::MetaMap{wire::infos_to_wire({{"level", wire::InfoValue(std::int64_t{3})}})};
  ASSERT_TRUE(run_to_end(reset_service(*served, filled)).has_value());

  const auto calls = served.fake->reset_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].options, std::nullopt);
  EXPECT_EQ(calls[1].options, std::optional<wire::InfoMap>(wire::InfoMap{}));
  EXPECT_EQ(calls[2].options,
            std::optional<wire::InfoMap>(wire::InfoMap{{"level", wire::InfoValue(std::int64_t{3})}}));
}

// The wire deadline is an unsigned 64-bit value, the backend's a signed one. A plain cast would
// turn 2^64-1 into -1, so anything above 2^63-1 is clamped to 2^63-1. A fresh Served for each row
// keeps the recorded call count at one.
TEST(ResetAdapter, SeedsLanesAndTimeoutAreHandedOverSaturated) {
  struct Row {
    const char* reason;
    std::uint64_t timeout_ms;
    std::int64_t backend_timeout_ms;
  };
  const Row rows[] = {
      {"no deadline stays none", 0, 0},
      {"an ordinary deadline passes unchanged", 250, 250},
      {"the largest signed value passes", 9223372036854775807ull, 9223372036854775807ll},
      {"beyond the signed range is clamped, never negative", 18446744073709551615ull,
       9223372036854775807ll},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    Served served(4);
    ResetRequest request;
    request.timeout_ms = row.timeout_ms;
    request.seeds = {7, -1};  // the wire's packed unsigned seeds in signed words
    request.episode_ids = {"dropped"};
    ASSERT_TRUE(run_to_end(reset_service(*served, request)).has_value());
    const auto calls = served.fake->reset_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout_ms, row.backend_timeout_ms);
    // Seeds are reinterpreted, not clamped: -1 and 2^64-1 are the same 64 bits, so a large
    // unsigned seed survives its trip through the signed wire field.
    EXPECT_EQ(calls[0].seeds, (std::vector<std::uint64_t>{7, std::numeric_limits<std::uint64_t>::max()}));
    EXPECT_TRUE(calls[0].env_indices.empty());
  }
}

// Wire lanes are unsigned 32-bit and the backend's are signed, so 4294967295 arrives as 2147483647
// rather than -1. The adapter neither drops the repeated 3 nor rejects a lane beyond the four
// served: handle_reset refuses such requests through check_partial_reset before it builds the
// adapter.
TEST(ResetSubsetAdapter, CallsResetSubsetWithSaturatedLanes) {
  Served served(4);
  // Without this the fake keeps the default reset_subset, which refuses any non-empty lane list.
  served.fake->support_reset_subset();
  ResetRequest request;
  request.env_indices = {3, 4294967295u, 3};
  request.seeds = {11};
  request.timeout_ms = 18446744073709551615ull;
  ASSERT_TRUE(run_to_end(reset_subset_service(*served, request)).has_value());
  // A fallback to the whole reset would show up here; it would also restart lanes that the request
  // never named.
  EXPECT_TRUE(served.fake->reset_calls().empty());
  const auto calls = served.fake->reset_subset_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env_indices, (std::vector<std::int32_t>{3, 2147483647, 3}));
  EXPECT_EQ(calls[0].seeds, std::vector<std::uint64_t>{11});
  EXPECT_EQ(calls[0].timeout_ms, 9223372036854775807ll);
}

// Each row scripts one backend result and compares the whole EnvError, so code, text and
// recoverability are all fixed. Only the invalid-space row is recoverable, because it blames the
// request's input; a wrong count, a runtime error or a rejected observation is the environment's
// own failure.
TEST(ResetAdapter, FailuresAreAnsweredAsEnvErrorsWithoutTiming) {
  struct Row {
    const char* reason;
    std::uint64_t lanes;
    ValidationPolicy policy;
    bool subset;
    std::optional<BackendResult<VectorReset>> backend;
    wire::EnvError want;
  };
  Served probe(4);
  // One observation short of the four served lanes. Its observations are good ones, so the count
  // is the only thing left to reject.
  const VectorReset three_of_four = VectorReset{std::nullopt, lanes_of(3, good_observation()), {}};
  const VectorReset none_of_one = VectorReset{};
  // The first element, 1.5, lies above the high bound. Under Warn the same value gives a
  // successful reply with a warning, which is why its row asks for Strict.
  const VectorReset soft_observation = VectorReset{std::nullopt, {f32(1.5, 0.5)}, {}};
  const Row rows[] = {
      {"three observations for four lanes", 4, ValidationPolicy::Warn, false, three_of_four,
       env_error(ErrorCode::Internal, "env returned 3 observations for 4 envs", false)},
      {"a single lane must give exactly one observation", 1, ValidationPolicy::Warn, false, none_of_one,
       env_error(ErrorCode::Internal, "env returned 0 observations for 1 envs", false)},
      {"a reset of chosen lanes returns every lane too", 4, ValidationPolicy::Warn, true, three_of_four,
       env_error(ErrorCode::Internal, "env returned 3 observations for 4 envs", false)},
      {"runtime error", 4, ValidationPolicy::Warn, false,
       std::unexpected(SpaceError::runtime("reset failed")),
       env_error(ErrorCode::Internal, "reset failed", false)},
      {"invalid space", 4, ValidationPolicy::Warn, false,
       std::unexpected(SpaceError::invalid_space("bad options")),
       env_error(ErrorCode::InvalidAction, "bad options", true)},
      {"strict rejects an observation", 1, ValidationPolicy::Strict, false, soft_observation,
       env_error(ErrorCode::Internal, "$: Box value at element 0 out of bounds: above high bound", false)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    Served served(row.lanes, row.policy);
    // The result has to be scripted on the entry point that the row calls below; scripted on the
    // other one, it would never be returned.
    if (row.subset) {
      served.fake->support_reset_subset();
      if (row.backend) served.fake->script_reset_subset(*row.backend);
    } else if (row.backend) {
      served.fake->script_reset(*row.backend);
    }
    // Stands for what an earlier request left behind. handle_reset takes response_timing whatever
    // the outcome, so an adapter that did not clear it first would report these old figures with
    // the failed reset.
    served->response_timing = stale_timing();
    ResetRequest request;
    if (row.subset) request.env_indices = {1};
    auto reply = run_to_end(row.subset ? reset_subset_service(*served, request)
                                       : reset_service(*served, request));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), row.want);
    EXPECT_EQ(served->response_timing, wire::JoinTiming{});
  }
}

// Support for reset_subset is deliberately not switched on, so the default implementation answers.
// Its refusal is Internal and not recoverable, unlike the recoverable InvalidAction for a
// malformed lane list, and it leaves no recorded call behind.
TEST(ResetSubsetAdapter, ABackendWithoutPerLaneResetRefusesNamingTheLanes) {
  Served served(4);
  ResetRequest request;
  request.env_indices = {1, 3};
  auto reply = run_to_end(reset_subset_service(*served, request));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), env_error(ErrorCode::Internal, partial_reset_unsupported_message({1, 3}), false));
  EXPECT_NE(reply.error().message.find("[1, 3]"), std::string::npos);
  EXPECT_EQ(served.fake->total_calls(), 0);
}

TEST(ResetAdapter, ObservationsAreEncodedAsOneBatchInLaneOrder) {
  Served served(3);
  // The lanes hold pairwise different values, so a swapped or repeated lane cannot go unnoticed in
  // the comparison.
  const std::vector<ValueTree> observations{f32(0.0, 0.1), f32(0.2, 0.3), f32(0.4, 1.0)};
  served.fake->script_reset(VectorReset{std::nullopt, observations, {"ignored"}});
  auto reply = run_to_end(reset_service(*served, ResetRequest{}));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_TRUE(reply->observation.has_value());
  // Three lanes of one Box share a single leaf; encoding lane by lane would not give this shape.
  EXPECT_EQ(reply->observation->leaves.size(), 1u);
  const auto decoded = decoded_observations(*reply->observation, 3);
  for (std::size_t lane = 0; lane < 3; ++lane) {
    EXPECT_EQ(st::value_difference(decoded[lane], observations[lane]), std::nullopt);
  }
}

// The rows cross backend infos (absent or present) with a warning (none or one). Both lanes carry
// the same observation, so a violating row breaks the bound twice, yet lane 0 records the key
// ("observation", "$") in served.warned and lane 1 then finds it known: the warning list keeps one
// entry.
TEST(ResetAdapter, InfosCarryTheBackendsEntriesAndOnlyNewWarnings) {
  const std::string detail = "$: Box value at element 0 out of bounds: above high bound";
  const wire::InfoMap only_warning{
      {"tavrel.conformance.warning", wire::InfoValue(wire::InfoList{warning_entry("observation", "$", detail)})}};
  const wire::InfoMap backend_infos{{"seed_used", wire::InfoValue(true)}};
  wire::InfoMap backend_plus_warning = backend_infos;
  backend_plus_warning.insert(*only_warning.begin());

  struct Row {
    const char* reason;
    std::optional<wire::InfoMap> backend_infos;
    ValueTree observation;
    std::optional<wire::InfoMap> want;
  };
  const Row rows[] = {
      {"no infos and no warning: no infos at all", std::nullopt, good_observation(), std::nullopt},
      {"no infos plus a warning: only the warning key", std::nullopt, f32(1.5, 0.5), only_warning},
      {"backend infos without a warning pass unchanged", backend_infos, good_observation(), backend_infos},
      {"backend infos gain the warning", backend_infos, f32(1.5, 0.5), backend_plus_warning},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // served.warned outlives a single reset, so the rows must not share a Served: the last row
    // would find its warning already recorded by the second and get the backend's infos alone.
    Served served(2);
    served.fake->script_reset(VectorReset{row.backend_infos, {row.observation, row.observation}, {}});
    auto reply = run_to_end(reset_service(*served, ResetRequest{}));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    std::optional<wire::InfoMap> got;
    // Converted only when present, so that a reply without infos stays distinct from one with an
    // empty map.
    if (reply->infos) got = wire::infos_from_wire(reply->infos->entries);
    EXPECT_EQ(got, row.want) << "the second lane's same violation adds nothing";
  }
}

// The reply is an error and carries no infos, so the client never sees lane 0's warning. The
// record is still not rolled back, and a later reset with the same violation would not count it as
// new.
TEST(ResetAdapter, WarningsRecordedBeforeARejectedLaneAreKept) {
  // Lane 0 is out of bounds (tolerated), lane 1 holds a Discrete value where
  // a Box belongs (rejected under every policy).
  Served served(2);
  served.fake->script_reset(VectorReset{std::nullopt, {f32(1.5, 0.5), ValueTree::discrete(1)}, {}});
  auto reply = run_to_end(reset_service(*served, ResetRequest{}));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, ErrorCode::Internal);
  EXPECT_FALSE(reply.error().is_recoverable);
  EXPECT_EQ(served->warned, (std::set<WarnedKey>{{"observation", "$"}}));
}

// The backend call takes 10 ms on the manual clock, of which the backend reports 2 ms as decode
// and 3 ms as encode. Folding moves those out of the user time: 10 - 2 - 3 = 5 ms. The adapter's
// own conversions add nothing, since the manual clock stands still during them.
TEST(ResetAdapterTiming, ASuccessfulResetCarriesTheFoldedTiming) {
  using std::chrono::milliseconds;
  base::ManualClock clock;
  Served served(2, clock, milliseconds(10));
  served.fake->script_reset(served.fake->default_reset(), {},
                            backend_phases(milliseconds(2), milliseconds(3), 0));
  served->response_timing = stale_timing();
  // The adapter must read the same manual clock as the fake; with the default system clock the
  // exact nanosecond comparison could not hold.
  auto reply = run_to_end(reset_service(*served, ResetRequest{}, clock));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  wire::JoinTiming want;
  want.decode_ns = 2'000'000;
  want.user_ns = 5'000'000;
  want.encode_ns = 3'000'000;
  want.lane_skew_ns = 0;  // present because the backend measured it
  EXPECT_EQ(served->response_timing, want);
  // The backend's phase timings are taken, not copied, so the next request cannot count them a
  // second time.
  EXPECT_EQ(served->backend->phase_timings(), wire::JoinTiming{});
}

}  // namespace reset_adapter_test
}  // namespace tavrel::env
