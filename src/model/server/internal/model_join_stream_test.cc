// The scheduling of one model Join stream: permits, the order of an env
// id's requests, close, half-close, client cancel, idle activity and
// faults, over an in-process inbound stream and a latching stub dispatch.
#include "model/server/internal/model_join_stream.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel_signal.h"
#include "base/log_capture.h"
#include "base/test_runtime_fixture.h"
#include "base/timed.h"
#include "base/unbounded_channel.h"
#include "model/model_log_targets.h"
#include "model/server/internal/env_order_table.h"
#include "model/server/internal/model_service_handler.h"
#include "wire/join_reply_channel.h"
#include "wire/proto_message.h"

namespace tavrel::model {
namespace model_join_stream_test {

namespace pb = wire::model_pb;
using namespace std::chrono_literals;

// Upper bound for waits on something that should happen; they return as soon as it does, so a
// passing test does not spend the five seconds.
constexpr auto kPatience = 5s;
// How long a request that must not start is given to start wrongly.
constexpr auto kQuietPeriod = 100ms;

// The client's side of the inbound stream: messages the test pushes, pulled
// by the stream's reader, which is counted.
class ClientMessages final : public wire::MessageSource {
 public:
  ClientMessages() {
    auto [tx, rx] = base::make_unbounded_channel<wire::RawInboundItem>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  // Counts the pull before waiting, so a reader parked on an empty channel is already counted. A
  // raw item has three shapes: bytes for a message, an empty optional for the end of input, and an
  // unexpected status for an inbound error. Once the sender is gone recv yields nothing, which
  // becomes the empty optional here.
  asio::awaitable<wire::RawInboundItem> next() override {
    pulls_.fetch_add(1);
    auto receiving = rx_->recv();
    auto item = co_await std::move(receiving);
    if (!item) co_return std::optional<base::SharedBytes>{};  // half-closed
    co_return std::move(*item);
  }
  // Encodes to real wire bytes, so the stream's own decoding of a request is exercised too.
  void send(const pb::JoinRequest& request) {
    tx_->send(std::optional<base::SharedBytes>(base::SharedBytes::from_vector(wire::proto::encode_to_vector(request))));
  }
  void fail(wire::GrpcStatus status) { tx_->send(std::unexpected(std::move(status))); }
  // Destroying the sender is what signals the end of input; send and fail dereference tx_, so
  // neither may be called afterwards.
  void half_close() { tx_.reset(); }
  int pulls() const { return pulls_.load(); }

 private:
  std::optional<base::UnboundedSender<wire::RawInboundItem>> tx_;
  std::optional<base::UnboundedReceiver<wire::RawInboundItem>> rx_;
  // Atomic because the test thread reads it while the stream's reader adds to it.
  std::atomic<int> pulls_{0};
};

// A dispatch that records each request's start (with its in-flight count)
// and end, and holds each request until the test releases its id (or
// releases everything). A request whose id starts with "throw" throws.
class LatchedDispatch {
 public:
  ModelJoinDispatch dispatch() {
    // The coroutine reaches `this` through the closure, so both the std::function holding it and
    // the latch must outlive the requests started. The start is recorded before the gate, so a
    // request counts as started as soon as the stream lets it go, even while the test still holds
    // it.
    return [this](pb::JoinRequest request, std::chrono::steady_clock::time_point,
                  std::uint32_t in_flight) -> asio::awaitable<pb::JoinResponse> {
      const std::string id = request.request_id;
      // Fetched before the lock below because gate_of takes the same non-recursive mutex. The wait
      // on it happens with no lock held, so other requests and the test thread can go on
      // meanwhile.
      base::CancelSignal gate = gate_of(id);
      {
        std::lock_guard lock(mutex_);
        started_.push_back(id);
        in_flight_.push_back(in_flight);
        running_.insert(id);
      }
      changed_.notify_all();
      auto waiting = gate.wait();
      co_await std::move(waiting);
      {
        std::lock_guard lock(mutex_);
        running_.erase(id);
        ended_.push_back(id);
      }
      changed_.notify_all();
      // Thrown after the end is recorded, so wait_ended counts a throwing request as well.
      if (id.starts_with("throw")) throw std::runtime_error("stub dispatch blew up");
      pb::JoinResponse reply;
      reply.request_id = id;
      reply.kind = pb::PredictResponse{};
      co_return reply;
    };
  }

