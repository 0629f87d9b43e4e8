// The model server run over loopback: shutdown by Shutdown call, idle
// timeout and drain, the close hook and its timeout, bind failures, the
// health service, client pings on an idle Join stream and the message
// limit.
#include "model/server/model_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "base/test_runtime_fixture.h"
#include "base/timed.h"
#include "model/engine/model_engine.h"
#include "model/server/internal/model_join_stream.h"
#include "model/server/internal/serving_health_service.h"
#include "model/server/testing/model_dispatch_fixture.h"
#include "model/testing/engine_test_routes.h"
#include "model/testing/scripted_configure_hook.h"
#include "model/testing/scripted_model_worker.h"
#include "wire/client_call.h"
#include "wire/grpc_client_call.h"
#include "wire/handshake.h"
#include "wire/http2_test_client.h"
#include "wire/loopback_socket_testing.h"
#include "wire/message_limits.h"
#include "wire/proto_message.h"
#include "wire/raw_http2_call_testing.h"

namespace tavrel::model {
namespace model_server_test {

namespace pb = wire::model_pb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ServeOutcome = std::expected<void, wire::ServiceError>;

// Upper bound for waits that a passing test ends early. It is spent in full only when something
// hangs, so it can be generous without slowing a good run.
constexpr auto kPatience = 10s;

// The client's side of one Join stream.
struct JoinClient {
  // Optional so that a test can reset it: dropping the sender ends the client's half of the stream
  // while `replies` can still be read to its end.
  std::optional<base::BoundedSender<pb::JoinRequest>> requests;
  // Stays empty when the call could not be opened, so next() may be used only on a stream whose
  // open succeeded.
  std::optional<wire::InboundStream<pb::JoinResponse>> replies;
};

// Runs a real server as a task of the fixture's runtime while the test thread blocks in run() and
// on futures. Each start() needs one matching outcome(), which takes the result. A test that wants
// another worker, hook or gate sets it before start(), because the engine is built there from
// worker_ and hook_.
class ModelServeTest : public base::RuntimeFixture {
 protected:
  // Clients go first, since an open Join stream can hold a drain open. The two polling loops share
  // one deadline, so a leaked handler or route delays teardown by about 5 seconds in total instead
  // of hanging it.
  ~ModelServeTest() override {
    joins_.clear();
    wire::wait_for_client_calls(5s);
    // A server whose drain was cut finishes in the background and then
    // releases its services, which hold executors of this fixture's
    // runtime: wait for that before the runtime goes.
    const auto until = Clock::now() + 5s;
    // Each weak pointer expires when the last owner of that run's handlers lets go, which is the
    // sign that its services are gone.
    for (auto& served : served_) {
      while (!served.expired() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    }
    // An ended stream releases its routes in a task of its own, which must
    // not be left suspended when the runtime goes.
    for (const std::string& env_id : resolved_) {
      // Checks the engine of the latest start(). The null test covers tests that run no server
      // through start().
      while (engine_ && engine_->lookup_route(env_id) != nullptr && Clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  // Starts the server on a free port of 127.0.0.1 with `options`.
  void start(wire::ServeOptions options, wire::GrpcServerOptions grpc = {}) {
    // A new engine for each start, over the current worker and hook. A test that starts twice
    // without replacing worker_ therefore sees the counts of both runs added up.
    engine_ = engine_new(*rt_, worker_, hook_);
    auto started = run(start_model_server(std::move(options), wire::BindAddress{"127.0.0.1", 0}, engine_, "", grpc));
    // GoogleTest evaluates the streamed message only after the check has failed, so error() is not
    // called on a result that holds a value.
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // What the test needs later is taken out here, because *started is moved into the server's
    // task below.
    port_ = started->port;
    lifecycle_ = started->lifecycle;
    // Held weakly, so that the fixture can watch the handlers go without keeping them alive
    // itself.
    served_.push_back(started->served.handlers);
    started_at_ = Clock::now();
    auto running = std::make_shared<std::promise<ServeOutcome>>();
    result_ = running->get_future();
    // The lambda captures nothing and gets its state as parameters: parameters are kept in the
    // coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement.
    rt_->spawn([](StartedModelServer server, std::shared_ptr<std::promise<ServeOutcome>> done,
                  Clock::time_point* ended) -> asio::awaitable<void> {
      auto outcome = co_await run_model_server(std::move(server));
      *ended = Clock::now();
      // Set after the end time is written, so a test that has seen the future become ready can
      // read ended_at_ without a race.
      done->set_value(std::move(outcome));
    }(std::move(*started), running, &ended_at_));
  }

  // A timeout of the wait means the run has not ended. It takes the full `after` when the server
  // is still up, and leaves the result in the future for outcome().
  bool still_serving(std::chrono::milliseconds after) {
    return result_.wait_for(after) == std::future_status::timeout;
  }
  // Takes the result out of the future, so it can be called once per start(). A run that does not
  // end by itself is recorded as a failure and then pushed to its end, so that the rest of the
  // program can go on.
  ServeOutcome outcome() {
    EXPECT_EQ(result_.wait_for(kPatience), std::future_status::ready) << "the run did not end";
    if (result_.wait_for(0s) != std::future_status::ready) {
      // Cancelling the client streams lets any drain end.
      lifecycle_.request_shutdown("test over");
      // This destroys the clients, so references from open_join() are dead after a run that had to
      // be forced to end.
      joins_.clear();
      result_.wait();
    }
    return result_.get();
  }
  std::chrono::milliseconds run_length() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended_at_ - started_at_);
  }

  std::shared_ptr<grpc::Channel> channel(grpc::ChannelArguments args = wire::client_channel_arguments()) {
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args);
  }

  // Opens a stream on the given channel, or on a new one when `on` is null. The returned reference
  // stays good while its entry is in joins_, as adding to the back of a deque or popping others
  // from its front does not move it.
  JoinClient& open_join(std::shared_ptr<grpc::Channel> on = nullptr) {
    auto [tx, rx] = base::make_bounded_channel<pb::JoinRequest>(8);
    auto opened = run(wire::bidi_call<pb::JoinResponse, pb::JoinRequest>(on ? on : channel(),
                                                                          wire::ModelServiceMessages::kJoinPath, {},
                                                                          std::move(rx)));
    EXPECT_TRUE(opened.has_value());
    // Added even when the open failed, so that there is an object to return; its `replies` is then
    // empty.
    auto& client = joins_.emplace_back();
    client.requests.emplace(std::move(tx));
    if (opened) client.replies.emplace(std::move(opened->message));
    return client;
  }
  // Success means that the channel took the request, not that the server has seen it. Tests that
  // need the latter wait for a reply.
  void send(JoinClient& client, pb::JoinRequest request) {
    EXPECT_TRUE(run(client.requests->send(std::move(request))).has_value());
  }
  // The next reply, nullopt at the end of the stream; fails on a status.
  std::optional<pb::JoinResponse> next(JoinClient& client) {
    // Two layers: the outer result fails when the stream ended with an error status, the inner
    // optional is empty when it ended cleanly. Both come back as nullopt, but only the first fails
    // the test.
    auto item = run(client.replies->next());
    EXPECT_TRUE(item.has_value()) << item.error().message;
    if (!item || !*item) return std::nullopt;
    return std::move(**item);
  }

  // A refusal is not a failed call: the server still answers with a response, whose `accepted` is
  // false. Callers check both.
  wire::GrpcResult<wire::GrpcResponse<pb::ShutdownResponse>> shutdown_call() {
    pb::ShutdownRequest request;
    request.base = wire::core_pb::ShutdownRequest{"test"};
    return run(wire::unary_call<pb::ShutdownResponse>(channel(), wire::ModelServiceMessages::kShutdownPath,
                                                      wire::GrpcRequest<pb::ShutdownRequest>{{}, request}));
  }

  // Resolves `env_id` on an echo route through `client`.
  void resolve(JoinClient& client, const std::string& env_id) {
    // Recorded before anything can fail, so that the destructor waits for this route even when the
    // check below stops the helper.
    resolved_.push_back(env_id);
    // Scripted before the request goes out, because the server may reach the hook as soon as it is
    // sent.
    hook_->script(std::optional<ServedRoute>(testing::echo_route()));
    send(client, testing::resolve_request(env_id));
    auto reply = next(client);
    // A fatal failure returns from this helper alone, so a caller that must stop too has to ask
    // HasFatalFailure().
    ASSERT_TRUE(reply && std::holds_alternative<pb::ResolveAdapterResponse>(reply->kind));
  }

  std::shared_ptr<testing::ScriptedModelWorker> worker_ = std::make_shared<testing::ScriptedModelWorker>();
  std::shared_ptr<testing::ScriptedConfigureHook> hook_ = std::make_shared<testing::ScriptedConfigureHook>();
  std::shared_ptr<ModelEngine> engine_;
  int port_ = 0;
  // Replaced in start() by the handle of the running server. Until then, shutdown requests made
  // through it reach no server.
  wire::Lifecycle lifecycle_ = wire::lifecycle_new();
  std::future<ServeOutcome> result_;
  Clock::time_point started_at_;
  // Written by the server's task, so it may be read only after outcome() has returned.
  Clock::time_point ended_at_;
  // A deque because tests hold references to earlier clients while they open more; a vector could
  // move them when it grows.
  std::deque<JoinClient> joins_;
  std::vector<std::weak_ptr<void>> served_;
  std::vector<std::string> resolved_;
};

TEST_F(ModelServeTest, ShutdownCallsStopTheRunOnlyWhenAllowed) {
  {
    start({});
    auto refused = shutdown_call();
    // The call itself succeeds in both runs; only the flag in the reply tells them apart.
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->message.base->accepted);
    EXPECT_TRUE(still_serving(200ms));
    auto& client = open_join();
    send(client, testing::reset_request(std::nullopt, {}));
    EXPECT_TRUE(next(client).has_value()) << "serving went on";
    // Ending the stream matters here: these options set no drain timeout, so an open stream would
    // keep the run from finishing.
    client.requests.reset();
    EXPECT_FALSE(next(client).has_value());
    lifecycle_.request_shutdown("test over");
    EXPECT_TRUE(outcome().has_value());
  }
  {
    wire::ServeOptions options;
    options.allow_remote_shutdown = true;
    start(options);
    auto accepted = shutdown_call();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE(accepted->message.base->accepted);
    auto served = outcome();
    EXPECT_TRUE(served.has_value()) << served.error().message();
  }
  // The same worker_ serves both runs, so one close for each gives two.
  EXPECT_EQ(worker_->count(testing::WorkerOp::OnClose), 2u) << "once per run";
}

// As for the environment server: a call opened on a connection still open
// after an accepted Shutdown (the client's own held Join stream keeps the
// server draining) is Unavailable, not Cancelled.
TEST_F(ModelServeTest, ACallOnAnOpenConnectionAfterAnAcceptedShutdownIsUnavailable) {
  wire::ServeOptions options;
  options.allow_remote_shutdown = true;
  // Long enough for the drain to leave stream 1 open while the late call is made, yet still a
  // bound if the test goes wrong.
  options.drain_timeout_seconds = 20s;
  start(options);
  auto encoded = [](const auto& message) {
    auto bytes = wire::proto::encode_to_vector(message);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  // The client's own Join stream stays open: the server drains it, and gRPC
  // keeps the connection for it.
  auto connection = std::make_unique<wire::testing::RawConnection>(port_);
  ASSERT_TRUE(connection->connected());
  // The numbers 1, 3 and 5 are HTTP/2 stream ids: a client's streams are odd and must rise on one
  // connection.
  connection->open(1, wire::ModelServiceMessages::kJoinPath);
  pb::ShutdownRequest bye;
  bye.base = wire::core_pb::ShutdownRequest{"going"};
  connection->call(3, wire::ModelServiceMessages::kShutdownPath, encoded(bye));
  ASSERT_TRUE(connection->wait_for(3, 10s).ended) << "no answer to the Shutdown";
  // The port closes before the server's shutdown starts.
  const auto give_up = Clock::now() + 10s;
  while (!wire::testing::loopback_port_refuses(port_) && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  // The answer to the Shutdown can arrive before the server stops listening. Without this wait the
  // next call might still be served in the normal way, and the test would depend on timing.
  ASSERT_TRUE(wire::testing::loopback_port_refuses(port_));

  pb::HandshakeRequest hello;
  hello.base = wire::handshake_request_base("tavrel-test-client");
  connection->call(5, wire::ModelServiceMessages::kHandshakePath, encoded(hello));
  const auto after = connection->wait_for(5, 10s);
  ASSERT_TRUE(after.ended) << "no status for the call (reset: " << after.reset << ", code " << after.reset_code << ")";
  // gRPC status 14 is UNAVAILABLE; CANCELLED would be 1.
  EXPECT_EQ(after.field("grpc-status"), "14");
  EXPECT_EQ(after.field("grpc-message"), "server shutting down");
  // A wait of zero just looks at the present state. The held stream must still be open, as it is
  // the reason the connection survived to carry the late call.
  EXPECT_FALSE(connection->wait_for(1, 0ms).ended) << "the held stream went on";
  connection.reset();  // the stream ends with its connection, and so does the drain
  EXPECT_TRUE(outcome().has_value());
}

TEST_F(ModelServeTest, IdleTimeoutCountsRequestsNotStreams) {
  wire::ServeOptions options;
  options.idle_timeout_seconds = 300ms;
  // The idle stream stays open through the drain, which this cuts.
  options.drain_timeout_seconds = 100ms;
  start(options);
  auto& client = open_join();
  resolve(client, "A");
  // A request in progress keeps the server up past the timeout.
  auto gate = worker_->gate_call(testing::WorkerOp::Predict, 1);
  send(client, testing::predict_request("A", {"ep"}));
  // The quiet period below must start with the predict already inside the model, or the test would
  // not show that work in progress holds off the timeout.
  gate->wait_until_reached();
  // 700ms is more than twice the idle timeout of 300ms, so a server that ignored the running
  // request would have stopped by now.
  EXPECT_TRUE(still_serving(700ms));
  gate->open();
  ASSERT_TRUE(next(client).has_value());
  // Then the open but idle stream does not.
  const auto idle_from = Clock::now();
  auto served = outcome();
  EXPECT_TRUE(served.has_value()) << served.error().message();
  // Tells this end apart from one asked for by a call or by the test.
  EXPECT_EQ(lifecycle_.shutdown_reason(), "idle timeout");
  // Nominally 300ms idle plus 100ms of drain, 400ms in all. The bound is 50ms lower because the
  // server may have begun counting before the client saw the reply and read its clock.
  EXPECT_GE(ended_at_ - idle_from, 350ms);
  EXPECT_LT(ended_at_ - idle_from, 5s);
}

TEST_F(ModelServeTest, DrainTimeoutCutsAHeldStreamAndWithoutOneTheRunWaits) {
  {
    wire::ServeOptions options;
    options.drain_timeout_seconds = 200ms;
    start(options);
    auto& held = open_join();
    send(held, testing::reset_request(std::nullopt, {}));
    // The round trip proves that the server has the stream open. Otherwise the shutdown could come
    // first and find nothing to drain.
    ASSERT_TRUE(next(held).has_value());
    const auto asked = Clock::now();
    lifecycle_.request_shutdown("test");
    auto served = outcome();
    // Cutting a stream at the drain timeout still counts as a clean run, not as an error.
    EXPECT_TRUE(served.has_value()) << served.error().message();
    // The bound sits 50ms under the 200ms timeout to allow for timer slack; the upper one is loose
    // for slow machines.
    EXPECT_GE(ended_at_ - asked, 150ms);
    EXPECT_LT(ended_at_ - asked, 5s);
    joins_.clear();
  }
  {
    start({});
    auto& held = open_join();
    send(held, testing::reset_request(std::nullopt, {}));
    ASSERT_TRUE(next(held).has_value());
    lifecycle_.request_shutdown("test");
    EXPECT_TRUE(still_serving(500ms)) << "the drain did not wait for the open stream";
    held.requests.reset();  // the client ends its stream
    // The server closes the connection right after the stream's status:
    // the status still arrives, a clean end.
    EXPECT_FALSE(next(held).has_value()) << "a reply after the client ended its stream";
    auto served = outcome();
    EXPECT_TRUE(served.has_value()) << served.error().message();
  }
}

TEST_F(ModelServeTest, ACloseReleasesOnlyTheRoutesOfItsOwnStream) {
  start({});
  auto& mine = open_join();
  auto& theirs = open_join();
  resolve(mine, "A");
  resolve(theirs, "B");
  send(mine, testing::close_request());
  // The reply is awaited before the table is read. The lookup below does not poll, so the test
  // requires the routes to be gone by the time the close is answered.
  auto closed = next(mine);
  ASSERT_TRUE(closed && std::holds_alternative<pb::CloseParticipantResponse>(closed->kind));
  EXPECT_EQ(engine_->lookup_route("A"), nullptr);
  EXPECT_NE(engine_->lookup_route("B"), nullptr) << "another client's route";
  // The lookup shows that the route is still listed; this predict shows that it still works.
  send(theirs, testing::predict_request("B", {"ep"}));
  auto predicted = next(theirs);
  ASSERT_TRUE(predicted.has_value());
  EXPECT_TRUE(std::holds_alternative<pb::PredictResponse>(predicted->kind)) << wire::proto::debug_text(*predicted);
  lifecycle_.request_shutdown("test over");
  // Both streams are still open and there is no drain timeout, so the run could not end without
  // this.
  joins_.clear();
  EXPECT_TRUE(outcome().has_value());
}

TEST_F(ModelServeTest, TheRoutesOfAStreamGoWhenItEnds) {
  start({});
  // Clients dropped without a close, over a few connections.
  constexpr int kClients = 300;
  // Clients take the channels in turn by i % 3: clients 0, 3 and 6 share the first, and each
  // channel carries 100 of the 300.
  std::vector<std::shared_ptr<grpc::Channel>> channels{channel(), channel(), channel()};
  for (int i = 0; i < kClients; ++i) {
    auto& client = open_join(channels[i % channels.size()]);
    resolve(client, "env-" + std::to_string(i));
    ASSERT_FALSE(HasFatalFailure());
  }
  // Opened last on purpose: popping from the front until one client is left drops the other 300
  // and keeps this one.
  auto& keeper = open_join();
  resolve(keeper, "kept");
  // Shows that the routes were there to begin with, so that a count of zero later means they were
  // released.
  ASSERT_NE(engine_->lookup_route("env-0"), nullptr);
  while (joins_.size() > 1) joins_.pop_front();
  const auto until = Clock::now() + kPatience;
  int left = kClients;
  while (left > 0 && Clock::now() < until) {
    // Every round counts afresh: each route still found adds one, and the loop ends at zero or at
    // the deadline.
    left = 0;
    for (int i = 0; i < kClients; ++i) left += engine_->lookup_route("env-" + std::to_string(i)) != nullptr;
    if (left > 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, 0) << "routes left behind by ended streams";
  EXPECT_NE(engine_->lookup_route("kept"), nullptr) << "a stream still open keeps its route";
  lifecycle_.request_shutdown("test over");
  joins_.clear();
  EXPECT_TRUE(outcome().has_value());
}

TEST_F(ModelServeTest, ACloseHookPastItsTimeoutIsATimeoutError) {
  wire::ServeOptions options;
  options.close_timeout_seconds = 250ms;
  options.allow_remote_shutdown = true;
  // Set before the server starts and opened only after the result is in, so the close hook is sure
  // to outlast its 250ms.
  auto gate = worker_->gate_call(testing::WorkerOp::OnClose, 1);
  start(options);
  lifecycle_.request_shutdown("test");
  auto served = outcome();
  // Opened ahead of the checks: a fatal failure returns from the test, and the blocked hook must
  // be let go in that case as well.
  gate->open();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), "timeout after 250ms");
}

// Needs no server, as the joining is a plain function of two outcomes. The two errors differ in
// kind and text, so returning the wrong one would show.
TEST(JoinModelServerResults, EitherFailureAloneOrBothJoined) {
  const auto transport = wire::ServiceError::server("transport error");
  const auto late = wire::ServiceError::timeout(250ms);
  using Outcome = std::expected<void, wire::ServiceError>;
  EXPECT_TRUE(join_model_server_results({}, {}, "model server failed").has_value());
  // A single failure comes back unchanged, without the given text in front of it.
  EXPECT_EQ(join_model_server_results(std::unexpected(transport), {}, "model server failed").error(), transport);
  EXPECT_EQ(join_model_server_results({}, std::unexpected(late), "model server failed").error(), late);
  // With two failures the result is a new internal error: the given text, then the transport
  // error, then that of the close hook.
  const Outcome both = join_model_server_results(std::unexpected(transport), std::unexpected(late), "model server failed");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(),
            "internal error: model server failed: server error: transport error; close hook failed: timeout after 250ms");
}

TEST_F(ModelServeTest, APortInUseFailsWithTheSystemsReasonAndClosesNothing) {
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname below reads back
  // which. It is in network byte order, hence ntohs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto port = ntohs(address.sin_port);

  auto engine = engine_new(*rt_, worker_, hook_);
  // The other socket is held until this returns, so the bind has to fail and the call comes back
  // without serving.
  auto served = run(model_serve(wire::BindAddress{"127.0.0.1", port}, {}, engine, ""));
  ::close(held);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), "server error: Address already in use");
  // The close hook belongs to a server that ran; a failed bind must not call it.
  EXPECT_EQ(worker_->count(testing::WorkerOp::OnClose), 0u);
}

