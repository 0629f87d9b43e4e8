// The client's Join multiplexer against a scripted model service: replies
// routed by id whatever their order, ids in flight, abandoned waiters, a
// full request queue, stray replies, and the ways the stream stops.
#include "model/client/internal/model_join_stream.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/spawned_task.h"
#include "base/timed.h"
#include "model/client/internal/model_client_state.h"
#include "model/client/testing/scripted_model_service.h"
#include "model/model_log_targets.h"

namespace tavrel::model {
namespace model_client_join_test {

namespace pb = wire::model_pb;
using namespace std::chrono_literals;
using testing::ScriptedModelService;
using RoundTrip = std::expected<pb::JoinResponse, wire::WireError>;
using JoinAction = ScriptedModelService::JoinAction;
using Item = ScriptedModelService::JoinStreamItem;

pb::JoinRequest predict_with_id(std::string id) {
  pb::JoinRequest request;
  request.request_id = std::move(id);
  request.kind = pb::PredictRequest{};
  return request;
}

// `mark` travels in endpoint_total_ns, a field the tests read back to tell which of several
// replies with the same id or kind arrived.
pb::JoinResponse reply_to(const std::string& id, std::uint64_t mark) {
  pb::JoinResponse reply;
  reply.request_id = id;
  reply.kind = pb::PredictResponse{};
  reply.endpoint_total_ns = mark;
  return reply;
}

class ModelClientJoinTest : public testing::ScriptedModelServerFixture {
 protected:
  // Waits until the server has seen `n` requests.
  void wait_for_requests(std::size_t n) {
    // The bound keeps a lost request from hanging the test. A failed ASSERT here leaves just this
    // helper: the test is marked failed, but its body runs on.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (service_->requests_seen().size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(service_->requests_seen().size(), n);
  }
  // The task holds `client` by reference, so the client must outlive it; the id is moved into the
  // request, which the coroutine owns.
  base::SpawnedTask<RoundTrip> start(ModelClient& client, std::string id) {
    return base::SpawnedTask<RoundTrip>::start(runtime_->executor(),
                                               model_join_roundtrip(client, predict_with_id(std::move(id))));
  }
  RoundTrip finish(base::SpawnedTask<RoundTrip>& task) { return run(task.join()); }
  // Polls because the stream's events may be logged on another thread after the round trip has
  // already returned.
  static bool wait_for_event(const base::log::LogCapture& capture, std::string_view message) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (capture.first_with_message(message)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

TEST_F(ModelClientJoinTest, RepliesInReverseOrderReachTheirOwnWaiters) {
  // The first request waits; the second is answered, then the first.
  service_->set_script([](const pb::JoinRequest& request, std::size_t n) {
    // An empty action sends nothing and keeps the call open, so "first" stays pending until
    // request 1 brings both replies, "second" with mark 2 ahead of "first" with mark 1.
    if (n == 0) return JoinAction{};
    return JoinAction{{Item(reply_to(request.request_id, 2)), Item(reply_to("first", 1))}, false, {}};
  });
  auto client = handshaked();
  auto first = start(client, "first");
  // The script goes by arrival number. Without this wait "second" could arrive as request 0 and
  // the two roles would be swapped.
  wait_for_requests(1);
  auto second = start(client, "second");
  auto a = finish(first);
  auto b = finish(second);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(a->request_id, "first");
  // The marks show that the whole reply was routed to its waiter, not just a matching id.
  EXPECT_EQ(a->endpoint_total_ns, 1u);
  EXPECT_EQ(b->request_id, "second");
  EXPECT_EQ(b->endpoint_total_ns, 2u);
}

TEST_F(ModelClientJoinTest, AnIdInFlightIsRefusedAndTheFirstStillGetsItsReply) {
  service_->set_script([](const pb::JoinRequest& request, std::size_t) {
    // The 300 ms delay holds "dup" in flight long enough for the second use of the id to meet it.
    return JoinAction{{Item(reply_to(request.request_id, 1))}, false, 300ms};
  });
  auto client = handshaked();
  auto first = start(client, "dup");
  // Makes sure that "dup" is registered and sent before it is used again; otherwise the second
  // call might win the id and the first be refused.
  wait_for_requests(1);
  auto second = run(model_join_roundtrip(client, predict_with_id("dup")));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "protocol error: decode error: request_id dup is already in flight on this stream");
  auto answered = finish(first);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->request_id, "dup");
  // The refusal comes from the client's own table of ids in flight, so the server sees one
  // request.
  EXPECT_EQ(service_->requests_seen().size(), 1u) << "the refused request was never sent";
}

TEST_F(ModelClientJoinTest, AnAbandonedWaitersLateReplyIsDroppedQuietlyAndFreesItsId) {
  service_->set_script([](const pb::JoinRequest& request, std::size_t n) {
    // The reply's mark is the request number: the abandoned request 0 is answered late with mark
    // 0, the next one sent is answered at once with mark 1.
    return JoinAction{{Item(reply_to(request.request_id, n))}, false, n == 0 ? 300ms : 0ms};
  });
  auto client = handshaked();
  base::log::LogCapture capture;
  // The caller gives up after 50 ms, well before the reply due at about 300 ms, so the reply finds
  // its waiter gone.
  auto abandoned = run(base::with_timeout(model_join_roundtrip(client, predict_with_id("late")),
                                          std::chrono::steady_clock::now() + 50ms));
  ASSERT_FALSE(abandoned.has_value()) << "the reply came before the caller gave up";
  // The id stays taken after the caller leaves. If it were free at once, the late reply, which
  // carries the same id, could be handed to this new request.
  auto meanwhile = run(model_join_roundtrip(client, predict_with_id("late")));
  ASSERT_FALSE(meanwhile.has_value());
  EXPECT_EQ(meanwhile.error().message(),
            "protocol error: decode error: request_id late is already in flight on this stream");
  // Once the late reply has come and gone, the id may be used again.
  const auto until = std::chrono::steady_clock::now() + 5s;
  RoundTrip again = std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
  // Retries until the late reply has released the id. Refused attempts never reach the server, so
  // the one that gets through is request 1 there, whatever the number of tries.
  while (std::chrono::steady_clock::now() < until) {
    again = run(model_join_roundtrip(client, predict_with_id("late")));
    if (again.has_value()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->endpoint_total_ns, 1u) << "the answer to the new request, not the late one";
  // An abandoned id is still known to the client, unlike an id it never sent, which earns a
  // warning in the next test.
  EXPECT_TRUE(capture.with_target(kStreamLogTarget).empty()) << "a late reply makes no event";
  EXPECT_TRUE(capture.with_target(kClientLogTarget).empty());
}

TEST_F(ModelClientJoinTest, AStrayReplyIsDroppedWithAWarningAndTheStreamGoesOn) {
  service_->set_script([](const pb::JoinRequest& request, std::size_t) {
    // The stray reply goes out ahead of the real one on the same stream, so its warning has been
    // logged by the time the real answer is in hand.
    return JoinAction{{Item(reply_to("ghost", 7)), Item(reply_to(request.request_id, 1))}, false, {}};
  });
  auto client = handshaked();
  base::log::LogCapture capture;
  auto answered = run(model_join_roundtrip(client, predict_with_id("real")));
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->request_id, "real");
  auto warned = capture.with_message("discarding model response with no pending request id");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::Warn);
  EXPECT_EQ(warned[0].target, kStreamLogTarget);
  EXPECT_EQ(warned[0].field("stale_request_id"), "ghost");
  EXPECT_EQ(warned[0].field("response_kind"), "Some(Predict(PredictResponse { context: None, actions: [] }))");
}

TEST_F(ModelClientJoinTest, TheServerEndingTheStreamFailsEveryWaiterOnce) {
  // Requests 0 and 1 get no answer and request 2 ends the stream normally, so three waiters are
  // pending when it closes.
  service_->set_script([](const pb::JoinRequest&, std::size_t n) { return JoinAction{{}, n == 2, {}}; });
  auto client = handshaked();
  base::log::LogCapture capture;
  std::vector<base::SpawnedTask<RoundTrip>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(start(client, "w" + std::to_string(i)));
    // Sending one at a time keeps the arrival numbers in step with `i`; the stream then cannot end
    // before the third waiter is registered.
    wait_for_requests(static_cast<std::size_t>(i) + 1);
  }
  for (auto& task : waiting) {
    auto failed = finish(task);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), wire::WireError::transport(wire::TransportError::Unavailable{"model join stream ended"}));
  }
  // The end of the stream is logged once, while the error status is logged for each waiter it
  // fails, hence 1 and 3.
  EXPECT_EQ(capture.with_message("model join stream ended").size(), 1u);
  auto errors = capture.with_message("model join stream returned an error status");
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& event : errors) {
    EXPECT_EQ(event.level, base::log::Level::Error);
    EXPECT_EQ(event.field("code"), "Unavailable");
  }
  // The stream has stopped: a new request fails at once.
  auto after = run(model_join_roundtrip(client, predict_with_id("after")));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "transport error: connection closed");
}

