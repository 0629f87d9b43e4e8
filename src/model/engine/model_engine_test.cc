/*
 * Drives the model engine through its routes handle, its episode and close operations and its
 * counters, against a scripted worker and a scripted configure hook. The fixture resolves routes,
 * plants episode state in them and runs the engine's coroutines to their end, so a test body reads
 * as plain sequential calls. The outcome is read back from the engine's totals and errors and from
 * the worker's call counts. Scripted answers and failures have to be in place before the call that
 * meets them, and state can be planted only in a route already resolved.
 */
#include "model/engine/model_engine.h"

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_runtime_fixture.h"
#include "model/testing/engine_test_routes.h"
#include "model/testing/scripted_configure_hook.h"
#include "model/testing/scripted_model_worker.h"

namespace tavrel::model {
namespace model_engine {

using testing::ScriptedConfigureHook;
using testing::ScriptedModelWorker;
using testing::WorkerOp;

using Totals = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// Members are initialized in declaration order, so engine_ has to stay after the worker and the
// hook it is built from. The fixture keeps its own handles to both, which lets a test script them
// and count calls after the engine exists.
class ModelEngineTest : public base::RuntimeFixture {
 protected:
  std::shared_ptr<ScriptedModelWorker> worker_ = std::make_shared<ScriptedModelWorker>();
  std::shared_ptr<ScriptedConfigureHook> hook_ = std::make_shared<ScriptedConfigureHook>();
  std::shared_ptr<ModelEngine> engine_ = engine_new(*rt_, worker_, hook_);

  // Resolves `env_id` with a served route (one lane: no probe).
  void add_route(const std::string& env_id) {
    // Scripted before the resolve below, which asks the hook how to serve the id.
    hook_->script(std::optional<ServedRoute>(testing::box_route()));
    auto routes = engine_->adapter_routes();
    ASSERT_NE(routes, nullptr);
    wire::EnvContract contract;
    contract.num_envs = 1;
    // The lambda is called at once and its temporary closure lives until run has returned. The
    // coroutine reaches env_id, contract and routes through that closure, and resolve_adapter
    // borrows the first two until it completes.
    auto resolved = run([&]() -> asio::awaitable<std::expected<void, wire::ServiceError>> {
      auto pending = routes->resolve_adapter(env_id, contract, 1);
      co_return co_await std::move(pending);
    }());
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  }

  // Gives the route of `env_id` adapter state for each of `episode_ids`.
  void hold_episodes(const std::string& env_id, const std::vector<std::string>& episode_ids) {
    auto entry = engine_->lookup_route(env_id);
    ASSERT_NE(entry, nullptr);
    // Held over the whole loop, because the episode states are reached through the lock.
    auto locked = entry->lock();
    for (const auto& id : episode_ids) testing::hold_episode_state(locked.episode_states(), id);
  }

  // Reads the counter in the route's stats without locking the route. The id must have been
  // resolved, as the looked-up entry is dereferenced directly.
  std::uint64_t held_episodes(const std::string& env_id) {
    return engine_->lookup_route(env_id)->stats()->held_episodes.load();
  }

  std::expected<void, wire::ServiceError> end_episodes(std::string env_id, std::vector<std::string> ids) {
    return run([&]() -> asio::awaitable<std::expected<void, wire::ServiceError>> {
      // Moves from this function's own parameters, which outlive the coroutine because run returns
      // only with its result.
      auto pending = engine_->on_episode_end(std::move(env_id), std::move(ids));
      co_return co_await std::move(pending);
    }());
  }

  std::expected<void, wire::ServiceError> close_engine() {
    return run([&]() -> asio::awaitable<std::expected<void, wire::ServiceError>> {
      auto pending = engine_->close();
      co_return co_await std::move(pending);
    }());
  }
};

TEST_F(ModelEngineTest, AFreshEngineHoldsNothingAndServesEveryIdSpecLess) {
  auto bare = engine_new(*rt_, worker_);
  EXPECT_EQ(bare->adapter_routes(), nullptr) << "no configure hook, no routes";
  EXPECT_EQ(bare->spec_less_horizon("any"), 1u);
  EXPECT_EQ(bare->lookup_route("any"), nullptr);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The pair is held episodes, then held bytes.
  EXPECT_EQ(bare->held_totals(), (Totals{{0, 0}}));
  EXPECT_EQ(bare->take_counter(), 0u);
  EXPECT_EQ(bare->take_counter(), 0u) << "a second take right after the first";
  // Both temporaries live until the comparison is done, so different addresses do mean different
  // objects.
  EXPECT_NE(engine_->adapter_routes(), engine_->adapter_routes()) << "a new handle on every call";
}

// An empty list stands for all of the route's state, so both episodes go; notifications follow the
// listed ids, and none is listed.
TEST_F(ModelEngineTest, EpisodeEndWithNoIdsEmptiesTheRouteWithoutTellingTheModel) {
  add_route("env");
  hold_episodes("env", {"a", "b"});
  ASSERT_EQ(held_episodes("env"), 2u);
  ASSERT_TRUE(end_episodes("env", {}).has_value());
  EXPECT_EQ(held_episodes("env"), 0u);
  EXPECT_EQ(engine_->held_totals(), (Totals{{0, 0}}));
  EXPECT_EQ(worker_->count(WorkerOp::OnEpisodeEnd), 0u);
}

// No route is resolved here, so there is no state to drop, and the three ids alone account for the
// three calls.
TEST_F(ModelEngineTest, EpisodeEndTellsTheModelOncePerIdWithOrWithoutARoute) {
  ASSERT_TRUE(end_episodes("spec-less", {"a", "b", "c"}).has_value());
  EXPECT_EQ(worker_->count(WorkerOp::OnEpisodeEnd), 3u);
}

// The call for "a" succeeds and the one for "b" fails, so "c" and "never-held" are not notified.
// The state of "c" is dropped all the same: 4 held minus 3 listed leaves 1. Listing an id that has
// no state does not disturb the count.
TEST_F(ModelEngineTest, AFailedNotificationStopsTheCallsButEveryListedStateIsGone) {
  add_route("env");
  hold_episodes("env", {"a", "b", "c", "kept"});
  worker_->fail_on_call(WorkerOp::OnEpisodeEnd, 2, wire::ServiceError::internal("ValueError: second"));
  auto ended = end_episodes("env", {"a", "b", "c", "never-held"});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), wire::ServiceError::internal("ValueError: second"));
  EXPECT_EQ(worker_->count(WorkerOp::OnEpisodeEnd), 2u) << "no call after the failing one";
  EXPECT_EQ(held_episodes("env"), 1u) << "only the unlisted episode keeps its state";
}