  // Also works before the request arrives: gate_of creates the gate, and the later request finds
  // it already open. As gate_of returns by value, this relies on copies of a CancelSignal sharing
  // one state.
  void release(const std::string& id) { gate_of(id).trigger(); }
  // Opens the gates that exist and sets the flag for those made later, both under the mutex, so an
  // id whose gate is being created at the same moment is not missed.
  void release_all() {
    std::lock_guard lock(mutex_);
    open_all_ = true;
    for (auto& [id, gate] : gates_) gate.trigger();
  }

  // Waits until `count` requests have started; false after the patience.
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Compares with the starts over the latch's whole life, not with the requests now running, so
    // successive waits in a test name a growing total: 3, then 4 after one more start.
    return changed_.wait_for(lock, kPatience, [&] { return started_.size() >= count; });
  }
  bool wait_ended(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return ended_.size() >= count; });
  }
  bool has_started(const std::string& id) {
    std::lock_guard lock(mutex_);
    return std::find(started_.begin(), started_.end(), id) != started_.end();
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::uint32_t> in_flight() {
    std::lock_guard lock(mutex_);
    return in_flight_;
  }
  std::size_t running() {
    std::lock_guard lock(mutex_);
    return running_.size();
  }

 private:
  base::CancelSignal gate_of(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = gates_.try_emplace(id);
    if (inserted && open_all_) it->second.trigger();
    return it->second;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, base::CancelSignal> gates_;
  bool open_all_ = false;
  std::vector<std::string> started_;
  // Runs parallel to started_: both are pushed under one lock, so the same index is the same
  // request.
  std::vector<std::uint32_t> in_flight_;
  // Keyed by request id, as the gates are, so requests sharing a latch need distinct ids.
  std::set<std::string> running_;
  std::vector<std::string> ended_;
};

pb::AdapterContext context_of(std::string env_id, std::string request_id) {
  pb::AdapterContext context;
  context.session_id = "s";
  context.env_id = std::move(env_id);
  context.request_id = std::move(request_id);
  return context;
}

// A predict; an empty env id leaves the context out.
pb::JoinRequest predict(std::string id, std::string env_id) {
  pb::JoinRequest request;
  request.request_id = id;
  pb::PredictRequest predict;
  if (!env_id.empty()) predict.context = context_of(std::move(env_id), id);
  request.kind = std::move(predict);
  return request;
}

// Builds one group per entry, repeats included, all with the same request id: {"A", "B", "A"}
// gives three groups naming two distinct env ids.
pb::JoinRequest grouped(std::string id, std::vector<std::string> env_ids) {
  pb::JoinRequest request;
  request.request_id = id;
  pb::GroupedPredictRequest grouped;
  for (auto& env_id : env_ids) {
    pb::PredictRequest group;
    group.context = context_of(std::move(env_id), id);
    grouped.groups.push_back(std::move(group));
  }
  request.kind = std::move(grouped);
  return request;
}

// Carries no env id, so its place in the order comes from the rule for closes alone.
pb::JoinRequest close(std::string id) {
  pb::JoinRequest request;
  request.request_id = std::move(id);
  request.kind = pb::CloseParticipantRequest{};
  return request;
}

class ModelJoinStreamTest : public base::RuntimeFixture {
 protected:
  // The client is shared with the stream's reader, so the test can keep pushing while the stream
  // runs. The replies are optional so that resetting them can stand for a cancelled call.
  struct Stream {
    std::shared_ptr<ClientMessages> client = std::make_shared<ClientMessages>();
    std::optional<wire::JoinStream<pb::JoinResponse>> replies;
  };

  // Uses the fixture's dispatch_ unless a latch is given; a test that opens several streams in
  // turn passes a fresh latch so that its counts start from zero.
  Stream open(std::size_t permits, std::optional<wire::SessionActivitySender> activity = std::nullopt,
             LatchedDispatch* latch = nullptr) {
    Stream stream;
    ModelJoinSettings settings;
    settings.permits = permits;
    settings.idle_activity = std::move(activity);
    settings.dispatch = (latch ? *latch : dispatch_).dispatch();
    // The replies go into a channel of the size the call's queue had,
    // read here as the adaptor would read them.
    auto [writer, replies] = wire::make_join_reply_channel<pb::JoinResponse>(64);
    stream.replies.emplace(std::move(replies));
    // The writer is moved in and none is kept here: one still held by the test would keep the
    // reply stream open, and next_reply would time out instead of giving "<end>".
    run_model_join(rt_->executor(), wire::InboundStream<pb::JoinRequest>(stream.client), std::move(settings),
                   std::move(writer));
    return stream;
  }

  // The next reply's id, "<end>" at the end of the stream, "<status>" for
  // an error item, "<timeout>" when nothing came within the patience.
  std::string next_reply(Stream& stream, pb::JoinResponse* out = nullptr) {
    auto& replies = *stream.replies;
    // The coroutine reads its captures through the temporary closure, which lives until run has
    // returned the string, so the references to locals stay valid throughout.
    return run([&]() -> asio::awaitable<std::string> {
      auto raced = co_await base::race(replies.recv(), base::deadline_after(kPatience));
      if (!raced.finished()) co_return "<timeout>";
      auto& item = raced.value();
      if (!item) co_return "<end>";
      if (!*item) co_return "<status>";
      // Filled for a real reply only; at an end, an error item or a time-out the caller's object
      // is left as it was.
      if (out) *out = **item;
      co_return (*item)->request_id;
    }());
  }

  // Whether `id` is still not started after the quiet period.
  bool stays_waiting(const std::string& id, LatchedDispatch* latch = nullptr) {
    // Sleeps the whole period, since a start that does not happen gives no event to wait for. A
    // slow machine cannot make a correctly held request fail here.
    std::this_thread::sleep_for(kQuietPeriod);
    return !(latch ? *latch : dispatch_).has_started(id);
  }

  LatchedDispatch dispatch_;
};

TEST(JoinPermitsFor, UnsetZeroAndAValue) {
  EXPECT_EQ(join_permits_for(std::nullopt), 32u);
  // Zero has to become one: with no permits at all, no request could ever start.
  EXPECT_EQ(join_permits_for(0u), 1u);
  EXPECT_EQ(join_permits_for(5u), 5u);
}

TEST_F(ModelJoinStreamTest, PermitsBoundTheRequestsInDispatch) {
  for (std::size_t permits : {std::size_t{32}, std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE(permits);
    LatchedDispatch latch;
    auto stream = open(permits, std::nullopt, &latch);
    // Sends one request more than the permits, each on its own env id, so nothing but the permits
    // can hold one back. With 5 permits, p0 to p5 are sent, p0 to p4 start, and p5 waits because
    // permits are taken in arrival order.
    for (std::size_t i = 0; i <= permits; ++i) {
      stream.client->send(predict("p" + std::to_string(i), "env" + std::to_string(i)));
    }
    ASSERT_TRUE(latch.wait_started(permits));
    const std::string extra = "p" + std::to_string(permits);
    EXPECT_TRUE(stays_waiting(extra, &latch)) << "the request beyond the permits started";
    EXPECT_EQ(latch.running(), permits);

    latch.release("p0");
    ASSERT_TRUE(latch.wait_started(permits + 1));
    EXPECT_TRUE(latch.has_started(extra));
    for (std::uint32_t count : latch.in_flight()) {
      EXPECT_GE(count, 1u);
      EXPECT_LE(count, permits);
    }
    if (permits == 1) {
      // With a single permit the second request starts after the first has given back both its
      // permit and its place in the count, so each sees just itself.
      EXPECT_EQ(latch.in_flight(), (std::vector<std::uint32_t>{1, 1}));
    }
    latch.release_all();
    stream.client->half_close();
    std::set<std::string> answered;
    // Collected in a set because the released requests finish in no fixed order.
    for (std::size_t i = 0; i <= permits; ++i) answered.insert(next_reply(stream));
    EXPECT_EQ(answered.size(), permits + 1);
    EXPECT_EQ(next_reply(stream), "<end>");
  }
}

TEST_F(ModelJoinStreamTest, AnEnvIdsRequestsRunInArrivalOrderOthersRunBeside) {
  auto stream = open(32);
  stream.client->send(predict("a1", "A"));
  stream.client->send(predict("a2", "A"));
  stream.client->send(predict("b1", "B"));
  stream.client->send(predict("free", ""));  // no context: waits for nothing
  // a2 is held behind a1, so these three starts can only be a1, b1 and free.
  ASSERT_TRUE(dispatch_.wait_started(3));
  EXPECT_TRUE(stays_waiting("a2"));
  EXPECT_TRUE(dispatch_.has_started("b1"));
  EXPECT_TRUE(dispatch_.has_started("free"));

  // B finishes first: its reply leaves first, paired by its id.
  dispatch_.release("b1");
  EXPECT_EQ(next_reply(stream), "b1");
  dispatch_.release("a1");
  EXPECT_EQ(next_reply(stream), "a1");
  // free is already among the first three, so the fourth start has to be a2, let go by the end of
  // a1.
  ASSERT_TRUE(dispatch_.wait_started(4));
  EXPECT_EQ(dispatch_.started().back(), "a2");
  dispatch_.release_all();
  stream.client->half_close();
  std::set<std::string> rest{next_reply(stream), next_reply(stream)};
  EXPECT_EQ(rest, (std::set<std::string>{"a2", "free"}));
  EXPECT_EQ(next_reply(stream), "<end>");
}

TEST_F(ModelJoinStreamTest, AGroupWaitsForEachOfItsEnvIdsOnceAndIsWaitedFor) {
  auto stream = open(32);
  stream.client->send(predict("a1", "A"));
  stream.client->send(predict("b1", "B"));
  // The repeated A must count once: a second wait on A would be a wait for the group's own
  // completion, and it would never run. The a2 sent next queues behind the group, not behind a1.
  stream.client->send(grouped("g", {"A", "B", "A"}));
  stream.client->send(predict("a2", "A"));
  stream.client->send(grouped("self", {"C", "C"}));  // names C twice: waits for nothing
  ASSERT_TRUE(dispatch_.wait_started(3));
  EXPECT_TRUE(dispatch_.has_started("self"));
  dispatch_.release("a1");
  EXPECT_TRUE(stays_waiting("g")) << "the group ran before B's request ended";
  dispatch_.release("b1");
  ASSERT_TRUE(dispatch_.wait_started(4));
  EXPECT_TRUE(dispatch_.has_started("g"));
  EXPECT_TRUE(stays_waiting("a2")) << "a later A ran beside the group";
  dispatch_.release("g");
  ASSERT_TRUE(dispatch_.wait_started(5));
  EXPECT_EQ(dispatch_.started().back(), "a2");
  dispatch_.release_all();
  stream.client->half_close();
  std::set<std::string> answered;
  for (int i = 0; i < 5; ++i) answered.insert(next_reply(stream));
  EXPECT_EQ(answered, (std::set<std::string>{"a1", "b1", "g", "a2", "self"}));
  EXPECT_EQ(next_reply(stream), "<end>");
}

TEST_F(ModelJoinStreamTest, CloseRunsAfterEveryEnvAndEndsTheIntake) {
  auto stream = open(32);
  stream.client->send(predict("a1", "A"));
  stream.client->send(predict("b1", "B"));
  stream.client->send(close("bye"));
  stream.client->send(predict("late", "C"));  // after the close: never read
  ASSERT_TRUE(dispatch_.wait_started(2));
  EXPECT_TRUE(stays_waiting("bye"));
  dispatch_.release("a1");
  // Having the reply shows that a1 has ended, so from here the close is held by b1 alone.
  EXPECT_EQ(next_reply(stream), "a1");
  EXPECT_TRUE(stays_waiting("bye"));
  dispatch_.release("b1");
  EXPECT_EQ(next_reply(stream), "b1");
  ASSERT_TRUE(dispatch_.wait_started(3));
  dispatch_.release("bye");
  // With this gate open, a late request that was read after all would run and put its own reply
  // where the end is expected.
  dispatch_.release("late");
  EXPECT_EQ(next_reply(stream), "bye");
  // The client never half-closed: the stream still ends after the close.
  EXPECT_EQ(next_reply(stream), "<end>");
  EXPECT_FALSE(dispatch_.has_started("late"));
  // One pull each for a1, b1 and bye. A fourth would be counted even while it waited, so this
  // shows that the reader stopped at the close.
  EXPECT_EQ(stream.client->pulls(), 3);
}

TEST_F(ModelJoinStreamTest, StreamsAreNotOrderedAgainstEachOther) {
  auto first = open(32);
  auto second = open(32);
  first.client->send(predict("one", "A"));
  ASSERT_TRUE(dispatch_.wait_started(1));
  // Names the same env id as the held request of the first stream, so it can start only if each
  // stream keeps its own order. The close behind it likewise waits for "two" but not for "one".
  second.client->send(predict("two", "A"));
  second.client->send(close("two-close"));
  ASSERT_TRUE(dispatch_.wait_started(2)) << "the second stream waited for the first";
  dispatch_.release("two");
  ASSERT_TRUE(dispatch_.wait_started(3)) << "the close waited for the other stream";
  dispatch_.release_all();
  // A request lets its successors go before it writes its reply, so "two-close" may answer ahead
  // of "two"; the shared first three letters accept either order.
  EXPECT_EQ(next_reply(second).substr(0, 3), "two");
  EXPECT_EQ(next_reply(second).substr(0, 3), "two");
  EXPECT_EQ(next_reply(second), "<end>");
  // This stream was sent no close, so it needs the half-close to end.
  first.client->half_close();
  EXPECT_EQ(next_reply(first), "one");
  EXPECT_EQ(next_reply(first), "<end>");
}

TEST_F(ModelJoinStreamTest, AnInboundErrorEndsTheIntakeAndTakenRequestsAreAnswered) {
  base::log::LogCapture capture;
  auto stream = open(32);
  stream.client->send(predict("a1", "A"));
  ASSERT_TRUE(dispatch_.wait_started(1));
  // Arrives while a1 is still held: the error stops the intake, yet a1 runs on and its reply goes
  // out before the end.
  stream.client->fail(wire::GrpcStatus{wire::GrpcCode::Internal, "stream reset", {}});
  dispatch_.release("a1");
  EXPECT_EQ(next_reply(stream), "a1");
  EXPECT_EQ(next_reply(stream), "<end>");
  const auto events = capture.with_message("model join stream closed: status: Internal, message: stream reset");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Debug);
  EXPECT_EQ(events[0].target, kServerLogTarget);
}

TEST_F(ModelJoinStreamTest, ACancelledClientLeavesRunningRequestsToFinish) {
  base::log::LogCapture capture;
  auto [activity, events] = base::make_unbounded_channel<wire::SessionActivity>();
  // The sender is passed as an lvalue and so copied; the test's own copy keeps the channel open
  // after the stream is done. The loop below therefore stops at six events, two for each of three
  // requests, or at the deadline.
  auto stream = open(32, activity);
  for (const char* env : {"A", "B", "C"}) stream.client->send(predict(std::string("r") + env, env));
  ASSERT_TRUE(dispatch_.wait_started(3));
  stream.replies.reset();  // the client cancelled the call
  dispatch_.release_all();
  // The stub records an end before its task tries to write the reply, so this alone does not show
  // that the warnings are out; they are counted after the activity events.
  ASSERT_TRUE(dispatch_.wait_ended(3));
  stream.client->half_close();

  // Each request reports Started then Ended once; the last Ended comes
  // with its task's end, just after its WARN.
  std::vector<wire::SessionActivity> seen;
  run([&]() -> asio::awaitable<void> {
    while (seen.size() < 6) {
      auto raced = co_await base::race(events.recv(), base::deadline_after(kPatience));
      if (!raced.finished() || !raced.value()) break;
      seen.push_back(*raced.value());
    }
  }());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), wire::SessionActivity::Started), 3);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), wire::SessionActivity::Ended), 3);
  const auto warned = capture.with_message(kModelReplyReceiverClosed);
  EXPECT_EQ(warned.size(), 3u);
  for (const auto& event : warned) EXPECT_EQ(event.level, base::log::Level::Warn);
}