TEST_F(ModelClientJoinTest, ACancelledStreamFailsItsWaiterWithTheCancelledCase) {
  service_->set_script([](const pb::JoinRequest&, std::size_t) {
    // A status item ends the call with that status instead of an ordinary end, so the waiter gets
    // the server's own message rather than "model join stream ended".
    return JoinAction{{Item(std::unexpect, wire::GrpcStatus{wire::GrpcCode::Cancelled, "server gave up", {}})}, false,
                      {}};
  });
  auto client = handshaked();
  base::log::LogCapture capture;
  auto failed = run(model_join_roundtrip(client, predict_with_id("c")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), wire::WireError::cancelled("server gave up"));
  auto from_server = capture.first_with_message("model join stream error from server");
  ASSERT_TRUE(from_server.has_value());
  EXPECT_EQ(from_server->level, base::log::Level::Error);
  EXPECT_EQ(from_server->field("code"), "Cancelled");
  EXPECT_EQ(from_server->field("message"), "server gave up");
}

TEST_F(ModelClientJoinTest, AFailureWithNobodyWaitingIsOnlyADebugRecord) {
  service_->set_script([](const pb::JoinRequest& request, std::size_t) {
    // The reply precedes the failure, so the single waiter is already served when the Internal
    // status arrives and there is nobody to report it to.
    return JoinAction{{Item(reply_to(request.request_id, 1)),
                       Item(std::unexpect, wire::GrpcStatus{wire::GrpcCode::Internal, "boom", {}})},
                      false,
                      {}};
  });
  auto client = handshaked();
  base::log::LogCapture capture;
  ASSERT_TRUE(run(model_join_roundtrip(client, predict_with_id("ok"))).has_value());
  // The round trip returns on the reply, which may be before the client has handled the status
  // behind it, so the event has to be waited for.
  ASSERT_TRUE(wait_for_event(capture, "model join stream closed on teardown"));
  auto quiet = capture.first_with_message("model join stream closed on teardown");
  EXPECT_EQ(quiet->level, base::log::Level::Debug);
  EXPECT_EQ(quiet->field("code"), "Internal");
  EXPECT_FALSE(capture.first_with_message("model join stream error from server").has_value());
  // Though logged quietly, the failure has still stopped the stream.
  auto after = run(model_join_roundtrip(client, predict_with_id("after")));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "transport error: connection closed");
}

