// Serve loop over a real gRPC server: drain within the deadline, drain cut
// at the deadline, server stopping on its own; and the timed await.
#include "wire/serve_until_shutdown.h"

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/log_capture.h"
#include "base/runtime.h"
#include "base/timed.h"

namespace tavrel::wire {
namespace serve_until_shutdown_test {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Every call reads one message, then either never finishes by itself (it
// ends only when the server cancels it) or answers after `answer_after`.
class SlowService final : public grpc::CallbackGenericService {
 public:
  explicit SlowService(std::optional<milliseconds> answer_after) : answer_after_(answer_after) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor(answer_after_);
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(std::optional<milliseconds> answer_after) : answer_after_(answer_after) {
      StartRead(&message_);
    }
    void OnReadDone(bool ok) override {
      if (!ok || !answer_after_) return;
      std::thread([this, delay = *answer_after_] {
        std::this_thread::sleep_for(delay);
        StartWriteAndFinish(&message_, grpc::WriteOptions(), grpc::Status::OK);
      }).detach();
    }
    void OnCancel() override {
      if (!answer_after_) Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cut"));
    }
    void OnDone() override { delete this; }

   private:
    std::optional<milliseconds> answer_after_;
    grpc::ByteBuffer message_;
  };

  std::optional<milliseconds> answer_after_;
};

// One server on 127.0.0.1:0 with one client call in flight.
class ServeFixture {
 public:
  explicit ServeFixture(std::optional<milliseconds> answer_after) {
    auto service = std::make_shared<SlowService>(answer_after);
    handlers_ = service;
    calls_ = OpenCallTracker::create();
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(service.get());
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(calls_->interceptor_factory());
    builder.experimental().SetInterceptorCreators(std::move(creators));
    auto server = builder.BuildAndStart();
    raw_server_ = server.get();
    served_ = ServedServer{service, GrpcServerPtr(server.release()), calls_, nullptr};  // gRPC listens by itself here
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }

  ~ServeFixture() {
    // The client call must have ended before its context and buffers go.
    if (call_done_.valid()) call_done_.wait();
  }

  bool started() const { return raw_server_ != nullptr; }