TEST_F(ModelServeTest, HealthReportsTheWholeServerOnly) {
  start({});
  auto check = [&](const std::string& service) {
    // The request is encoded by hand: field 1 as a string is tag 0x0a, a length and the bytes. The
    // 28 letters and dots of the service name below give 0x0a 0x1c and then the name. One length
    // byte is enough up to 127. An empty name is an empty message.
    std::string request = service.empty() ? std::string() : std::string{'\x0a', static_cast<char>(service.size())} + service;
    grpc::Slice slice(request);
    grpc::ByteBuffer sent(&slice, 1);
    grpc::ByteBuffer received;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kPatience);
    // Kept in a local because the call below gets a bare pointer to the channel.
    auto link = channel();
    const grpc::internal::RpcMethod method("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC);
    const grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        link.get(), method, &context, sent, &received);
    std::vector<grpc::Slice> slices;
    std::string reply;
    // A received buffer may be in several slices, which are joined here. After a failed call the
    // reply stays empty, so only its code is worth checking.
    if (status.ok() && received.Dump(&slices).ok()) {
      for (auto& s : slices) reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return std::pair{status.error_code(), reply};
  };
  // In the gRPC health protocol an empty service name asks about the server as a whole.
  EXPECT_EQ(check(""), std::pair(grpc::StatusCode::OK, encode_health_response(kHealthServing)));
  EXPECT_EQ(check("tavrel.model.v1.ModelService").first, grpc::StatusCode::NOT_FOUND);
  lifecycle_.request_shutdown("test over");
  EXPECT_TRUE(outcome().has_value());
}