TEST_F(ModelEngineTest, CloseEmptiesEveryRouteKeepsTheRoutesAndTellsTheModelOnce) {
  add_route("one");
  add_route("two");
  hold_episodes("one", {"a"});
  hold_episodes("two", {"b", "c"});
  // Checked before the close, so that the zeros afterwards prove a drop: 1 episode in one route
  // plus 2 in the other.
  ASSERT_EQ(engine_->held_totals()->first, 3u);
  ASSERT_GT(engine_->held_totals()->second, 0u) << "the frame windows count as held bytes";
  ASSERT_TRUE(close_engine().has_value());
  EXPECT_EQ(engine_->held_totals(), (Totals{{0, 0}}));
  EXPECT_NE(engine_->lookup_route("one"), nullptr);
  EXPECT_NE(engine_->lookup_route("two"), nullptr);
  EXPECT_EQ(worker_->count(WorkerOp::OnClose), 1u);
}

// Scripts are keyed by the call number of an operation, so the order of the closes matters: the
// first returns an error, the second throws, the third has no script and succeeds. A returned
// error passes through unchanged, while an exception becomes an Internal error with the
// operation's name and the exception's text.
TEST_F(ModelEngineTest, ModelCallFailuresAndThrowsComeBackAsValues) {
  worker_->fail_on_call(WorkerOp::OnClose, 1, wire::ServiceError::internal("RuntimeError: closing"));
  worker_->throw_on_call(WorkerOp::OnClose, 2, "boom");
  worker_->throw_on_call(WorkerOp::OnEpisodeEnd, 1, "bang");
  EXPECT_EQ(close_engine(), std::unexpected(wire::ServiceError::internal("RuntimeError: closing")));
  EXPECT_EQ(close_engine(), std::unexpected(wire::ServiceError::internal("on_close task panicked: boom")));
  EXPECT_EQ(end_episodes("env", {"a"}),
            std::unexpected(wire::ServiceError::internal("on_episode_end task panicked: bang")));
  EXPECT_TRUE(close_engine().has_value()) << "the worker stays usable";
}

TEST_F(ModelEngineTest, ReleaseForgetsTheRouteAndSucceedsForAnIdNeverResolved) {
  add_route("env");
  // Not the handle add_route resolved with, so the release has to act on routes the engine's
  // handles share.
  auto routes = engine_->adapter_routes();
  auto release = [&](std::string id) {
    return run([&]() -> asio::awaitable<std::expected<void, wire::ServiceError>> {
      auto pending = routes->release_adapter(std::move(id));
      co_return co_await std::move(pending);
    }());
  };
  EXPECT_TRUE(release("never").has_value());
  EXPECT_TRUE(release("env").has_value());
  EXPECT_EQ(engine_->lookup_route("env"), nullptr);
}

TEST_F(ModelEngineTest, HeldTotalsDoNotWaitForARouteSomeoneHolds) {
  add_route("busy");
  add_route("idle");
  hold_episodes("idle", {"a"});
  auto busy = engine_->lookup_route("busy");
  // This thread keeps the lock until the test ends, so both calls below run on other threads while
  // the route is held.
  auto held = busy->lock();  // as a long predict would
  auto totals = std::async(std::launch::async, [&] { return engine_->held_totals(); });
  // Ten seconds is a limit, not a delay: the wait ends as soon as the result is there.
  ASSERT_EQ(totals.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(totals.get()->first, 1u);
  auto other = std::async(std::launch::async, [&] { return engine_->lookup_route("idle") != nullptr; });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(other.get());
}

// The byte counters are set directly to reach the limit: (kMax - 1) + 2 would wrap to 0, and the
// total stays at kMax instead. The episode sum, 0 + 5, is unaffected by the capped bytes.
TEST_F(ModelEngineTest, HeldTotalsSaturateInsteadOfWrapping) {
  add_route("one");
  add_route("two");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  engine_->lookup_route("one")->stats()->held_state_bytes = kMax - 1;
  engine_->lookup_route("two")->stats()->held_state_bytes = 2;
  engine_->lookup_route("two")->stats()->held_episodes = 5;
  EXPECT_EQ(engine_->held_totals(), (Totals{{5, kMax}}));
}

}  // namespace model_engine
}  // namespace tavrel::model
