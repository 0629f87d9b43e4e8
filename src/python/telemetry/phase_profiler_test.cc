/*
 * Checks the profiler through its log events, captured by LogCapture, and through direct calls on
 * its helpers. ScopedEnv controls the two switch variables, and enabled_profiler builds on it to
 * give most tests a recording profiler. A typical test records samples or runs timers, opens a
 * capture, reports, and compares the event fields as text. The disabled case runs on a second
 * thread against a mutex that is already held.
 */
#include "python/telemetry/phase_profiler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "python/telemetry/env_flag.h"

namespace tavrel::python {
namespace phase_profiler_test {

using namespace std::chrono_literals;
using base::log::LogCapture;

// Sets (or unsets) an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  // Copies the old value before changing it, because setenv may invalidate the pointer getenv
  // returned. The name is kept as a plain pointer, so it must outlive the scope; the tests pass
  // literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable was unset before, which is restored by unsetting it
    // rather than by storing an empty text.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One row of the switch table: the text of both variables and whether a profiler created under
// them should be enabled.
struct SwitchCase {
  const char* phases;   // TAVREL_PROFILE_PHASES, null for unset
  const char* profile;  // TAVREL_PROFILE, null for unset
  bool enabled;
};

class ProfilerSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(ProfilerSwitch, FollowsTheTwoVariables) {
  const SwitchCase& c = GetParam();
  ScopedEnv phases("TAVREL_PROFILE_PHASES", c.phases);
  ScopedEnv profile("TAVREL_PROFILE", c.profile);
  // Both variables are set or unset explicitly in each row, so values from the surrounding
  // environment cannot change the outcome.
  EXPECT_EQ(profiler_new("env_server")->enabled(), c.enabled)
      << "PHASES=" << (c.phases ? c.phases : "(unset)") << " PROFILE=" << (c.profile ? c.profile : "(unset)");
}

// The first rows cover the accepted spellings, followed by near misses in case, trailing space and
// number. The last three show the second variable deciding when the first is unset or "no".
INSTANTIATE_TEST_SUITE_P(
    Table, ProfilerSwitch,
    ::testing::Values(SwitchCase{"1", nullptr, true}, SwitchCase{"on", nullptr, true}, SwitchCase{"ON", nullptr, true},
                      SwitchCase{"yes", nullptr, true}, SwitchCase{"YES", nullptr, true},
                      SwitchCase{"true", nullptr, true}, SwitchCase{"TRUE", nullptr, true},
                      SwitchCase{"True", nullptr, false}, SwitchCase{"on ", nullptr, false},
                      SwitchCase{"2", nullptr, false}, SwitchCase{"0", nullptr, false},
                      SwitchCase{"", nullptr, false}, SwitchCase{nullptr, nullptr, false},
                      SwitchCase{nullptr, "yes", true}, SwitchCase{"no", "TRUE", true},
                      SwitchCase{"no", "On", false}));

TEST(EnvFlag, IsReadAtEveryCall) {
  ScopedEnv off("TAVREL_TEST_FLAG", nullptr);
  EXPECT_FALSE(env_flag("TAVREL_TEST_FLAG"));
  // Nested on the same variable: this scope ends first and puts back the unset state, then `off`
  // restores what was there before the test.
  ScopedEnv on("TAVREL_TEST_FLAG", "yes");
  EXPECT_TRUE(env_flag("TAVREL_TEST_FLAG"));
}

// The variable is restored as soon as this returns, but the profiler stays enabled because it read
// the switch when it was created.
std::shared_ptr<PhaseProfiler> enabled_profiler(const char* component = "env_server") {
  ScopedEnv phases("TAVREL_PROFILE_PHASES", "1");
  return profiler_new(component);
}

std::vector<base::log::CapturedEvent> summaries(const LogCapture& capture) {
  return capture.with_message("profiling summary");
}

TEST(ProfilerReport, GivesTheNineFieldsInOrder) {
  auto profiler = enabled_profiler();
  profiler_record(*profiler, "server.step.python_call", 1ms, 10);
  profiler_record(*profiler, "server.step.python_call", 2ms, 20);
  profiler_record(*profiler, "server.step.python_call", 6ms, 0);
  LogCapture capture;
  profiler_report(*profiler);
  const auto events = summaries(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Info);
  EXPECT_EQ(events[0].target, "_tavrel::telemetry");
  // Traced from the three samples: 1 + 2 + 6 = 9 ms, divided by 3 gives 3.0; the bytes are 10 + 20
  // + 0 = 30, averaging 10.0. Averages are logged as floating point, counts and byte totals as
  // integers.
  const base::log::CapturedFields expected{
      {"process_role", "env_server"}, {"phase", "server.step.python_call"}, {"count", "3"},
      {"total_ms", "9.0"},            {"avg_ms", "3.0"},                    {"min_ms", "1.0"},
      {"max_ms", "6.0"},              {"total_bytes", "30"},                {"avg_bytes", "10.0"}};
  EXPECT_EQ(events[0].fields, expected);
}

TEST(ProfilerReport, PhasesComeInByteOrderOnce) {
  auto profiler = enabled_profiler("env_client");
  // Recorded in reverse of the expected order, so the result shows sorting by name and not
  // insertion order.
  profiler_record(*profiler, "server.step", 1ms, 0);
  profiler_record(*profiler, "client.connect", 1ms, 0);
  LogCapture capture;
  profiler_report(*profiler);
  // The second report must add nothing, which leaves two events for two phases.
  profiler_report(*profiler);
  const auto events = summaries(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("phase"), "client.connect");
  EXPECT_EQ(events[1].field("phase"), "server.step");
  EXPECT_EQ(events[0].field("process_role"), "env_client");
}

TEST(ProfilerReport, AnEmptyProfilerEmitsNothing) {
  auto profiler = enabled_profiler();
  LogCapture capture;
  profiler_report(*profiler);
  EXPECT_TRUE(capture.events().empty());
}

TEST(ProfilerReport, ReleasingTheLastReferenceDoesNotReport) {
  LogCapture capture;
  {
    auto profiler = enabled_profiler();
    // Destroyed before `profiler`, since locals go in reverse order, so its sample is still
    // recorded. Even with samples present, dropping the last reference emits no summary.
    PhaseTimer open_timer = PhaseTimer::start(profiler, "client.step.total");
    profiler_record(*profiler, "client.step.rpc", 1ms, 0);
  }
  EXPECT_TRUE(summaries(capture).empty());
}

TEST(PhaseTimer, UnstartedRecordsNothingAndAReleasedOneRecordsZeroBytes) {
  auto profiler = enabled_profiler();
  {
    // Covers both ends of an unstarted timer: this one is released by its scope, the next is
    // finished with a byte count. Neither phase may appear in the summary.
    PhaseTimer idle = PhaseTimer::unstarted(profiler, "client.step.total");
    EXPECT_EQ(phase_timer_finish(PhaseTimer::unstarted(profiler, "client.step.rpc"), 5), 0ns);
  }
  {
    // Never finished explicitly, so its destructor records the sample with the byte count still at
    // its initial zero.
    PhaseTimer released = PhaseTimer::start(profiler, "client.render.rpc");
    std::this_thread::sleep_for(2ms);
  }
  const auto elapsed = phase_timer_finish(PhaseTimer::start(profiler, "client.step.rpc"), 7);
  EXPECT_GT(elapsed, 0ns);
  LogCapture capture;
  profiler_report(*profiler);
  const auto events = summaries(capture);
  // Only the released timer and the finished one show up, in name order: "client.render.rpc" sorts
  // before "client.step.rpc".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("phase"), "client.render.rpc");
  EXPECT_EQ(events[0].field("count"), "1");
  EXPECT_EQ(events[0].field("total_bytes"), "0");
  // Only a lower bound is checked, because sleep_for may take longer than asked but not less.
  EXPECT_GE(std::stod(*events[0].field("total_ms")), 2.0);
  EXPECT_EQ(events[1].field("phase"), "client.step.rpc");
  EXPECT_EQ(events[1].field("total_bytes"), "7");
}

TEST(PhaseTimer, FinishMeasuresEvenWhenProfilingIsOff) {
  ScopedEnv phases("TAVREL_PROFILE_PHASES", nullptr);
  ScopedEnv profile("TAVREL_PROFILE", nullptr);
  auto profiler = profiler_new("env_server");
  PhaseTimer timer = PhaseTimer::start(profiler, "server.step.total");
  std::this_thread::sleep_for(1ms);
  // The timer cannot be copied, so it is moved in; the emptied local then goes out of scope
  // without recording.
  EXPECT_GE(phase_timer_finish(std::move(timer), 3), 1ms);
}

TEST(Profiler, DisabledTakesNoLockAndLogsNothing) {
  ScopedEnv phases("TAVREL_PROFILE_PHASES", nullptr);
  ScopedEnv profile("TAVREL_PROFILE", nullptr);
  auto profiler = profiler_new("env_server");
  ASSERT_FALSE(profiler->enabled());
  LogCapture capture;
  // Held by the test thread throughout, so a call in the task that tries to lock this mutex would
  // block.
  std::unique_lock held(profiler->phases_mutex_for_testing());
  // Run where a lock taken would block, so the test fails instead of hanging.
  auto done = std::async(std::launch::async, [&] {
    log_profiling_enabled("env_server");
    profiler_record(*profiler, "server.step", 1ms, 1);
    phase_timer_finish(PhaseTimer::start(profiler, "server.reset"), 0);
    profiler_report(*profiler);
  });
  const bool finished = done.wait_for(5s) == std::future_status::ready;
  // Must come before the wait: a task stuck on the mutex could otherwise never end, and the test
  // would hang instead of failing.
  held.unlock();
  done.wait();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(capture.events().empty());
}

TEST(Profiler, AnnouncesEachInstanceWhileOn) {
  LogCapture capture;
  {
    ScopedEnv phases("TAVREL_PROFILE_PHASES", nullptr);
    ScopedEnv profile("TAVREL_PROFILE", "TRUE");
    // No profiler is involved here. The announcement reads the variables itself and has no
    // once-only guard, so two calls give two events.
    log_profiling_enabled("model_worker");
    log_profiling_enabled("model_worker");
  }
  const auto events = capture.with_message("Tavrel profiling enabled");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "_tavrel::telemetry");
  EXPECT_EQ(events[0].fields, (base::log::CapturedFields{{"process_role", "model_worker"}}));
}

TEST(PhaseDuration, SumsCarryAndSaturate) {
  const PhaseDuration a{1, 600'000'000};
  // 1.6 s doubled is 3.2 s: the nanoseconds reach 1.2e9, so one second is carried and 2e8 stays.
  EXPECT_EQ(a.saturating_add(a), (PhaseDuration{3, 200'000'000}));
  const PhaseDuration longest{UINT64_MAX, 999'999'999};
  EXPECT_EQ(longest.saturating_add(PhaseDuration{0, 1}), longest);
  // The seconds alone do not overflow here; the carry from 0.5 s + 0.6 s does, and the result is
  // the longest duration instead of a wrapped one.
  EXPECT_EQ((PhaseDuration{UINT64_MAX, 500'000'000}).saturating_add(PhaseDuration{0, 600'000'000}), longest);
  EXPECT_EQ(PhaseDuration::from(1500ms), (PhaseDuration{1, 500'000'000}));
}

}  // namespace phase_profiler_test
}  // namespace tavrel::python