TEST_F(ModelServeTest, AnIdleJoinStreamOutlivesManyClientPings) {
  wire::GrpcServerOptions grpc;
  // A gRPC server closes a connection whose pings come too fast. The client below pings every
  // 100ms, half as often as this allows.
  grpc.min_recv_ping_interval = 50ms;
  start({}, grpc);
  auto args = wire::client_channel_arguments();
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 100);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 2000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts gRPC's limit on pings sent without data between them; with a limit the client would
  // fall quiet on the idle stream and the test would prove little.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto& client = open_join(channel(args));
  std::this_thread::sleep_for(1200ms);  // about a dozen pings
  // A reply on the same stream shows that neither it nor its connection was dropped during the
  // pings.
  send(client, testing::reset_request(std::nullopt, {}));
  EXPECT_TRUE(next(client).has_value());
  client.requests.reset();
  EXPECT_FALSE(next(client).has_value());
  lifecycle_.request_shutdown("test over");
  EXPECT_TRUE(outcome().has_value());
}

// A Handshake request of exactly `size` bytes posted by libcurl, its body
// made up as it is sent: an empty base, then an unknown field of zeros
// filling the rest, so the test holds no copy of it.
wire::testing::Http2Reply post_handshake_of_size(int port, std::uint32_t size) {
  // Protobuf's variable-length number: seven bits a byte, lowest first, with the top bit set on
  // all but the last. 300 becomes 0xAC 0x02.
  auto varint = [](std::uint32_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    out.push_back(static_cast<char>(v));
    return out;
  };
  // The length 2 is given because the text contains a zero byte, where a plain C string would end.
  // The third byte is the tag of field 15 with a length, 0x7A.
  const std::string head = std::string("\x0a\x00", 2) + static_cast<char>((15 << 3) | 2);
  // The padding's own length takes space too, so it is shrunk until everything fits. For 268435456
  // it starts at 268435453; with 3 bytes of head and 4 of length that is 4 too many, so it ends at
  // 268435449.
  std::uint32_t padding = size - static_cast<std::uint32_t>(head.size());
  while (head.size() + varint(padding).size() + padding > size) --padding;
  wire::testing::StreamedBodyState body;
  // The gRPC frame prefix: a zero byte for an uncompressed message, then its size in four bytes,
  // highest first. 268435456 gives 10 00 00 00 in hex.
  body.prefix.push_back('\0');
  for (int shift = 24; shift >= 0; shift -= 8) body.prefix.push_back(static_cast<char>((size >> shift) & 0xFF));
  body.prefix += head + varint(padding);
  body.remaining = padding;

  wire::testing::Http2Reply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(wire::ModelServiceMessages::kHandshakePath);
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/grpc");
  headers = curl_slist_append(headers, "te: trailers");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Speaks HTTP/2 from the first byte on a plain connection, with no upgrade from HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &wire::testing::read_streamed_body);
  // curl keeps just the pointer, as it does for the header list and the reply's parts, so all of
  // these must live until the transfer is done; the list is freed after it.
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &wire::testing::append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &wire::testing::collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.http_status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

