// The hook rule: NoopHooks changes nothing; a failing notification is one
// WARN per call and the caller goes on; a failing or throwing transform is
// the WARN and then HookFailed.
#include "runtime/hook_caller.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/test_runtime_fixture.h"
#include "runtime/noop_hooks.h"
#include "runtime/runtime_log_targets.h"

namespace tavrel::runtime {
namespace hook_caller_test {

using wire::spaces_pb::SpaceValue;

// Drives a HookCaller over two kinds of hooks, NoopHooks and a double whose way of failing is
// chosen at construction, and checks both what a call returns and which driver warnings it leaves.
// Each awaitable is finished through the fixture's run before the next one starts, so captured
// warnings stand in call order and can be checked by index. A LogCapture has to exist before the
// calls it is meant to observe. The final test uses no hooks and checks only the message text.
SpaceValue leaf_value(std::string bytes) {
  SpaceValue value;
  value.leaves.push_back(base::SharedBytes::from_string(std::move(bytes)));
  return value;
}

// How a test double's watched slots end.
enum class Failure { None, Error, Throw, ThrowForeign };

// Fails every slot it is told to, counting the calls; the rest is NoopHooks.
class FailingHooks final : public NoopHooks {
 public:
  explicit FailingHooks(Failure how) : how_(how) {}

  // Raised before the slot decides how to end, so failed and throwing calls count too. The test
  // reads it through its own share of the hooks.
  int calls = 0;

  HookResult<void> observation_emitted(ObservationEvent) override {
    ++calls;
    // A throw from fail_void happens inside the coroutine body, so it goes to the coroutine's
    // promise first, as it would for a real hook written as a coroutine.
    co_return fail_void();
  }
  HookResult<void> on_telemetry(TelemetryEvent) override {
    ++calls;
    co_return fail_void();
  }
  HookResult<TransformedValue> transform_action(ActionEvent event) override {
    ++calls;
    // Hands back the record's own action, so an absent action stays absent.
    if (how_ == Failure::None) co_return std::move(event.action);
    co_return std::unexpected(fail());
  }
  HookResult<TransformedValue> transform_observation(ObservationEvent) override {
    ++calls;
    // An empty value on purpose: NoopHooks would return the record's observation here, and the
    // difference is what the test of an absent result relies on.
    if (how_ == Failure::None) co_return TransformedValue{};
    co_return std::unexpected(fail());
  }

