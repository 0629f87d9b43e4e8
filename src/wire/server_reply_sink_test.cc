// A Join whose replies the service writes itself, through a real server on
// 127.0.0.1: writers on several threads at once, the stream's end when the
// last writer goes, writers held back by a client that does not read, a
// reply over the encoding limit, and writes after the client went away.
#include "wire/server_reply_sink.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "base/oneshot.h"
#include "base/task_strand.h"
#include "base/timed.h"
#include "wire/grpc_client_call.h"
#include "wire/grpc_server_fixture.h"

namespace tavrel::wire {
namespace server_reply_sink_test {

using namespace std::chrono_literals;
using Writer = JoinReplyWriter<env_pb::JoinResponse>;
using Ends = BidiCallEnds<env_pb::JoinResponse, env_pb::JoinRequest>;

env_pb::JoinResponse reply(std::string id) {
  env_pb::JoinResponse response;
  response.request_id = std::move(id);
  return response;
}

// Join admits every call and hands the call's writer to `on_join`, on the
// call's strand; the other methods are not used.
class WritingService final : public EnvService {
 public:
  explicit WritingService(std::function<void(Writer)> on_join) : on_join_(std::move(on_join)) {}

  asio::awaitable<GrpcResult<GrpcResponse<env_pb::HandshakeResponse>>> Handshake(
      GrpcRequest<env_pb::HandshakeRequest>) override {
    co_return std::unexpected(unimplemented_method_status());
  }
  asio::awaitable<GrpcResult<GrpcResponse<JoinReplies>>> Join(
      GrpcRequest<InboundStream<env_pb::JoinRequest>> request) override {
    JoinWriterStart start = [on_join = on_join_, inbound = std::move(request.message)](Writer writer) mutable {
      on_join(std::move(writer));
    };
    co_return GrpcResponse<JoinReplies>{{}, std::move(start)};
  }
  asio::awaitable<GrpcResult<GrpcResponse<env_pb::ShutdownResponse>>> Shutdown(
      GrpcRequest<env_pb::ShutdownRequest>) override {
    co_return std::unexpected(unimplemented_method_status());
  }

 private:
  std::function<void(Writer)> on_join_;
};

// Writes "<prefix>-0" .. "<prefix>-<count-1>", stopping at the first
// refused write; the copy of the writer goes with the task's end.
asio::awaitable<void> write_numbered(Writer writer, std::string prefix, int count) {
  for (int k = 0; k < count; ++k) {
    auto writing = writer.write(reply(prefix + "-" + std::to_string(k)));
    if (!co_await std::move(writing)) co_return;
  }
}

// A reply carrying `frame` (shared, not copied, by every reply).
env_pb::JoinResponse reply_with(std::string id, const base::SharedBytes& frame) {
  auto response = reply(std::move(id));
  response.kind = env_pb::RenderResponse{.frame = frame, .format = 0};
  return response;
}

// Writes "<prefix>-0" .. "<prefix>-<count-1>" carrying `frame`, counting in
// `taken` every write that returned.
asio::awaitable<void> write_counted(Writer writer, std::string prefix, int count, base::SharedBytes frame,
                                    std::shared_ptr<std::atomic<int>> taken) {
  for (int k = 0; k < count; ++k) {
    auto writing = writer.write(reply_with(prefix + "-" + std::to_string(k), frame));
    if (!co_await std::move(writing)) co_return;
    taken->fetch_add(1);
  }
}

// Writes each reply of `ids` in turn and reports what each write returned.
asio::awaitable<void> write_all(Writer writer, std::vector<std::string> ids,
                                base::OneshotSender<std::vector<bool>> done) {
  std::vector<bool> taken;
  for (auto& id : ids) {
    auto writing = writer.write(reply(std::move(id)));
    taken.push_back(co_await std::move(writing));
  }
  done.send(std::move(taken));
}

// Writes "first", then "again" every few milliseconds until a write is
// refused (or a few seconds have passed); reports whether one was.
asio::awaitable<void> write_until_refused(Writer writer, base::OneshotSender<bool> done) {
  auto first = writer.write(reply("first"));
  (void)co_await std::move(first);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto writing = writer.write(reply("again"));
    if (!co_await std::move(writing)) {
      done.send(true);
      co_return;
    }
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  done.send(false);
}

class ServerReplySinkTest : public testing::GrpcServerFixture {
 protected:
  ServerReplySinkTest()
      : GrpcServerFixture({.name_prefix = "reply-sink", .worker_threads = 4, .blocking_threads = 1}) {}

  void serve(std::function<void(Writer)> on_join, MessageLimits limits = MessageLimits::system()) {
    EnvServiceServer server(std::make_shared<WritingService>(std::move(on_join)));
    if (limits.max_encoding) server.set_max_encoding_message_size(*limits.max_encoding);
    start_server(std::move(server));
  }