TEST_F(ModelServeTest, AMessageOfTheLimitIsServedAndOneByteMoreRefused) {
  start({});
  auto at_limit = post_handshake_of_size(port_, wire::kMaxMessageSize);
  EXPECT_EQ(at_limit.get("grpc-status"), "0") << curl_easy_strerror(at_limit.result) << " "
                                              << wire::testing::percent_decode(at_limit.get("grpc-message"));
  EXPECT_FALSE(at_limit.body.empty()) << "no Handshake reply";
  // One more is refused at its prefix, before its body is sent (by a raw
  // client: libcurl may drop an answer that comes while it still sends).
  auto over = wire::testing::raw_http2_call(port_, {.path = std::string(wire::ModelServiceMessages::kHandshakePath),
                                                    .announced = wire::kMaxMessageSize + 1,
                                                    .body_bytes = 0,
                                                    .hold_open = false});
  ASSERT_TRUE(over.ended) << "no status for the call";
  // gRPC status 11 is OUT_OF_RANGE. The message is percent-encoded on the wire and so is decoded
  // before it is compared.
  EXPECT_EQ(over.field("grpc-status"), "11");
  EXPECT_EQ(wire::testing::percent_decode(over.field("grpc-message")),
            "Error, decoded message length too large: found 268435457 bytes, the limit is: 268435456 bytes");
  lifecycle_.request_shutdown("test over");
  EXPECT_TRUE(outcome().has_value());
}

