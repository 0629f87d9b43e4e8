// Endpoint token: client attachment, server extraction and comparison, alone
// and through a real gRPC call.
#include "wire/token.h"

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::wire {
namespace token_test {

// Checks the token rules in three layers: token_matches as a plain comparison, token_metadata and
// presented_token as writer and reader of the "authorization" entry, and the whole path through a
// loopback gRPC server. presented_token turns a malformed value into an empty one, and
// token_matches then decides what an empty value is worth. In the server tests RecordingService
// stores what presented_token read from each call, and call_with waits for a call to finish, so
// the recorded list is complete when a test reads it.
TEST(TokenMatches, Table) {
  struct Row {
    // Both texts are std::string so that the NUL row keeps its three bytes; as C strings both
    // sides would end after "a" and compare equal.
    std::string configured;
    std::string presented;
    bool accepted;
    const char* why;
  };
  const std::vector<Row> rows = {
      {"", "", true, "no token configured, none presented"},
      {"", "anything", true, "no token configured accepts any value"},
      {"secret", "secret", true, "equal"},
      {"secret", "secreT", false, "last byte differs"},
      {"secret", "Secret", false, "first byte differs"},
      {"secret", "secre", false, "one byte shorter"},
      {"secret", "secrets", false, "one byte longer"},
      {"secret", "", false, "nothing presented"},
      {std::string("a\0b", 3), std::string("a\0c", 3), false, "bytes after a NUL still count"},
      {"tab\there", "tab\there", true, "tab is an ordinary byte"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Argument order matters: an empty first argument accepts anything, while an empty second one
    // matches only an empty first.
    EXPECT_EQ(token_matches(row.configured, row.presented), row.accepted);
  }
}

using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// The metadata form the call adaptors take follows the same sending rule as
// request_with_token: a byte gRPC would abort on never reaches a call.
TEST(TokenMetadata, EmptyTokenSendsNothingAndUnsendableBytesAreRefused) {
  EXPECT_TRUE(token_metadata("")->empty());
  // The double blank would expose trimming or collapsing, and "~" is byte 126, the highest one
  // accepted.
  const auto sent = token_metadata("Bearer  s3cr3t ~!");
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ(sent->begin()->first, "authorization");
  EXPECT_EQ(sent->begin()->second, "Bearer  s3cr3t ~!");
  // The sender is stricter than the reader: a tab is refused here, yet presented_token accepts one
  // in a received value.
  for (const std::string token : {"sec\tret", "sec\nret", "caf\xc3\xa9", "sec\x7fret"}) {
    SCOPED_TRACE(::testing::PrintToString(token));
    const auto refused = token_metadata(token);
    ASSERT_FALSE(refused.has_value());
    // Each error layer adds its prefix, so the bare "invalid token" that request_with_token
    // reports appears here behind two of them.
    EXPECT_EQ(refused.error().message(), "transport error: invalid address: invalid token");
  }
}

TEST(PresentedToken, OnlyTabAndVisibleAsciiCount) {
  struct Row {
    std::optional<std::string> header;  // absent: no authorization entry
    std::string presented;
    const char* why;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "", "no entry"},
      {"secret", "secret", "plain value"},
      {"a\tb ~", "a\tb ~", "tab, blank and tilde are allowed"},
      {"caf\xc3\xa9", "", "a byte above 126 makes the whole value empty"},
      {"sec\x7f", "", "DEL"},
      {"sec\nret", "", "line feed"},
      {std::string("se\0c", 4), "", "NUL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Metadata metadata;
    // string_ref only points at bytes it does not own, so keys and values are named locals that
    // outlive the presented_token call.
    const std::string other_key = "x-other";
    const std::string other_value = "ignored";
    // This entry is present in every row, so the lookup has to go by key; with no authorization
    // entry the result must be empty although the map is not.
    metadata.emplace(grpc::string_ref(other_key), grpc::string_ref(other_value));
    const std::string key = "authorization";
    if (row.header) metadata.emplace(grpc::string_ref(key), grpc::string_ref(*row.header));
    // A bad byte voids the whole value instead of cutting it short: "sec\nret" gives "", not
    // "sec".
    EXPECT_EQ(presented_token(metadata), row.presented);
  }
}

TEST(PresentedToken, MalformedValueIsRefusedUnlessNoTokenIsConfigured) {
  const std::string key = "authorization";
  const std::string value = "secr\xe9t";
  Metadata metadata{{grpc::string_ref(key), grpc::string_ref(value)}};
  // Configured and received bytes are identical, yet the match fails because presented_token has
  // already reduced the received value to "".
  EXPECT_FALSE(token_matches("secr\xe9t", presented_token(metadata)));
  EXPECT_TRUE(token_matches("", presented_token(metadata)));
}

// A unary generic service that records the token every call presents.
class RecordingService final : public grpc::CallbackGenericService {
 public:
  // Runs at the start of a call, so the token is stored before any reply is sent and is visible
  // once the client sees the call end.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      // Handlers run on gRPC threads while the test thread may call tokens(). The inner block
      // releases the lock before the reactor exists and starts its read.
      std::lock_guard lock(mutex_);
      tokens_.push_back(presented_token(*ctx));
    }
    // Echoes one message: the constructor starts the read, OnReadDone answers and finishes, and
    // OnDone frees the object.
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&request_); }
      void OnReadDone(bool ok) override {
        // `ok` is false when no message could be read; the call must still be finished, or OnDone
        // would not come.
        if (ok) {
          StartWriteAndFinish(&request_, grpc::WriteOptions(), grpc::Status::OK);
        } else {
          Finish(grpc::Status::OK);
        }
      }
      // The last callback gRPC makes on a reactor, so the object allocated in CreateReactor can
      // delete itself here.
      void OnDone() override { delete this; }

     private:
      // A member, because both the read and the write use it after the method that started them
      // has returned.
      grpc::ByteBuffer request_;
    };
    return new Reactor;
  }

  // Returns a copy, so the caller can inspect the list without holding the lock.
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> tokens_;
};