// Without a server: the request queue's receiving end is the test's, and
// nobody reads it.
class ModelClientJoinQueueTest : public testing::ScriptedModelServerFixture {};

TEST_F(ModelClientJoinQueueTest, ARequestAbandonedWhileTheQueueIsFullKeepsItsIdUntilTheStreamEnds) {
  ModelClient client(nullptr, "tcp://127.0.0.1:1", "");
  auto [sender, receiver] = base::make_bounded_channel<pb::JoinRequest>(kModelJoinQueueCapacity);
  // Installing the sender by hand stands in for the handshake: round trips find a Join stream to
  // send on, while the test decides when the receiver is read.
  ModelClientState::join_tx(client).emplace(std::move(sender));
  std::vector<base::SpawnedTask<RoundTrip>> queued;
  for (std::size_t i = 0; i < kModelJoinQueueCapacity; ++i) {
    queued.push_back(base::SpawnedTask<RoundTrip>::start(runtime_->executor(),
                                                         model_join_roundtrip(client, predict_with_id(std::to_string(i)))));
  }
  // The spawned requests take their places on other threads: the queue must
  // be full before "blocked" comes, or it would take the last place itself.
  const auto full_by = std::chrono::steady_clock::now() + 10s;
  // The size is polled because a started task has not necessarily sent yet.
  while (receiver.size() < kModelJoinQueueCapacity && std::chrono::steady_clock::now() < full_by) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(receiver.size(), kModelJoinQueueCapacity);
  // With no place free, this round trip registers its id and then waits to enqueue; the timeout
  // drops it at that point, after 100 ms.
  auto blocked = run(base::with_timeout(model_join_roundtrip(client, predict_with_id("blocked")),
                                        std::chrono::steady_clock::now() + 100ms));
  ASSERT_FALSE(blocked.has_value()) << "the queue had room";
  // Room again, and the abandoned request was never queued.
  for (std::size_t i = 0; i < kModelJoinQueueCapacity; ++i) {
    // Takes out exactly the requests that filled the queue; their ids are the numbers from 0 to
    // capacity minus 1, in whatever order the threads sent them.
    auto taken = run(receiver.recv());
    ASSERT_TRUE(taken.has_value());
    EXPECT_NE(taken->request_id, "blocked");
  }
  EXPECT_FALSE(receiver.try_recv().has_value());
  // The queue has room again, so this refusal comes from the id alone: it is still registered even
  // though its request never entered the queue.
  auto retried = run(model_join_roundtrip(client, predict_with_id("blocked")));
  ASSERT_FALSE(retried.has_value());
  EXPECT_EQ(retried.error().message(),
            "protocol error: decode error: request_id blocked is already in flight on this stream");

  // The test calls the teardown itself, as no stream is running that could end. It fails the
  // waiters still registered and closes the table to new ones.
  model_stream_teardown(*client.pending());
  for (auto& task : queued) {
    auto failed = run(task.join());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "transport error: server unavailable: model join stream ended");
  }
  // The same id now gets a different error: the stopped stream is reported, no longer the id in
  // flight.
  auto after_end = run(model_join_roundtrip(client, predict_with_id("blocked")));
  ASSERT_FALSE(after_end.has_value());
  EXPECT_EQ(after_end.error().message(), "transport error: connection closed");
}