  // Starts one call and waits until the server holds it open.
  bool start_call() {
    grpc::GenericStub stub(channel_);
    stub.UnaryCall(&context_, "/test.Slow/Call", grpc::StubOptions(), &request_, &response_,
                   [this](grpc::Status status) { call_status_.set_value(status); });
    call_done_ = call_status_.get_future().share();
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (calls_->open_calls() == 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return calls_->open_calls() == 1;
  }

  grpc::Status call_status() { return call_done_.get(); }

  ServedServer take_served() { return std::move(served_); }
  // The handlers run on the caller's runtime: once serving has returned,
  // the caller may destroy that runtime, so nothing may still hold them.
  bool handlers_released() const { return handlers_.expired(); }
  grpc::Server* raw_server() const { return raw_server_; }

 private:
  std::shared_ptr<OpenCallTracker> calls_;
  std::weak_ptr<SlowService> handlers_;
  ServedServer served_;
  grpc::Server* raw_server_ = nullptr;
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  grpc::Slice payload_{std::string("ping")};
  grpc::ByteBuffer request_{&payload_, 1};
  grpc::ByteBuffer response_;
  std::promise<grpc::Status> call_status_;
  std::shared_future<grpc::Status> call_done_;
};

std::unique_ptr<base::Runtime> make_runtime() {
  auto runtime = base::Runtime::create(base::RuntimeOptions{"serve-test", 2, 1});
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

TEST(ServeUntilShutdown, DrainsOpenCallsUpToTheDeadline) {
  struct Row {
    const char* name;
    std::optional<milliseconds> drain_timeout;
    std::optional<milliseconds> call_answers_after;  // none: only a cut ends it
    ServeEnd end;
    std::uint64_t calls_cut;
    // The serve call's end at the earliest: after the shutdown request for a
    // cut call (the drain timeout starts there), after the call's start for
    // a call that answers (its answer timer starts when it arrives).
    milliseconds earliest;
    bool call_ok;
  };
  const std::vector<Row> rows = {
      {"call that never ends is cut at the deadline", milliseconds(300), std::nullopt,
       ServeEnd::DrainCut, 1, milliseconds(300), false},
      {"call ending within the drain timeout", milliseconds(5000), milliseconds(300),
       ServeEnd::Drained, 0, milliseconds(300), true},
      {"no drain timeout waits for the call", std::nullopt, milliseconds(300), ServeEnd::Drained,
       0, milliseconds(300), true},
  };
  auto runtime = make_runtime();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::LogCapture log;
    ServeFixture fixture(row.call_answers_after);
    ASSERT_TRUE(fixture.started());
    const auto call_started = Clock::now();
    ASSERT_TRUE(fixture.start_call());

    const Lifecycle lifecycle = lifecycle_new();
    std::optional<std::chrono::nanoseconds> drain;
    if (row.drain_timeout) drain = *row.drain_timeout;
    auto serving = std::async(std::launch::async, [&] {
      return runtime->block_on(serve_until_shutdown(drain, lifecycle, fixture.take_served()));
    });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(serving.wait_for(milliseconds(0)), std::future_status::timeout)
        << "serving goes on until shutdown is requested";

    const auto requested = Clock::now();
    ASSERT_TRUE(lifecycle.request_shutdown("local shutdown"));
    ASSERT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto ended = Clock::now();
    const auto elapsed = std::chrono::duration_cast<milliseconds>(ended - requested);
    const auto since_floor_start =
        std::chrono::duration_cast<milliseconds>(ended - (row.call_answers_after ? call_started : requested));
    const auto result = serving.get();
    ASSERT_TRUE(result.has_value()) << result.error().message();

    EXPECT_EQ(result->end, row.end);
    EXPECT_EQ(result->calls_cut, row.calls_cut);
    EXPECT_GE(since_floor_start, row.earliest) << since_floor_start.count() << " ms";
    EXPECT_LT(elapsed, row.earliest + milliseconds(2000)) << elapsed.count() << " ms";
    EXPECT_TRUE(fixture.handlers_released());
    EXPECT_EQ(fixture.call_status().ok(), row.call_ok);

    const auto warnings = log.with_message("drain deadline passed; open calls were cut");
    if (row.end == ServeEnd::DrainCut) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
      EXPECT_EQ(warnings[0].field("calls"), "1");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// A drain without a timeout of its own, over a call that only a cut ends:
// a shortening bounds it from when both it and the shutdown have come (also
// when it comes in the middle of the drain), a cut ends it at once, and a
// drain with a timeout keeps that timeout.
TEST(ServeUntilShutdown, ACallerShortensOrCutsADrainWithoutATimeout) {
  struct Row {
    const char* name;
    std::optional<milliseconds> drain_timeout;
    std::optional<milliseconds> shorten_after;  // after the shutdown request; none: not shortened
    std::optional<milliseconds> cut_after;      // likewise; none: not cut
    milliseconds earliest;                      // after the shutdown request
  };
  const std::vector<Row> rows = {
      {"shortened with the request", std::nullopt, milliseconds(0), std::nullopt, milliseconds(300)},
      {"shortened while draining", std::nullopt, milliseconds(200), std::nullopt, milliseconds(500)},
      {"cut while draining", std::nullopt, std::nullopt, milliseconds(200), milliseconds(200)},
      {"shortened, then cut", std::nullopt, milliseconds(0), milliseconds(100), milliseconds(100)},
      {"a drain timeout of its own stands", milliseconds(600), milliseconds(0), std::nullopt, milliseconds(600)},
  };
  auto runtime = make_runtime();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServeFixture fixture(std::nullopt);
    ASSERT_TRUE(fixture.started());
    ASSERT_TRUE(fixture.start_call());
    const Lifecycle lifecycle = lifecycle_new();
    DrainControl control;
    control.shortened = milliseconds(300);
    std::optional<std::chrono::nanoseconds> drain;
    if (row.drain_timeout) drain = *row.drain_timeout;
    if (row.shorten_after == milliseconds(0)) control.shorten.trigger();
    auto serving = std::async(std::launch::async, [&] {
      return runtime->block_on(serve_until_shutdown(drain, lifecycle, fixture.take_served(), control));
    });
    const auto requested = Clock::now();
    ASSERT_TRUE(lifecycle.request_shutdown("ctrl_c"));
    if (row.shorten_after && *row.shorten_after > milliseconds(0)) {
      std::this_thread::sleep_until(requested + *row.shorten_after);
      control.shorten.trigger();
    }
    if (row.cut_after) {
      std::this_thread::sleep_until(requested + *row.cut_after);
      control.cut.trigger();
    }
    ASSERT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - requested);
    const auto result = serving.get();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->end, ServeEnd::DrainCut);
    EXPECT_EQ(result->calls_cut, 1u);
    EXPECT_GE(elapsed, row.earliest) << elapsed.count() << " ms";
    EXPECT_LT(elapsed, row.earliest + milliseconds(2000)) << elapsed.count() << " ms";
    EXPECT_FALSE(fixture.call_status().ok());
  }
}

TEST(ServeUntilShutdown, ServerStoppingFirstEndsServingAndLeavesTheLifecycleRunning) {
  auto runtime = make_runtime();
  ServeFixture fixture(milliseconds(0));
  ASSERT_TRUE(fixture.started());
  const Lifecycle lifecycle = lifecycle_new();
  grpc::Server* server = fixture.raw_server();
  auto serving = std::async(std::launch::async, [&] {
    return runtime->block_on(
        serve_until_shutdown(milliseconds(5000), lifecycle, fixture.take_served()));
  });
  std::this_thread::sleep_for(milliseconds(20));
  server->Shutdown();
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto result = serving.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->end, ServeEnd::ServerStopped);
  EXPECT_TRUE(fixture.handlers_released());
  EXPECT_FALSE(lifecycle.shutdown_requested());
}

// The thread that lets go of the server last resumes the serve loop and then
// still holds copies of the loop's executor; a caller destroying its runtime
// the moment serving returns must not be overtaken by that thread (under
// ASan a late copy shows as a use of freed memory, without it as a crash).
TEST(ServeUntilShutdown, ARuntimeDestroyedAsSoonAsServingReturnsIsLeftAlone) {
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    auto runtime = make_runtime();
    ServeFixture fixture(milliseconds(0));
    ASSERT_TRUE(fixture.started());
    const Lifecycle lifecycle = lifecycle_new();
    grpc::Server* server = fixture.raw_server();
    const bool server_first = round % 2 == 0;
    auto serving = std::async(std::launch::async, [&] {
      return runtime->block_on(serve_until_shutdown(milliseconds(5000), lifecycle, fixture.take_served()));
    });
    if (server_first) {
      server->Shutdown();
    } else {
      ASSERT_TRUE(lifecycle.request_shutdown("local shutdown"));
    }
    ASSERT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(serving.get().has_value());
    runtime.reset();
  }
}