TEST_F(ModelJoinStreamTest, AThrowingDispatchIsAnsweredAsInternalAndTheStreamGoesOn) {
  auto stream = open(32);
  // Opens the latch before any request exists, so both requests below pass straight through their
  // gates.
  dispatch_.release_all();
  stream.client->send(predict("throw-1", "A"));
  pb::JoinResponse reply;
  ASSERT_EQ(next_reply(stream, &reply), "throw-1");
  const auto* error = std::get_if<pb::ModelError>(&reply.kind);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 10);
  EXPECT_EQ(error->message, "stub dispatch blew up");
  EXPECT_FALSE(error->is_recoverable);
  // Set on the fault path as well, although the dispatch produced no reply of its own.
  EXPECT_TRUE(reply.endpoint_total_ns.has_value());

  // Its successor on the same env id is not held back.
  stream.client->send(predict("after", "A"));
  EXPECT_EQ(next_reply(stream), "after");
  stream.client->half_close();
  EXPECT_EQ(next_reply(stream), "<end>");
}

TEST_F(ModelJoinStreamTest, ARefusedTokenStartsNothing) {
  auto state = std::make_shared<ModelServiceState>();
  state->route_token = "s3cret";
  ModelServiceHandler handler(state, dispatch_.dispatch());
  auto client = std::make_shared<ClientMessages>();
  // Queued before the call, so a reader started by mistake would have a request to take and
  // dispatch.
  client->send(predict("p", "A"));
  wire::GrpcMetadata metadata;
  metadata.emplace("authorization", "wrong");
  auto refused = run(handler.Join({metadata, wire::InboundStream<pb::JoinRequest>(client)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (wire::GrpcStatus{wire::GrpcCode::Unauthenticated, "invalid route token", {}}));
  // A stream's tasks are detached and could still act after Join has returned, so they are given
  // time before the counts are checked.
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(client->pulls(), 0);
  EXPECT_TRUE(dispatch_.started().empty());
}

TEST(EnvOrderTable, SetTailsArePrunedAndDroppedTicketsReleaseWaiters) {
  EnvOrderTable table;
  {
    OrderTicket first = table.ticket_for_env("A");
    first.fire();
  }
  OrderTicket second = table.ticket_for_env("B");  // prunes A's set tail
  // Only B's entry is left. Without the pruning this would be 2, and a long stream would keep an
  // entry for each env id it had ever named.
  EXPECT_EQ(table.size(), 1u);
  // A request without an env id neither waits for anything nor leaves an entry for others to wait
  // on.
  OrderTicket none = table.ticket_for_env(std::nullopt);
  EXPECT_TRUE(none.waits.empty());
  EXPECT_EQ(table.size(), 1u);
  // Takes B's tail as its one wait and empties the table. It has no completions because the stream
  // starts nothing after a close.
  OrderTicket closing = table.ticket_for_close();
  EXPECT_EQ(closing.waits.size(), 1u);
  EXPECT_TRUE(closing.completions.empty());
  EXPECT_EQ(table.size(), 0u);
  // A request that ends without firing (its ticket dropped) still lets
  // its successor go on.
  second = OrderTicket{};
  // A value means that the wait has settled, be it by firing or by the ticket being dropped;
  // try_recv looks without blocking.
  EXPECT_TRUE(closing.waits[0].try_recv().has_value());
}

}  // namespace model_join_stream_test
}  // namespace tavrel::model