// GoogleTest builds a new fixture for each test, so each one starts with its own server and an
// empty token list.
class TokenOverGrpc : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port; BuildAndStart stores the choice in `port`, so the
    // channel can only be created after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server_->Shutdown(); }

  // Prepares a call with `token` and sends it only when preparation succeeds,
  // as every client call does. Returns the refusal, if any.
  std::optional<EndpointError> call_with(std::string_view token) {
    grpc::ClientContext context;
    // Bounds the wait on the future below: a call that gets no answer ends with an error after ten
    // seconds.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (auto prepared = request_with_token(context, token); !prepared) return prepared.error();
    grpc::GenericStub stub(channel_);
    grpc::Slice payload(std::string("ping"));
    grpc::ByteBuffer request(&payload, 1);
    grpc::ByteBuffer response;
    // The callback fires on a gRPC thread. Blocking on the future keeps context, buffers and
    // promise, all locals, alive until then.
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, "/test.Token/Call", grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(status); });
    const grpc::Status status = done.get_future().get();
    // A failed call is reported here and still returns nullopt, which therefore means "not
    // refused", not "succeeded".
    EXPECT_TRUE(status.ok()) << status.error_message();
    return std::nullopt;
  }

  // Declared before server_ and so destroyed after it, since the server keeps using the registered
  // service by pointer.
  RecordingService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(TokenOverGrpc, TokenArrivesByteForByteAndEmptyTokenSendsNoEntry) {
  EXPECT_EQ(call_with("Bearer  s3cr3t ~!"), std::nullopt);
  EXPECT_EQ(call_with(""), std::nullopt);
  const auto seen = service_.tokens();
  // call_with blocks, so the two entries are in call order; the check also guards the indexing
  // below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "Bearer  s3cr3t ~!") << "no scheme word is added or removed";
  EXPECT_EQ(seen[1], "");
}

// gRPC C++ aborts the process on such bytes in a metadata value, so they are
// refused before the call exists; reaching the assertions shows no abort.
TEST_F(TokenOverGrpc, TokenWithControlOrNonAsciiBytesIsRefusedAndNothingIsSent) {
  // The explicit length 7 counts 3 + 1 + 3 bytes; without it the text would stop at the NUL and
  // become the valid token "sec".
  const std::vector<std::string> refused = {
      "sec\nret", "sec\tret", "sec\rret", std::string("sec\0ret", 7), "sec\x7fret",
      "caf\xc3\xa9", "\x01", "\x1f"};
  for (const auto& token : refused) {
    SCOPED_TRACE(::testing::PrintToString(token));
    const auto refusal = call_with(token);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->message(), "invalid token");
    EXPECT_EQ(refusal->kind, EndpointErrorKind::InvalidToken);
  }
  EXPECT_TRUE(service_.tokens().empty()) << "no call reached the server";
}

}  // namespace token_test
}  // namespace tavrel::wire
