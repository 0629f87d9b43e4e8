// The session spec check, one row per check in check order, and the
// contract's spaces with their shared default.
#include "runtime/session_spec.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/episode_limits.h"

namespace tavrel::runtime {
namespace session_spec_test {

using wire::core_pb::EnvContract;
using wire::core_pb::EnvSpec;
using wire::spaces_pb::SpaceSpec;

// Pins down which error validate_session_spec reports for a session spec, which spaces a contract
// yields and which step cap an episode gets. The tests that need a spec start from the valid one
// built below, change part of it and compare the outcome: exact error texts for the check, object
// addresses for the spaces, optional numbers for the cap. The validation rows follow the order of
// the checks, and a row that breaks two rules at once shows which is reported first. The autoreset
// modes are plain integers, so rows can also set values outside the four named ones, such as 7 and
// -1.
constexpr std::int32_t kUnspecified = 0;
constexpr std::int32_t kNextStep = 1;
constexpr std::int32_t kSameStep = 2;
constexpr std::int32_t kDisabled = 3;

// One dimension of extent n. The filled shape and the non-zero dtype set it apart from the shared
// empty spec, which has no shape and dtype 0.
SpaceSpec shaped_space(std::int64_t n) {
  SpaceSpec space;
  space.shape = {n};
  space.dtype = 9;
  return space;
}

// A valid one-lane spec under DISABLED autoreset; each row changes it.
RuntimeSessionSpec valid_spec() {
  // Episode seeds and the step and seconds limits are not set here and must stay unset: the row
  // with 4 lanes under NEXT_STEP expects to pass, which a seed or limit in the base spec would
  // turn into an error.
  RuntimeSessionSpec spec;
  spec.session_id = "local-42";
  spec.env_id = "E";
  spec.env_component_id = "local-env";
  spec.model_component_id = "local-model";
  spec.num_envs = 1;
  EnvSpec env_spec;
  env_spec.id = "CartPole-v1";
  env_spec.observation_space = shaped_space(4);
  env_spec.action_space = shaped_space(2);
  spec.env_contract.spec = env_spec;
  // Rows with 2 or 4 lanes change only spec.num_envs and leave this at 1, so their expected
  // results rest on the session's own lane count.
  spec.env_contract.num_envs = 1;
  spec.env_contract.autoreset_mode = kDisabled;
  // The edition named in the expected text of the escaped-quote row; the two must change together.
  spec.workflow_edition = "2026.06-0.1.0-rc.8";
  spec.env_reset_timeout = {300, 0};
  spec.model_predict_timeout = {300, 0};
  spec.env_step_timeout = {300, 0};
  spec.route_shutdown_timeout = {5, 0};
  spec.telemetry_window_interval = {1, 0};
  return spec;
}

const std::string kSessionText = "runtime session_id must not be empty";
// The 3 and the 2 are the counts set by the row that expects this text, so changing that row means
// changing them here.
const std::string kSeedsMultipleText =
    "episode_seeds (3 seeds) must be a multiple of num_envs (2) for a vectorized env: driver-owned vector resets "
    "claim one seed per lane per batch, so a partial batch would silently drop the tail seeds";
const std::string kSeedsText =
    "episode_seeds requires an env with autoreset disabled: under NEXT_STEP autoreset the env seeds its own episode "
    "rolls, so explicit per-episode seeds cannot apply";
const std::string kLimitsText =
    "max_episode_steps / max_episode_seconds require an env with autoreset disabled: under NEXT_STEP autoreset the "
    "env owns lane resets, so the runtime cannot truncate an episode";
const std::string kVectorizedText =
    "vectorized runtime sessions (num_envs > 1) require NEXT_STEP autoreset; DISABLED autoreset needs per-lane "
    "reset, which is unavailable for stock gymnasium vector envs. Use NEXT_STEP autoreset, or run with num_envs == "
    "1.";

// The mode is printed as a signed decimal, so 7 gives "mode 7" and -1 gives "mode -1".
std::string unknown_mode_text(int mode) {
  return "unknown autoreset mode " + std::to_string(mode) +
         " on the wire; this build supports UNSPECIFIED, NEXT_STEP, SAME_STEP, DISABLED only";
}

// One row: `change` edits a fresh valid spec, `expected` is the whole error text, and `why` labels
// the row when it fails.
struct ValidationCase {
  const char* why;
  std::function<void(RuntimeSessionSpec&)> change;
  std::string expected;  // empty: valid
};

TEST(ValidateSessionSpec, ReportsTheFirstFailingCheckInOrder) {
  const std::vector<ValidationCase> cases = {
      {"the unchanged spec", [](RuntimeSessionSpec&) {}, ""},
      // 1-4: trimmed of any Unicode white space.
      {"session_id of blanks", [](auto& s) { s.session_id = "   "; }, kSessionText},
      {"session_id of a tab", [](auto& s) { s.session_id = "\t"; }, kSessionText},
      {"session_id of U+3000", [](auto& s) { s.session_id = "\u3000"; }, kSessionText},
      {"inner spaces pass", [](auto& s) { s.session_id = "local run 1"; }, ""},
      {"env_id before num_envs",
       [](auto& s) {
         // Both fields are invalid, and the env_id text is expected, so the lane count must be
         // checked later.
         s.env_id = "";
         s.num_envs = 0;
       },
       "runtime env_id must not be empty"},
      {"env_component_id", [](auto& s) { s.env_component_id = " "; }, "runtime env_component_id must not be empty"},
      {"model_component_id", [](auto& s) { s.model_component_id = ""; },
       "runtime model_component_id must not be empty"},
      // 5
      {"no lanes", [](auto& s) { s.num_envs = 0; }, "runtime num_envs must be greater than zero"},
      // 6-7
      {"no EnvSpec at all", [](auto& s) { s.env_contract.spec.reset(); },
       "runtime env_contract is missing observation_space"},
      {"no observation space", [](auto& s) { s.env_contract.spec->observation_space.reset(); },
       "runtime env_contract is missing observation_space"},
      {"no action space", [](auto& s) { s.env_contract.spec->action_space.reset(); },
       "runtime env_contract is missing action_space"},
      // 8-10
      {"max_episodes unset passes", [](auto& s) { s.max_episodes.reset(); }, ""},
      {"max_episodes 0", [](auto& s) { s.max_episodes = 0; },
       "runtime max_episodes must be greater than zero when set"},
      {"max_episode_steps -1", [](auto& s) { s.max_episode_steps = -1; },
       "runtime max_episode_steps must be greater than zero when set"},
      {"max_episode_steps 0", [](auto& s) { s.max_episode_steps = 0; },
       "runtime max_episode_steps must be greater than zero when set"},
      {"max_episode_seconds 0.0", [](auto& s) { s.max_episode_seconds = 0.0; },
       "runtime max_episode_seconds must be greater than zero when set"},
      {"max_episode_seconds NaN", [](auto& s) { s.max_episode_seconds = std::nan(""); },
       "runtime max_episode_seconds must be greater than zero when set"},
      // 11
      {"3 seeds for 2 lanes",
       [](auto& s) {
         // Two rules are broken: 3 seeds leave a remainder of 1 over 2 lanes, and seeds are not
         // allowed under NEXT_STEP. The expected text shows that the multiple is checked first.
         s.num_envs = 2;
         s.env_contract.autoreset_mode = kNextStep;
         s.episode_seeds = {1, 2, 3};
       },
       kSeedsMultipleText},
      {"2 seeds for 2 lanes under NEXT_STEP",
       [](auto& s) {
         // 2 seeds over 2 lanes leave no remainder, so the check goes on to the autoreset rule for
         // seeds.
         s.num_envs = 2;
         s.env_contract.autoreset_mode = kNextStep;
         s.episode_seeds = {1, 2};
       },
       kSeedsText},
      {"seeds and a limit on 1 lane under NEXT_STEP: the seeds text",
       [](auto& s) {
         // With one lane every seed count is a multiple, so only the autoreset rules can fail.
         // Both the seeds and the limit break them, and the seeds are reported.
         s.env_contract.autoreset_mode = kNextStep;
         s.episode_seeds = {1};
         s.max_episode_steps = 10;
       },
       kSeedsText},
      {"seeds on 1 lane under UNSPECIFIED",
       [](auto& s) {
         // UNSPECIFIED accepts seeds on one lane just as DISABLED does; 3 seeds are a multiple of
         // 1.
         s.env_contract.autoreset_mode = kUnspecified;
         s.episode_seeds = {1, 2, 3};
       },
       ""},
      {"seeds on 1 lane under DISABLED", [](auto& s) { s.episode_seeds = {7}; }, ""},
      {"a step limit under NEXT_STEP without seeds",
       [](auto& s) {
         // 10 passes the earlier greater-than-zero check, and with no seeds set the limit rule is
         // the one that fails.
         s.env_contract.autoreset_mode = kNextStep;
         s.max_episode_steps = 10;
       },
       kLimitsText},
      {"a seconds limit under NEXT_STEP without seeds",
       [](auto& s) {
         // The seconds limit alone is enough to trigger the text shared with the step limit.
         s.env_contract.autoreset_mode = kNextStep;
         s.max_episode_seconds = 1.5;
       },
       kLimitsText},
      {"a step limit under DISABLED with 1 lane", [](auto& s) { s.max_episode_steps = 10; }, ""},
      // 12
      {"edition with surrounding white space", [](auto& s) { s.workflow_edition = " 2026.06-0.1.0-rc.8 "; }, ""},
      {"edition quoted with escapes", [](auto& s) { s.workflow_edition = "x\"y"; },
       "runtime cannot drive workflow edition \"x\\\"y\"; this build implements [\"2026.06-0.1.0-rc.8\"]"},
      // 13
      {"autoreset 7", [](auto& s) { s.env_contract.autoreset_mode = 7; }, unknown_mode_text(7)},
      {"autoreset -1", [](auto& s) { s.env_contract.autoreset_mode = -1; }, unknown_mode_text(-1)},
      {"4 lanes under UNSPECIFIED",
       [](auto& s) {
         // UNSPECIFIED gets the text that speaks of DISABLED: with more than one lane both modes
         // are refused alike.
         s.num_envs = 4;
         s.env_contract.autoreset_mode = kUnspecified;
       },
       kVectorizedText},
      {"4 lanes under DISABLED", [](auto& s) { s.num_envs = 4; }, kVectorizedText},
      {"4 lanes under NEXT_STEP",
       [](auto& s) {
         // The same 4 lanes that fail under UNSPECIFIED and DISABLED pass here, so the refusal
         // depends on the mode and not on the count alone.
         s.num_envs = 4;
         s.env_contract.autoreset_mode = kNextStep;
       },
       ""},
      {"SAME_STEP", [](auto& s) { s.env_contract.autoreset_mode = kSameStep; },
       "SAME_STEP autoreset is reserved but not yet supported by the runtime; construct the env with NEXT_STEP or "
       "DISABLED autoreset"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no change carries over into the next one.
    RuntimeSessionSpec spec = valid_spec();
    c.change(spec);
    const auto result = validate_session_spec(spec);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.why << ": " << (result ? "" : result.error());
    } else {
      // This has to stop the test, since the next line reads error(), which is only meaningful
      // when the result holds no value. Rows after a failure here are not run.
      ASSERT_FALSE(result.has_value()) << c.why;
      EXPECT_EQ(result.error(), c.expected) << c.why;
    }
  }
}

TEST(SpacesOrDefault, GiveTheContractsSpacesElseTheOneEmptySpec) {
  RuntimeSessionSpec spec = valid_spec();
  // Addresses are compared, not contents: the functions must return references into the spec
  // itself and not to copies.
  EXPECT_EQ(&action_space_or_default(spec), &*spec.env_contract.spec->action_space);
  EXPECT_EQ(&observation_space_or_default(spec), &*spec.env_contract.spec->observation_space);

  // Each space falls back on its own, so losing the action space leaves the observation space
  // pointing into the contract.
  spec.env_contract.spec->action_space.reset();
  EXPECT_EQ(&action_space_or_default(spec), &empty_space_spec());
  EXPECT_EQ(&observation_space_or_default(spec), &*spec.env_contract.spec->observation_space);

  // With the whole EnvSpec gone there is nothing to look into, and both functions must give the
  // same shared object.
  spec.env_contract.spec.reset();
  EXPECT_EQ(&action_space_or_default(spec), &empty_space_spec());
  EXPECT_EQ(&observation_space_or_default(spec), &empty_space_spec());

  const SpaceSpec& empty = empty_space_spec();
  EXPECT_TRUE(empty.shape.empty());
  EXPECT_EQ(empty.dtype, 0);
  EXPECT_EQ(empty.spec.index(), 0u) << "no kind";
}

TEST(SpacesOrDefault, EmptySpecIsOneObjectUnderConcurrentFirstUse) {
  // Sized before any thread starts, so each thread writes its own slot and the vector never
  // reallocates; no lock is needed.
  std::vector<const SpaceSpec*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes i while the threads run.
    threads.emplace_back([&seen, i] { seen[i] = &empty_space_spec(); });
  }
  // Joining makes every write to `seen` visible before the comparison reads it.
  for (auto& t : threads) t.join();
  for (const SpaceSpec* p : seen) EXPECT_EQ(p, seen.front());
}

// A set cap is returned whatever the mode. Without one, NEXT_STEP and SAME_STEP give no cap, while
// the other modes tried, including the unknown 7, give 100'000.
TEST(EpisodeStepCap, IsTheSetCapElseTheDefaultUnlessTheEnvResetsItself) {
  struct Case {
    std::int32_t mode;
    std::optional<std::int64_t> max_steps;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {kDisabled, std::nullopt, 100'000},
      {kUnspecified, std::nullopt, 100'000},
      {kNextStep, std::nullopt, std::nullopt},
      {kSameStep, std::nullopt, std::nullopt},
      {kDisabled, 25, 25},
      {kNextStep, 25, 25},
      {7, std::nullopt, 100'000},
  };
  for (const auto& c : cases) {
    RuntimeSessionSpec spec = valid_spec();
    // The spec goes straight to episode_step_cap without validation, so combinations that
    // validate_session_spec refuses, such as NEXT_STEP with 25 steps, can be tried too.
    spec.env_contract.autoreset_mode = c.mode;
    spec.max_episode_steps = c.max_steps;
    EXPECT_EQ(episode_step_cap(spec), c.expected) << "mode " << c.mode;
  }
}

}  // namespace session_spec_test
}  // namespace tavrel::runtime