  std::optional<Ends> open() {
    auto channel = grpc::CreateCustomChannel(host_port(), grpc::InsecureChannelCredentials(),
                                             client_channel_arguments());
    auto opened = run(open_bidi_call<env_pb::JoinResponse, env_pb::JoinRequest>(
        std::move(channel), EnvServiceMessages::kJoinPath, GrpcMetadata{}));
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      return std::nullopt;
    }
    return std::move(opened->message);
  }

  // Every reply until the stream ends; its final status in `end`.
  std::vector<std::string> read_all(Ends& ends, GrpcStatus& end) {
    std::vector<std::string> ids;
    for (int guard = 0; guard < 10000; ++guard) {
      auto item = run(ends.replies.next());
      if (!item) {
        end = item.error();
        return ids;
      }
      if (!*item) return ids;
      ids.push_back((*item)->request_id);
    }
    ADD_FAILURE() << "the stream never ended";
    return ids;
  }

  template <class T>
  std::optional<T> wait_for(base::OneshotReceiver<T>& receiver) {
    return run([&]() -> asio::awaitable<std::optional<T>> {
      auto raced = co_await base::race(receiver.recv(), base::deadline_after(5s));
      if (!raced.finished() || !raced.value()) co_return std::nullopt;
      co_return std::move(*raced.value());
    }());
  }
};

TEST_F(ServerReplySinkTest, WritersOnSeveralThreadsAllArriveInTheirOwnOrderAndTheLastOneEndsTheStreamOk) {
  constexpr int kWriters = 4;
  constexpr int kEach = 60;
  serve([this](Writer writer) {
    for (int i = 0; i < kWriters; ++i) {
      std::string prefix = "w" + std::to_string(i);  // named: a coroutine's arguments are never temporaries
      asio::co_spawn(base::task_strand(runtime_->executor()), write_numbered(writer, std::move(prefix), kEach),
                     asio::detached);
    }
  });
  ASSERT_FALSE(HasFatalFailure());
  auto ends = open();
  ASSERT_TRUE(ends.has_value());
  GrpcStatus end;
  auto ids = read_all(*ends, end);
  EXPECT_TRUE(end.ok()) << end.message;
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kEach));
  std::map<std::string, int> next;
  for (const auto& id : ids) {
    auto dash = id.find('-');
    auto& expected = next[id.substr(0, dash)];
    EXPECT_EQ(id.substr(dash + 1), std::to_string(expected)) << id;
    ++expected;
  }
  EXPECT_EQ(next.size(), static_cast<std::size_t>(kWriters));
}

TEST_F(ServerReplySinkTest, AClientThatDoesNotReadHoldsEveryWriterBackAndLosesNothing) {
  // Several writers at once, as a model stream's request tasks write, each
  // reply far larger than the client's flow-control window: once the window
  // is full no write can end, and each writer must wait in its write with
  // its one reply instead of replies piling up in the server.
  constexpr int kWriters = 4;
  constexpr int kEach = 8;
  constexpr std::size_t kFrameBytes = std::size_t{1} << 20;
  // The window's worth, the write in flight and the one waiting for it,
  // with room to spare; far fewer than the replies to write.
  constexpr int kTakenAtMost = 8;
  const auto frame = base::SharedBytes::copy_of(std::string(kFrameBytes, 'f'));
  auto taken = std::make_shared<std::atomic<int>>(0);
  serve([this, frame, taken](Writer writer) {
    for (int i = 0; i < kWriters; ++i) {
      std::string prefix = "w" + std::to_string(i);
      asio::co_spawn(base::task_strand(runtime_->executor()),
                     write_counted(writer, std::move(prefix), kEach, frame, taken), asio::detached);
    }
  });
  ASSERT_FALSE(HasFatalFailure());
  auto ends = open();
  ASSERT_TRUE(ends.has_value());
  // Settled: no write taken for half a second.
  int settled = -1;
  for (auto unchanged_since = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - unchanged_since < 500ms;) {
    std::this_thread::sleep_for(20ms);
    const int now = taken->load();
    if (now != settled) {
      settled = now;
      unchanged_since = std::chrono::steady_clock::now();
    }
  }
  EXPECT_GE(settled, 1);
  EXPECT_LE(settled, kTakenAtMost) << "writes went on being taken for a client that reads nothing";

  GrpcStatus end;
  std::map<std::string, int> next;
  for (int guard = 0; guard < kWriters * kEach + 1; ++guard) {
    auto item = run(ends->replies.next());
    if (!item) {
      end = item.error();
      break;
    }
    if (!*item) break;
    const auto& id = (*item)->request_id;
    auto dash = id.find('-');
    auto& expected = next[id.substr(0, dash)];
    EXPECT_EQ(id.substr(dash + 1), std::to_string(expected)) << id;
    ++expected;
    const auto* render = std::get_if<env_pb::RenderResponse>(&(*item)->kind);
    ASSERT_TRUE(render != nullptr && render->frame.has_value()) << id;
    EXPECT_EQ(render->frame->size(), kFrameBytes) << id;
  }
  EXPECT_TRUE(end.ok()) << end.message;
  EXPECT_EQ(next, (std::map<std::string, int>{{"w0", kEach}, {"w1", kEach}, {"w2", kEach}, {"w3", kEach}}));
  EXPECT_EQ(taken->load(), kWriters * kEach);
}

