// RemoteEnv calls that the calling thread runs itself (base::CallerTask)
// with the client queue's turn for each run, as the Python clients make
// them: a step interrupted mid-wait, and handles stepped from two threads
// that take turns (only one of them holds the queue's turn at a time).
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/caller_task.h"
#include "base/log_capture.h"
#include "env/remote/remote_env.h"
#include "env/remote/testing/remote_env_test_support.h"
#include "wire/client_queue.h"

namespace tavrel::env {
namespace remote_env_caller_test {

using namespace std::chrono_literals;
using testing::JoinRequest;
using testing::ScriptedRemoteFixture;
using testing::well_formed_reply;
using JoinAction = testing::ScriptedEnvService::JoinAction;
using ReplyItem = testing::ScriptedEnvService::JoinStreamItem;

constexpr std::string_view kStale = "discarding stale env response from abandoned request";

class RemoteEnvCallerTest : public ScriptedRemoteFixture {
 protected:
  template <class T>
  T on_caller(asio::awaitable<T> task) {
    auto result = with_turn(*runtime_, std::move(task));
    if (!result) {
      ADD_FAILURE() << result.error().message();
      std::abort();
    }
    return std::move(*result);
  }

  // block_on_caller with the client queue's turn when no other thread
  // holds it.
  template <class T>
  static std::expected<T, base::RuntimeError> with_turn(base::Runtime& runtime, asio::awaitable<T> task) {
    base::CallerTask<T> running(runtime, std::move(task));
    auto turn = wire::ClientQueue::instance().take_turn();
    if (auto ran = running.run(turn.waiter()); !ran) return std::unexpected(ran.error());
    return running.take();
  }

  std::vector<spaces::ValueTree> actions(std::size_t lanes) const {
    return std::vector<spaces::ValueTree>(lanes, spaces::ValueTree::discrete(1));
  }
};

TEST_F(RemoteEnvCallerTest, AStepInterruptedMidWaitUnwindsAndItsLateReplyIsDroppedAsStale) {
  // The second request of the stream (the first step) is answered late.
  service_->set_handshake(testing::scripted_handshake(1, wire::kAutoresetNextStep));
  {
    std::lock_guard lock(service_->mutex);
    service_->join_script = [](const JoinRequest& request, std::size_t n) {
      return JoinAction{{ReplyItem(well_formed_reply(request, 1))}, false, n == 1 ? 300ms : 0ms};
    };
  }
  base::log::LogCapture capture;
  auto connected = on_caller(RemoteEnv::connect(endpoint()));
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  RemoteEnv remote = std::move(*connected);
  ASSERT_TRUE(on_caller(remote.reset(std::nullopt, {}, {}, 0)).has_value());

  // As a signal check between two ticks does: the wait gives the thread
  // back, the call is cancelled and run until it has unwound.
  base::CallerTask<std::expected<VectorStep, wire::ServiceError>> interrupted(*runtime_, remote.step(actions(1), 0));
  {
    auto turn = wire::ClientQueue::instance().take_turn();
    auto slice = interrupted.run_until(std::chrono::steady_clock::now() + 20ms, turn.waiter());
    ASSERT_TRUE(slice.has_value()) << slice.error().message();
    ASSERT_FALSE(*slice);
  }
  interrupted.cancel();
  {
    auto turn = wire::ClientQueue::instance().take_turn();
    ASSERT_TRUE(interrupted.run(turn.waiter()).has_value());
  }
  EXPECT_TRUE(interrupted.ended());

  // The handle is free again (a call still in it would abort the process)
  // and the next step gets its own reply, the late one dropped.
  auto next = on_caller(remote.step(actions(1), 0));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  auto warns = capture.with_message(kStale);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("stale_request_id"), "grpc-req-2");
  EXPECT_EQ(warns[0].field("request_id"), "grpc-req-3");
  EXPECT_TRUE(on_caller(remote.close()).has_value());
}

TEST_F(RemoteEnvCallerTest, TwoThreadsSteppingTwoHandlesInTurns) {
  // Each thread steps one handle while the other thread steps the other,
  // then they swap: every handle's reply pump was spawned by its first
  // caller and so also serves calls made from the other thread. A handle is
  // never used by two threads at once, as the Python objects guarantee.
  service_->set_handshake(testing::scripted_handshake(2, wire::kAutoresetNextStep));
  answer_with(2);
  std::vector<RemoteEnv> handles;
  for (int i = 0; i < 2; ++i) {
    auto connected = on_caller(RemoteEnv::connect(endpoint()));
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    handles.push_back(std::move(*connected));
  }
  constexpr int kRounds = 20;
  std::barrier turn(2);
  std::vector<std::string> failures(2);
  const auto stepper = [&](int self) {
    for (int round = 0; round < kRounds; ++round) {
      RemoteEnv& remote = handles[(self + round) % 2];
      auto outcome = with_turn(*runtime_, [&]() -> asio::awaitable<std::string> {
        if (round < 2) {
          auto reset = co_await remote.reset(std::nullopt, {}, {}, 0);
          if (!reset) co_return reset.error().message();
        }
        auto stepped = co_await remote.step(actions(2), 0);
        if (!stepped) co_return stepped.error().message();
        co_return stepped->observations.size() == 2 ? "" : "wrong lane count";
      }());
      if (!outcome) {
        failures[self] = outcome.error().message();
      } else if (!outcome->empty()) {
        failures[self] = *outcome;
      }
      turn.arrive_and_wait();
    }
  };
  std::thread other(stepper, 1);
  stepper(0);
  other.join();
  EXPECT_EQ(failures, (std::vector<std::string>{"", ""}));
  for (RemoteEnv& remote : handles) {
    // The last step of a handle that made 2 resets and 20 steps.
    EXPECT_EQ(remote.client().request_counter(), 22u);
    EXPECT_TRUE(on_caller(remote.close()).has_value());
  }
}

}  // namespace remote_env_caller_test
}  // namespace tavrel::env