 private:
  std::expected<void, HookError> fail_void() {
    // None has to be settled before fail() is called, because fail() has no branch for it and
    // would return the error "x".
    if (how_ == Failure::None) return {};
    return std::unexpected(fail());
  }
  // Error and Throw carry the same text, so one set of expected messages serves both. ThrowForeign
  // throws an int, which has no what(), so the caller has to supply the text itself.
  HookError fail() {
    if (how_ == Failure::Throw) throw std::runtime_error("x");
    if (how_ == Failure::ThrowForeign) throw 7;
    return HookError{"x"};
  }
  Failure how_;
};

class HookCallerTest : public base::RuntimeFixture {
 protected:
  // Filters by level and target so that other events in the capture cannot disturb the counts.
  std::vector<base::log::CapturedEvent> warnings(const base::log::LogCapture& capture) {
    return capture.find_if([](const base::log::CapturedEvent& e) {
      return e.level == base::log::Level::Warn && e.target == kDriverLogTarget;
    });
  }
};

TEST_F(HookCallerTest, NoopTransformsReturnTheFieldTheyWereGiven) {
  base::log::LogCapture capture;
  HookCaller caller(std::make_shared<NoopHooks>());
  ObservationEvent observation;
  observation.observation = leaf_value("obs");
  observation.raw_observation = leaf_value("raw");
  ActionEvent action;
  action.action = leaf_value("act");
  ActionEvent no_action;

  auto seen_observation = run(caller.transform_observation(observation));
  auto seen_action = run(caller.transform_action(action));
  auto seen_none = run(caller.transform_action(no_action));
  // Has to stop the test on failure: the lines below dereference the results, which is undefined
  // for an expected that holds an error.
  ASSERT_TRUE(seen_observation && seen_action && seen_none);
  EXPECT_EQ(*seen_observation, leaf_value("obs")) << "the observation, not the raw copy";
  EXPECT_EQ(*seen_action, leaf_value("act"));
  EXPECT_EQ(*seen_none, std::nullopt) << "an absent action stays absent";

  // Default records are enough, since a notification returns nothing and the lack of a warning is
  // all there is to see.
  run(caller.session_started(SessionStartedEvent{}));
  run(caller.observation_emitted(ObservationEvent{}));
  run(caller.on_telemetry(TelemetryEvent{}));
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(HookCallerTest, FailingNotificationWarnsOncePerCallAndGoesOn) {
  for (Failure how : {Failure::Error, Failure::Throw}) {
    // A new capture and new hooks for each round keep the counts at 4 instead of adding up over
    // the modes.
    base::log::LogCapture capture;
    auto hooks = std::make_shared<FailingHooks>(how);
    HookCaller caller(hooks);
    run(caller.observation_emitted(ObservationEvent{}));
    run(caller.observation_emitted(ObservationEvent{}));
    // The window report and the whole-run report both reach the double's on_telemetry slot, so
    // calls ends at 2 + 1 + 1 = 4. Only the caller knows which report it was, which is why the two
    // warnings differ in name.
    run(caller.on_window_telemetry(TelemetryEvent{}));
    run(caller.on_telemetry(TelemetryEvent{}));
    EXPECT_EQ(hooks->calls, 4);
    const auto warned = warnings(capture);
    ASSERT_EQ(warned.size(), 4u);
    EXPECT_EQ(warned[0].message, "runtime hook observation_emitted failed: x");
    EXPECT_EQ(warned[1].message, "runtime hook observation_emitted failed: x");
    EXPECT_EQ(warned[2].message, "runtime hook on_telemetry (window) failed: x");
    EXPECT_EQ(warned[3].message, "runtime hook on_telemetry failed: x");
  }
}

TEST_F(HookCallerTest, FailingTransformWarnsAndEndsTheRouteWithHookFailed) {
  struct Case {
    Failure how;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Failure::Error, "x"},
      {Failure::Throw, "x"},
      {Failure::ThrowForeign, std::string(kForeignHookExceptionText)},
  };
  for (const auto& c : cases) {
    base::log::LogCapture capture;
    HookCaller caller(std::make_shared<FailingHooks>(c.how));
    ActionEvent action;
    action.action = leaf_value("act");
    auto transformed = run(caller.transform_action(action));
    ASSERT_FALSE(transformed.has_value()) << c.text;
    // The error keeps the bare hook text. The name of the failing call appears only in the
    // warning: "runtime hook failed: x" here, "runtime hook transform_action failed: x" in the
    // log.
    EXPECT_EQ(transformed.error(), RuntimeError{RuntimeError::HookFailed{HookError{c.text}}});
    EXPECT_EQ(transformed.error().message(), "runtime hook failed: " + c.text);
    // An empty record will do, because the double fails without reading it. Using the same caller
    // again also shows that one failed transform does not stop the next from being called and
    // reported.
    auto observed = run(caller.transform_observation(ObservationEvent{}));
    ASSERT_FALSE(observed.has_value());
    const auto warned = warnings(capture);
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].message, "runtime hook transform_action failed: " + c.text);
    EXPECT_EQ(warned[1].message, "runtime hook transform_observation failed: " + c.text);
  }
}

TEST_F(HookCallerTest, TransformsResultReplacesTheFieldEvenWhenAbsent) {
  // FailingHooks(None) answers transform_observation with no value: the
  // caller must hand that absence on, not fall back to the record's field.
  HookCaller caller(std::make_shared<FailingHooks>(Failure::None));
  ObservationEvent observation;
  observation.observation = leaf_value("obs");
  auto transformed = run(caller.transform_observation(observation));
  ASSERT_TRUE(transformed.has_value());
  EXPECT_EQ(*transformed, std::nullopt);
}

TEST(HookFailureMessage, NamesEveryReportedCall) {
  // The names are written out rather than taken from hook_call_name, so a changed name fails here.
  const std::vector<std::pair<HookCall, std::string>> cases = {
      {HookCall::SessionStarted, "session_started"},
      {HookCall::Log, "log"},
      {HookCall::EpisodeStarted, "episode_started"},
      {HookCall::ObservationEmitted, "observation_emitted"},
      {HookCall::TransformObservation, "transform_observation"},
      {HookCall::TransformAction, "transform_action"},
      {HookCall::ActionReceived, "action_received"},
      {HookCall::StepCompleted, "step_completed"},
      {HookCall::EpisodeCompleted, "episode_completed"},
      {HookCall::SessionEnded, "session_ended"},
      {HookCall::Telemetry, "on_telemetry"},
      {HookCall::WindowTelemetry, "on_telemetry (window)"},
      {HookCall::SessionFailed, "session_failed"},
  };
  for (const auto& [call, name] : cases) {
    EXPECT_EQ(hook_failure_message(call, "boom"), "runtime hook " + name + " failed: boom");
  }
}

}  // namespace hook_caller_test
}  // namespace tavrel::runtime