TEST_F(ServerReplySinkTest, AReplyOverTheEncodingLimitEndsTheCallWithItsLengthAndRefusesLaterWrites) {
  auto [done, results] = base::make_oneshot<std::vector<bool>>();
  auto sender = std::make_shared<std::optional<base::OneshotSender<std::vector<bool>>>>(std::move(done));
  serve(
      [this, sender](Writer writer) {
        std::vector<std::string> ids{"small", std::string(200, 'x'), "after"};
        asio::co_spawn(runtime_->executor(), write_all(std::move(writer), std::move(ids), std::move(**sender)),
                       asio::detached);
      },
      MessageLimits{.max_decoding = std::nullopt, .max_encoding = 100});
  ASSERT_FALSE(HasFatalFailure());
  auto ends = open();
  ASSERT_TRUE(ends.has_value());
  GrpcStatus end;
  auto ids = read_all(*ends, end);
  EXPECT_EQ(ids, std::vector<std::string>{"small"});
  const auto large = proto::encode_segmented(reply(std::string(200, 'x'))).size;
  EXPECT_EQ(end, encoded_message_too_large_status(large, 100));
  auto taken = wait_for(results);
  ASSERT_TRUE(taken.has_value());
  // The reply over the limit was taken (it ended the call); the next one
  // finds the stream over.
  EXPECT_EQ(*taken, (std::vector<bool>{true, true, false}));
}

TEST_F(ServerReplySinkTest, AReplyOverTheEncodingLimitIsAnsweredWithItsLengthAndTheStreamGoesOn) {
  const auto frame = base::SharedBytes::copy_of(std::string(300, 'f'));
  auto [done, results] = base::make_oneshot<std::vector<bool>>();
  auto sender = std::make_shared<std::optional<base::OneshotSender<std::vector<bool>>>>(std::move(done));
  serve(
      [this, sender, frame](Writer writer) {
        asio::co_spawn(
            runtime_->executor(),
            [](Writer writer, base::SharedBytes frame,
               base::OneshotSender<std::vector<bool>> done) -> asio::awaitable<void> {
              std::vector<bool> taken;
              for (auto response : {reply("small"), reply_with("big", frame), reply("after")}) {
                auto writing = writer.write(std::move(response));
                taken.push_back(co_await std::move(writing));
              }
              done.send(std::move(taken));
            }(std::move(writer), frame, std::move(**sender)),
            asio::detached);
      },
      MessageLimits{.max_decoding = std::nullopt, .max_encoding = 100});
  ASSERT_FALSE(HasFatalFailure());
  auto ends = open();
  ASSERT_TRUE(ends.has_value());
  std::vector<env_pb::JoinResponse> replies;
  for (int guard = 0; guard < 10; ++guard) {
    auto item = run(ends->replies.next());
    ASSERT_TRUE(item.has_value()) << item.error().message;
    if (!*item) break;
    replies.push_back(std::move(**item));
  }
  ASSERT_EQ(replies.size(), 3U);
  EXPECT_EQ(replies[0], reply("small"));
  EXPECT_EQ(replies[2], reply("after"));
  // The request is answered under its own id with the refusal's text.
  const auto large = proto::encode_segmented(reply_with("big", frame)).size;
  EXPECT_EQ(replies[1].request_id, "big");
  const auto* error = std::get_if<env_pb::EnvError>(&replies[1].kind);
  ASSERT_NE(error, nullptr) << "the reply is an error";
  EXPECT_EQ(error->code, 10);
  EXPECT_FALSE(error->is_recoverable);
  EXPECT_EQ(error->message, fmt::format("Error, encoded message length too large: found {} bytes, the limit is: "
                                        "100 bytes",
                                        large));
  auto taken = wait_for(results);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, (std::vector<bool>{true, true, true}));
}

TEST_F(ServerReplySinkTest, WritesAfterTheClientWentAwayAreRefused) {
  auto [done, refused] = base::make_oneshot<bool>();
  auto sender = std::make_shared<std::optional<base::OneshotSender<bool>>>(std::move(done));
  serve([this, sender](Writer writer) {
    asio::co_spawn(runtime_->executor(), write_until_refused(std::move(writer), std::move(**sender)), asio::detached);
  });
  ASSERT_FALSE(HasFatalFailure());
  {
    auto ends = open();
    ASSERT_TRUE(ends.has_value());
    auto first = run(ends->replies.next());
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->request_id, "first");
  }  // dropping the reply stream cancels the call
  auto outcome = wait_for(refused);
  ASSERT_TRUE(outcome.has_value()) << "the writer never finished";
  EXPECT_TRUE(*outcome) << "writes went on being taken after the client cancelled";
}

}  // namespace server_reply_sink_test
}  // namespace tavrel::wire