// Requests side by side on one stream: each request waits in a blocking
// job, as a Python model's configure_fn and predict do, so a stream that
// ran them on its call's own thread would take them one at a time.
class ModelServeConcurrencyTest : public ModelServeTest {
 protected:
  // Replacing the runtime here is early enough, since the engine and the server take it from rt_
  // in start(), after construction.
  ModelServeConcurrencyTest() {
    // A blocking thread for every request a stream runs at once, and more.
    rt_ = std::move(*base::Runtime::create({.name_prefix = "serve-test", .worker_threads = 4, .blocking_threads = 40}));
  }
};

// Runs `open` after `after` unless now() ran it first: a request wrongly
// held up behind the one it opens is then answered late rather than never,
// and the test reads the order in which the replies came.
class OpenLater {
 public:
  // now() merely wakes the thread, so `open` runs once, on that thread and perhaps shortly after
  // now() has returned, however often now() is called.
  OpenLater(std::function<void()> open, std::chrono::milliseconds after) : open_(std::move(open)) {
    thread_ = std::thread([this, after] {
      std::unique_lock lock(mutex_);
      // The predicate covers a now() that came before the wait began, and wakeups without cause.
      // The lock is dropped before `open` runs, so a slow one does not block now().
      cv_.wait_for(lock, after, [this] { return done_; });
      lock.unlock();
      open_();
    });
  }
  OpenLater(const OpenLater&) = delete;
  OpenLater& operator=(const OpenLater&) = delete;
  // Also the way out for a test that stops at a fatal failure: the held requests are released, and
  // `open` has finished before its captures go.
  ~OpenLater() {
    now();
    thread_.join();
  }
  void now() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::function<void()> open_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

constexpr auto kHeldUpBound = 5s;

TEST_F(ModelServeConcurrencyTest, AStreamRunsAsManyRequestsAtOnceAsItHasPermits) {
  start({});
  // In place before any request is sent, so each resolve stops in the hook and can be counted
  // there.
  auto hold = hook_->hold_configures(*rt_);
  OpenLater safety([hold] { hold->open(); }, kHeldUpBound);
  auto& client = open_join();
  // One more than the permits: the last waits for one of them.
  const std::size_t count = kDefaultJoinPermits + 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string env_id = "env-" + std::to_string(i);
    resolved_.push_back(env_id);
    // Sent directly, not through resolve(), which would wait for a reply that cannot come while
    // the hook holds.
    send(client, testing::resolve_request(env_id));
  }
  EXPECT_TRUE(hold->wait_until_held(kDefaultJoinPermits, kHeldUpBound))
      << "at most " << hold->most_held() << " resolves were in flight at once";
  safety.now();
  std::uint32_t most_in_flight = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto reply = next(client);
    ASSERT_TRUE(reply && std::holds_alternative<pb::ResolveAdapterResponse>(reply->kind));
    most_in_flight = std::max(most_in_flight, reply->in_flight.value_or(0));
  }
  // Too few at once is caught by the wait above, too many here: the extra request may enter the
  // hook only after an earlier one has given up its permit.
  EXPECT_EQ(hold->most_held(), kDefaultJoinPermits) << "a request ran past the permits";
  EXPECT_EQ(most_in_flight, kDefaultJoinPermits);
  lifecycle_.request_shutdown("test over");
  joins_.clear();
  EXPECT_TRUE(outcome().has_value());
}