TEST_F(ModelClientJoinQueueTest, RequestIdsCountFromOneAndAContextIdWins) {
  ModelClient client(nullptr, "tcp://127.0.0.1:1", "");
  EXPECT_EQ(next_model_request_id(client), "model-grpc-req-1");
  EXPECT_EQ(next_model_request_id(client), "model-grpc-req-2");
  EXPECT_EQ(request_id_or_next(std::nullopt, client), "model-grpc-req-3");
  // An empty id in the context counts as none, so the counter supplies 4; the next line's
  // non-empty id is used as it stands and leaves the counter alone, which is why the last call
  // yields 5.
  EXPECT_EQ(request_id_or_next(pb::AdapterContext{"s", "e", ""}, client), "model-grpc-req-4");
  EXPECT_EQ(request_id_or_next(pb::AdapterContext{"s", "e", "e:predict:9"}, client), "e:predict:9");
  EXPECT_EQ(next_model_request_id(client), "model-grpc-req-5") << "a context's id takes no number";
}

TEST_F(ModelClientJoinQueueTest, ARoundTripWithoutAJoinStreamRegistersNothing) {
  ModelClient client(nullptr, "tcp://127.0.0.1:1", "");
  auto refused = run(model_join_roundtrip(client, predict_with_id("x")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "client error: handshake not completed");
  // The missing stream is noticed before an id is registered. A slot left behind here would make a
  // later request with id "x" look like a duplicate.
  EXPECT_TRUE(client.pending()->slots.empty());
}

}  // namespace model_client_join_test
}  // namespace tavrel::model