TEST(AwaitWithTimeout, OperationBeforeTimerAndOverrunsDropped) {
  auto runtime = make_runtime();
  auto run = [&](std::optional<std::chrono::nanoseconds> timeout, milliseconds work) {
    return *runtime->block_on([](std::optional<std::chrono::nanoseconds> t,
                                 milliseconds w) -> asio::awaitable<std::expected<int, base::TimedOut>> {
      co_return co_await await_with_timeout(t, [](milliseconds d) -> asio::awaitable<int> {
        co_await base::sleep_for(d);
        co_return 7;
      }(w));
    }(timeout, work));
  };
  EXPECT_EQ(run(std::nullopt, milliseconds(20)), 7);
  EXPECT_EQ(run(milliseconds(2000), milliseconds(20)), 7);
  EXPECT_FALSE(run(milliseconds(20), milliseconds(2000)).has_value());
  EXPECT_EQ(run(std::chrono::nanoseconds::max(), milliseconds(20)), 7) << "overflow: no deadline";

  // A blocking close that overruns does not hold the caller past the timeout.
  // The gate is shared: the abandoned job still reads it after the await.
  auto release = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  const auto outcome = runtime->block_on(
      [](base::Runtime& rt, std::shared_ptr<std::atomic<bool>> gate) -> asio::awaitable<bool> {
        // Named, not a temporary: g++ 12 destroys a non-trivial temporary
        // inside a co_await expression twice (see docs/architecture.md).
        auto wait_for_gate = [gate] {
          while (!*gate) std::this_thread::sleep_for(milliseconds(1));
        };
        auto r = co_await await_with_timeout(milliseconds(50), rt.run_blocking(wait_for_gate));
        co_return r.has_value();
      }(*runtime, release));
  const auto elapsed = Clock::now() - start;
  *release = true;
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome);
  EXPECT_LT(elapsed, milliseconds(1000));
}

}  // namespace serve_until_shutdown_test
}  // namespace tavrel::wire