TEST_F(ModelServeConcurrencyTest, ASlowRequestHoldsUpOnlyTheLaterRequestsOfItsEnv) {
  // A's slow request, then a release of A, which must wait for it, then a
  // request of B, which must not: B is answered first, A's two in order.
  struct Case {
    const char* name;
    bool slow_resolve;  // else a predict waiting in the model
    pb::JoinRequest fast;
  };
  const std::vector<Case> cases{
      {"slow resolve, resolve beside it", true, testing::resolve_request("B")},
      {"slow resolve, predict beside it", true, testing::predict_request("B", {"ep-b"})},
      {"slow predict, resolve beside it", false, testing::resolve_request("B")},
      {"slow predict, release beside it", false, testing::release_request("B")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so that no script or gate is left over from the one before; they must
    // be in place before start() builds the engine.
    worker_ = std::make_shared<testing::ScriptedModelWorker>();
    hook_ = std::make_shared<testing::ScriptedConfigureHook>();
    start({});
    auto& client = open_join();
    // Done up front, because two of the cases predict on B or release it and so need its route.
    resolve(client, "B");
    pb::JoinRequest slow;
    std::function<void()> open_slow;
    if (c.slow_resolve) {
      // Holds configures of A alone, so that a resolve of B can pass.
      auto hold = hook_->hold_configures(*rt_, {"A"});
      slow = testing::resolve_request("A");
      open_slow = [hold] { hold->open(); };
    } else {
      // A predict needs a route, so A is resolved before the gate is set.
      resolve(client, "A");
      auto gate = worker_->gate_call(testing::WorkerOp::Predict, 1);
      slow = testing::predict_request("A", {"ep-a"});
      open_slow = [gate] { gate->open(); };
    }
    // The slow resolve does not pass through the helper that records ids. In the predict cases A
    // is listed twice, which costs the destructor just one more lookup.
    resolved_.push_back("A");
    // One answer for each resolve a case can still make: at most two, the slow one of A and the
    // one of B.
    hook_->script(std::optional<ServedRoute>(testing::echo_route()));
    hook_->script(std::optional<ServedRoute>(testing::echo_route()));
    // Saved now, as the request is moved away when it is sent.
    const std::string slow_id = slow.request_id;
    OpenLater safety(open_slow, kHeldUpBound);
    send(client, std::move(slow));
    send(client, testing::release_request("A"));
    send(client, c.fast);

    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
      auto reply = next(client);
      ASSERT_TRUE(reply.has_value());
      EXPECT_FALSE(std::holds_alternative<pb::ModelError>(reply->kind)) << wire::proto::debug_text(*reply);
      order.push_back(reply->request_id);
      // A is let go once the first reply is in. If B had wrongly waited behind A, that first reply
      // would be A's, after the 5 second bound, and the order check would fail.
      if (i == 0) safety.now();
    }
    EXPECT_EQ(order, (std::vector<std::string>{c.fast.request_id, slow_id, "A:release_adapter"}));
    lifecycle_.request_shutdown("test over");
    joins_.clear();
    EXPECT_TRUE(outcome().has_value());
  }
}

}  // namespace model_server_test
}  // namespace tavrel::model
