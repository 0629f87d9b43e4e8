// Every server's connections pass through the relay: a message announcing
// more than the limit is refused at its prefix, with the server's memory
// measured in a child process, while ordinary calls pass unchanged.
#include "wire/http2_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wire/child_server_testing.h"
#include "wire/env_pb.h"
#include "wire/grpc_client_call.h"
#include "wire/http2_frame.h"
#include "wire/http2_test_client.h"
#include "wire/loopback_socket_testing.h"
#include "wire/proto_message.h"
#include "wire/raw_http2_call_testing.h"
#include "wire/resident_memory_testing.h"
#include "wire/service_test_support.h"

namespace tavrel::wire {
namespace http2_relay_test {

using namespace std::chrono_literals;

constexpr const char* kChildVariable = "TAVREL_RELAY_TEST_CHILD";
// Connections adopted by these tests have all the time they need to open.
const auto kNoOpeningBound = std::chrono::steady_clock::now() + 24h;
constexpr std::uint64_t kMostGrowth = 64u << 20;

std::string too_large_text(std::uint64_t announced) {
  return "Error, decoded message length too large: found " + std::to_string(announced) +
         " bytes, the limit is: 268435456 bytes";
}

// The server side of the test below, run only as its child: the stub
// environment and model services with the system's limits.
class RelayChild : public testing::ServiceFixture {};

TEST_F(RelayChild, DISABLED_Serve) {
  int report = -1;
  int control = -1;
  if (!testing::child_descriptors(kChildVariable, report, control)) {
    GTEST_SKIP() << "runs as the child of OversizedMessages.AreRefusedAtThePrefixWithoutBeingBuffered";
  }
  start(MessageLimits::system(), {}, /*with_model=*/true);
  ASSERT_FALSE(HasFatalFailure());
  testing::serve_until_parent_ends(port_, report, control);
}

TEST(OversizedMessages, AreRefusedAtThePrefixWithoutBeingBuffered) {
  testing::ChildServer child("RelayChild.DISABLED_Serve", kChildVariable);
  const int port = child.port();
  ASSERT_GT(port, 0) << "the child server did not start: " << child.failure();
  struct Case {
    const char* why;
    std::string_view path;
    std::uint32_t announced;
    std::uint64_t body;
    bool hold_open;
  } cases[] = {
      {"300 MB announced, no body, the stream left open", EnvServiceMessages::kHandshakePath, 300'000'000, 0, true},
      {"2 GiB announced, 600 MB offered", EnvServiceMessages::kHandshakePath, 2'147'483'648u, 600'000'000, false},
      {"a Join stream announcing the largest length", EnvServiceMessages::kJoinPath, 0xFFFF'FFFF, 600'000'000, true},
      {"one over the limit to the model service", ModelServiceMessages::kHandshakePath, 268'435'457, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ResidentGrowth growth(child.pid());
    auto result = testing::raw_http2_call(
        port, {.path = std::string(c.path), .announced = c.announced, .body_bytes = c.body, .hold_open = c.hold_open});
    ASSERT_TRUE(result.connected);
    EXPECT_TRUE(result.ended) << "no status for the call";
    EXPECT_EQ(result.field(":status"), "200");
    EXPECT_EQ(result.field("grpc-status"), "11");
    EXPECT_EQ(testing::percent_decode(result.field("grpc-message")), too_large_text(c.announced));
    if (!c.hold_open || c.body > 0) {
      EXPECT_TRUE(result.reset) << "the client was not told to stop sending";
    }
    EXPECT_LT(result.body_sent, kMostGrowth) << "the client was let send on";
    EXPECT_LT(growth.peak_growth(), kMostGrowth) << "bytes the server took in for a refused call";
  }
}

class RelayedServer : public testing::ServiceFixture {
 protected:
  void SetUp() override { start(); }
};

TEST_F(RelayedServer, CurlSeesTheRefusalAndTheServiceIsNeverCalled) {
  // libcurl's own HTTP/2 decoder reads the refusal's header block.
  auto reply = testing::post_grpc_streamed(port_, std::string(EnvServiceMessages::kHandshakePath),
                                           {.announced = 300'000'000, .sent = 0, .hold_open = false, .compressed = false});
  EXPECT_EQ(reply.http_status, 200);
  EXPECT_EQ(reply.get("content-type"), "application/grpc");
  EXPECT_EQ(reply.get("grpc-status"), "11") << "curl: " << curl_easy_strerror(reply.result);
  EXPECT_EQ(testing::percent_decode(reply.get("grpc-message")), too_large_text(300'000'000));
  EXPECT_EQ(env_->handshake_calls, 0);

  // The connection and the server go on: a good call after it is served.
  env_pb::HandshakeRequest request;
  request.base.emplace();
  auto bytes = proto::encode_to_vector(request);
  auto good = testing::post_grpc(port_, std::string(EnvServiceMessages::kHandshakePath),
                                 testing::grpc_frame(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  EXPECT_EQ(good.get("grpc-status"), "0");
  EXPECT_EQ(env_->handshake_calls, 1);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Clients that send the first 16 bytes of the HTTP/2 preface and stop: each
// is closed once the bound for silent connections has passed since its
// accept, with the two descriptors of gRPC's side, while a real client is
// served meanwhile; a client that did open HTTP/2 and then idles is kept.
class HalfOpenConnections : public testing::ServiceFixture {
 protected:
  static constexpr std::chrono::milliseconds kBound{1500};
  void SetUp() override {
    GrpcServerOptions options;
    options.first_bytes_timeout = kBound;
    start(MessageLimits::system(), options);
  }
};

TEST_F(HalfOpenConnections, AreClosedAtTheSilentConnectionBoundWhileOthersAreServed) {
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t descriptors_before = open_descriptors();

  const std::string half_preface(http2::kClientPreface.substr(0, 16));
  ASSERT_EQ(half_preface, "PRI * HTTP/2.0\r\n");
  struct HalfOpen {
    int fd;
    std::chrono::steady_clock::time_point connected;
    std::optional<std::chrono::steady_clock::time_point> closed;
  };
  std::vector<HalfOpen> half_open;
  for (int i = 0; i < 100; ++i) {
    const int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    half_open.push_back({fd, std::chrono::steady_clock::now(), std::nullopt});
    ASSERT_EQ(::send(fd, half_preface.data(), half_preface.size(), MSG_NOSIGNAL), 16);
  }
  // Opened properly, then idle.
  const int idle = testing::connect_loopback(port_);
  ASSERT_GE(idle, 0);
  std::string opening(http2::kClientPreface);
  http2::append_frame_header(opening, {0, static_cast<std::uint8_t>(http2::FrameType::Settings), 0, 0});
  ASSERT_EQ(::send(idle, opening.data(), opening.size(), MSG_NOSIGNAL), static_cast<ssize_t>(opening.size()));

  // A client connecting while they are open is served.
  env_pb::HandshakeRequest request;
  request.base.emplace();
  auto reply = run(unary_call<env_pb::HandshakeResponse>(
      channel(), EnvServiceMessages::kHandshakePath, GrpcRequest<env_pb::HandshakeRequest>{{}, request},
      MessageLimits::system()));
  EXPECT_TRUE(reply.has_value()) << reply.error().message;

  const auto give_up = std::chrono::steady_clock::now() + kBound + 15s;
  std::size_t open = half_open.size();
  while (open > 0 && std::chrono::steady_clock::now() < give_up) {
    std::vector<pollfd> fds;
    for (const auto& h : half_open) fds.push_back({h.fd, static_cast<short>(h.closed ? 0 : POLLIN), 0});
    ::poll(fds.data(), fds.size(), 100);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (half_open[i].closed || fds[i].revents == 0) continue;
      char byte = 0;
      if (::recv(half_open[i].fd, &byte, 1, MSG_DONTWAIT) > 0) continue;  // gRPC's SETTINGS cannot come: no preface
      half_open[i].closed = std::chrono::steady_clock::now();
      --open;
    }
  }
  EXPECT_EQ(open, 0u) << "half-open connections kept past the bound";
  for (const auto& h : half_open) {
    if (h.closed) EXPECT_GE(*h.closed - h.connected, kBound - 50ms) << "closed before its time";
  }

  // The idle client that opened is still connected: reading finds gRPC's
  // SETTINGS and nothing that ends it.
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::recv(idle, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
  }
  EXPECT_TRUE(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "an opened connection was closed";
  ::close(idle);

  // Once the clients' own ends go, so has every descriptor of theirs.
  for (const auto& h : half_open) ::close(h.fd);
  const auto settle = std::chrono::steady_clock::now() + 10s;
  while (open_descriptors() > descriptors_before + 4 && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(open_descriptors(), descriptors_before + 4);
}

TEST_F(RelayedServer, LargeRepliesReachTheTypedClientWhole) {
  // Replies of a megabyte each, many relay buffers long: the relay's writes
  // to the client fill the socket and resume where they stopped.
  env_->handshake_text = std::string(1 << 20, 'h');
  auto ch = channel();
  for (int i = 0; i < 20; ++i) {
    env_pb::HandshakeRequest request;
    request.base.emplace();
    request.base->protocol_generation = std::string(100'000, 'q');
    auto reply = run(unary_call<env_pb::HandshakeResponse>(ch, EnvServiceMessages::kHandshakePath,
                                                           GrpcRequest<env_pb::HandshakeRequest>{{}, request},
                                                           MessageLimits::system()));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    ASSERT_TRUE(reply->message.base.has_value());
    EXPECT_EQ(reply->message.base->error_message, env_->handshake_text);
  }
  std::lock_guard lock(env_->mutex);
  ASSERT_TRUE(env_->last_handshake && env_->last_handshake->base);
  EXPECT_EQ(env_->last_handshake->base->protocol_generation, std::string(100'000, 'q'));
}

TEST(Http2Relay, AConnectionGoesOnAfterRetirementUntilItsPeerCloses) {
  auto relay = Http2Relay::start(64);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  int client_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_pair), 0);
  auto served = (*relay)->adopt(client_pair[0], kNoOpeningBound);
  ASSERT_TRUE(served.has_value());
  ::fcntl(*served, F_SETFL, ::fcntl(*served, F_GETFL) & ~O_NONBLOCK);
  (*relay)->retire();

  // Bytes written on either side arrive on the other, the preface first.
  const std::string preface(http2::kClientPreface);
  ASSERT_EQ(::write(client_pair[1], preface.data(), preface.size()), static_cast<ssize_t>(preface.size()));
  std::string got(preface.size(), '\0');
  ASSERT_EQ(::recv(*served, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, preface);
  const std::string settings("\0\0\0\4\0\0\0\0\0", 9);
  ASSERT_EQ(::write(*served, settings.data(), settings.size()), 9);
  std::string back(9, '\0');
  ASSERT_EQ(::recv(client_pair[1], back.data(), back.size(), MSG_WAITALL), 9);
  EXPECT_EQ(back, settings);

  // gRPC's side closing closes the client's.
  ::close(*served);
  char byte = 0;
  EXPECT_EQ(::recv(client_pair[1], &byte, 1, 0), 0);
  ::close(client_pair[1]);
}

TEST(Http2Relay, WhatGrpcSentBeforeClosingReachesTheClientThoughItLeftBytesUnread) {
  // A server shutting down closes its side of a connection right after the
  // last call's status, often with a frame of the client's still unread;
  // its socket then reports an error to the relay. The status must still
  // reach the client before the end. The close can race the relay's read,
  // so several connections are tried.
  auto relay = Http2Relay::start(64);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  const std::string preface(http2::kClientPreface);
  const std::string settings("\0\0\0\4\0\0\0\0\0", 9);
  const std::string settings_ack("\0\0\0\4\1\0\0\0\0", 9);
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    int client_pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_pair), 0);
    auto served = (*relay)->adopt(client_pair[0], kNoOpeningBound);
    ASSERT_TRUE(served.has_value());
    ::fcntl(*served, F_SETFL, ::fcntl(*served, F_GETFL) & ~O_NONBLOCK);
    const std::string sent = preface + settings_ack;
    ASSERT_EQ(::write(client_pair[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string got(preface.size(), '\0');
    ASSERT_EQ(::recv(*served, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
    pollfd unread{*served, POLLIN, 0};
    ASSERT_EQ(::poll(&unread, 1, 5000), 1) << "the client's second frame did not arrive";

    ASSERT_EQ(::write(*served, settings.data(), settings.size()), 9);
    ::close(*served);
    std::string back(9, '\0');
    EXPECT_EQ(::recv(client_pair[1], back.data(), back.size(), MSG_WAITALL), 9);
    EXPECT_EQ(back, settings);
    char byte = 0;
    EXPECT_EQ(::recv(client_pair[1], &byte, 1, 0), 0);
    ::close(client_pair[1]);
  }
}

TEST(Http2Relay, ASocketAlsoHeldByAForkedChildStaysQuietOnceItsConnectionCloses) {
  // A child forked between accept and exec holds a copy of the client's
  // socket; the relay's own close then leaves the socket open. What the
  // client sends after must not reach the closed connection (under ASan a
  // stale registration shows as a use after free), and the relay goes on.
  auto relay = Http2Relay::start(64);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  int client_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_pair), 0);
  const int childs_copy = ::dup(client_pair[0]);
  ASSERT_GE(childs_copy, 0);
  auto served = (*relay)->adopt(client_pair[0], kNoOpeningBound);
  ASSERT_TRUE(served.has_value());
  ::close(*served);
  const std::string preface(http2::kClientPreface);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(::write(client_pair[1], preface.data(), preface.size()), static_cast<ssize_t>(preface.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(childs_copy);
  ::close(client_pair[1]);

  int next_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, next_pair), 0);
  auto next = (*relay)->adopt(next_pair[0], kNoOpeningBound);
  ASSERT_TRUE(next.has_value());
  ::fcntl(*next, F_SETFL, ::fcntl(*next, F_GETFL) & ~O_NONBLOCK);
  ASSERT_EQ(::write(next_pair[1], preface.data(), preface.size()), static_cast<ssize_t>(preface.size()));
  std::string got(preface.size(), '\0');
  ASSERT_EQ(::recv(*next, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, preface);
  ::close(*next);
  ::close(next_pair[1]);
}


// ---- Long frames, relayed over loopback TCP as a client connects --------

std::string frame(http2::FrameType type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  http2::append_frame_header(out, {static_cast<std::uint32_t>(payload.size()), static_cast<std::uint8_t>(type), flags,
                                   stream});
  out += payload;
  return out;
}

std::string data_frame(std::uint32_t stream, std::string_view payload, std::uint8_t flags = 0) {
  return frame(http2::FrameType::Data, flags, stream, payload);
}

std::string grpc_prefix(std::uint32_t length) {
  std::string out(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  return out;
}

// Bytes that differ from place to place, so that a byte lost, doubled or
// moved shows: a pseudo-random block whose length (65 537 and more) no
// buffer, pipe or frame size divides, repeated.
std::string filler(std::size_t size, unsigned seed) {
  std::string block(65'537 + 13 * seed, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : block) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  std::string out;
  out.reserve(size);
  while (out.size() < size) out.append(block, 0, std::min(block.size(), size - out.size()));
  return out;
}

const std::string kGrpcSettings = [] {
  std::string payload("\0\5\0\0\0\0", 6);  // MAX_FRAME_SIZE = 16777215
  payload[3] = '\xFF';
  payload[4] = '\xFF';
  payload[5] = '\xFF';
  return frame(http2::FrameType::Settings, 0, 0, payload);
}();
const std::string kClientStart = std::string(http2::kClientPreface) + frame(http2::FrameType::Settings, 0, 0, "");
const std::string kRequestHeaders = frame(http2::FrameType::Headers, http2::kFlagEndHeaders, 1, "request-block");

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the test's reader sees what is missing
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes `bytes` in the pieces between `cuts` (offsets), pausing between
// them so that the relay reads each apart.
void write_cut(int fd, std::string_view bytes, std::vector<std::size_t> cuts) {
  std::sort(cuts.begin(), cuts.end());
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (cut <= at || cut >= bytes.size()) continue;
    write_all(fd, bytes.substr(at, cut - at));
    at = cut;
    std::this_thread::sleep_for(2ms);
  }
  write_all(fd, bytes.substr(at));
}

// Reads until `size` bytes or the end; `ended` tells whether the end came.
std::string read_up_to(int fd, std::size_t size, bool* ended = nullptr) {
  std::string got;
  std::string room(1 << 16, '\0');
  if (ended) *ended = false;
  while (got.size() < size) {
    const ssize_t n = ::recv(fd, room.data(), std::min(room.size(), size - got.size()), 0);
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    got.append(room.data(), static_cast<std::size_t>(n));
  }
  return got;
}

bool quiet_for(int fd, std::chrono::milliseconds time) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(time.count())) == 0;
}

// One relayed connection whose client is a real TCP connection on loopback:
// `client` is the client's end, `served` the one gRPC would serve. Both
// block. gRPC's SETTINGS (frames of up to 16 MiB) have reached the client.
struct RelayedTcp {
  int client = -1;
  int served = -1;

  explicit RelayedTcp(Http2Relay& relay) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    auto adopted = relay.adopt(accepted, kNoOpeningBound);
    EXPECT_TRUE(adopted.has_value());
    served = adopted.value_or(-1);
    ::fcntl(served, F_SETFL, ::fcntl(served, F_GETFL) & ~O_NONBLOCK);
    write_all(served, kGrpcSettings);
    EXPECT_EQ(read_up_to(client, kGrpcSettings.size()), kGrpcSettings);
  }
  ~RelayedTcp() {
    ::close(client);
    ::close(served);
  }
};

// Offsets where each frame of `bytes` starts, from `from` on.
std::vector<std::size_t> frame_starts(std::string_view bytes, std::size_t from) {
  std::vector<std::size_t> starts;
  while (from + http2::kFrameHeaderSize <= bytes.size()) {
    starts.push_back(from);
    from += http2::kFrameHeaderSize + http2::read_frame_header(bytes.data() + from).length;
  }
  return starts;
}

TEST(Http2Relay, LongFramesPassByteForByteHoweverTheyArrive) {
  // Two messages on one stream, the second's prefix split across two
  // frames, the frames around it megabytes long; gRPC's reply one 4 MiB
  // frame. Sent whole, and cut inside frame headers and inside the prefix.
  auto relay = Http2Relay::start(8u << 20);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  const std::string first = filler(3u << 20, 1);
  const std::string second = filler((2u << 20) + 77, 2);
  const std::string body_a = grpc_prefix(static_cast<std::uint32_t>(first.size())) + first;
  const std::string body_b = grpc_prefix(static_cast<std::uint32_t>(second.size())) + second;
  std::string from_client = kClientStart + kRequestHeaders;
  const std::size_t frames_from = from_client.size();
  from_client += data_frame(1, std::string_view(body_a).substr(0, 1u << 20));
  from_client += data_frame(1, std::string(std::string_view(body_a).substr(1u << 20)) + body_b.substr(0, 2));
  from_client += data_frame(1, std::string_view(body_b).substr(2, (1u << 20) + 3));
  from_client += data_frame(1, std::string_view(body_b).substr((1u << 20) + 5), http2::kFlagEndStream);
  const std::string reply = filler(4u << 20, 3);
  const std::string from_grpc = frame(http2::FrameType::Headers, http2::kFlagEndHeaders, 1, "response-block") +
                                data_frame(1, grpc_prefix(static_cast<std::uint32_t>(reply.size())) + reply) +
                                frame(http2::FrameType::Headers, http2::kFlagEndHeaders | http2::kFlagEndStream, 1,
                                      "trailer-block");

  struct Case {
    const char* why;
    bool cut;
  } cases[] = {{"written whole", false}, {"cut inside frame headers and the prefix", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RelayedTcp connection(**relay);
    std::vector<std::size_t> client_cuts;
    std::vector<std::size_t> grpc_cuts;
    if (c.cut) {
      for (std::size_t start : frame_starts(from_client, frames_from)) client_cuts.push_back(start + 4);
      client_cuts.push_back(frames_from + http2::kFrameHeaderSize + (1u << 20) + 9 + body_a.size() - (1u << 20) + 1);
      for (std::size_t start : frame_starts(from_grpc, 0)) grpc_cuts.push_back(start + 5);
      for (std::size_t at = 100'003; at < from_grpc.size(); at += 700'001) grpc_cuts.push_back(at);
    }
    std::thread client_writer([&] { write_cut(connection.client, from_client, client_cuts); });
    std::thread grpc_writer([&] { write_cut(connection.served, from_grpc, grpc_cuts); });
    const std::string at_grpc = read_up_to(connection.served, from_client.size());
    const std::string at_client = read_up_to(connection.client, from_grpc.size());
    client_writer.join();
    grpc_writer.join();
    EXPECT_TRUE(at_grpc == from_client) << "gRPC got " << at_grpc.size() << " of " << from_client.size()
                                        << " bytes, or other bytes";
    EXPECT_TRUE(at_client == from_grpc) << "the client got " << at_client.size() << " of " << from_grpc.size()
                                        << " bytes, or other bytes";
    EXPECT_TRUE(quiet_for(connection.served, 50ms)) << "gRPC got more than was sent";
  }
}

TEST(Http2Relay, AnOversizedPrefixAfterMegabytesOfAStreamIsRefusedAtIt) {
  // A first message of 3 MiB passes in long frames; the next one on the same
  // stream announces more than the limit: gRPC gets everything before its
  // frame and then a reset, the client the refusal.
  constexpr std::uint32_t kLimit = 8u << 20;
  auto relay = Http2Relay::start(kLimit);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  RelayedTcp connection(**relay);
  const std::string first = filler(3u << 20, 4);
  const std::string body = grpc_prefix(static_cast<std::uint32_t>(first.size())) + first;
  std::string passed = kClientStart + kRequestHeaders;
  for (std::size_t at = 0; at < body.size(); at += 1u << 20) {
    passed += data_frame(1, std::string_view(body).substr(at, 1u << 20));
  }
  const std::string refused = data_frame(1, grpc_prefix(kLimit + 1) + filler(1u << 20, 5));
  std::thread client_writer([&] { write_all(connection.client, passed + refused); });

  std::string reset;
  http2::append_rst_stream(reset, 1, http2::ErrorCode::Cancel);
  const std::string at_grpc = read_up_to(connection.served, passed.size() + reset.size());
  client_writer.join();
  EXPECT_TRUE(at_grpc.substr(0, passed.size()) == passed) << "the first message did not reach gRPC whole";
  EXPECT_EQ(at_grpc.substr(std::min(at_grpc.size(), passed.size())), reset);
  EXPECT_TRUE(quiet_for(connection.served, 100ms)) << "gRPC saw bytes of the refused message";

  const std::string text = "Error, decoded message length too large: found " + std::to_string(kLimit + 1) +
                           " bytes, the limit is: " + std::to_string(kLimit) + " bytes";
  std::string at_client;
  while (at_client.find(text) == std::string::npos && !quiet_for(connection.client, 2000ms)) {
    std::string more(4096, '\0');
    const ssize_t n = ::recv(connection.client, more.data(), more.size(), 0);
    if (n <= 0) break;
    at_client.append(more.data(), static_cast<std::size_t>(n));
  }
  ASSERT_GE(at_client.size(), http2::kFrameHeaderSize);
  const auto answer = http2::read_frame_header(at_client.data());
  EXPECT_EQ(answer.type, static_cast<std::uint8_t>(http2::FrameType::Headers));
  EXPECT_EQ(answer.stream, 1u);
  EXPECT_NE(at_client.find(text), std::string::npos) << "no refusal reached the client";
}

TEST(Http2Relay, APeerClosingInTheMiddleOfALongFrameHasWhatItSentDelivered) {
  // The frame announces 8 MiB, 3 MiB of it are sent before the sender
  // closes: the other peer gets those bytes exactly, then the end.
  struct Case {
    const char* why;
    bool client_closes;
  } cases[] = {{"the client closes", true}, {"gRPC closes", false}};
  auto relay = Http2Relay::start(16u << 20);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RelayedTcp connection(**relay);
    std::string sent;
    http2::append_frame_header(sent, {8u << 20, static_cast<std::uint8_t>(http2::FrameType::Data), 0, 1});
    sent += grpc_prefix((8u << 20) - 5) + filler(3u << 20, 6);
    if (c.client_closes) sent = kClientStart + kRequestHeaders + sent;
    int& sender = c.client_closes ? connection.client : connection.served;
    const int receiver = c.client_closes ? connection.served : connection.client;
    std::thread writer([&] {
      write_all(sender, sent);
      ::close(sender);
      sender = -1;
    });
    bool ended = false;
    const std::string got = read_up_to(receiver, sent.size() + 1, &ended);
    writer.join();
    EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes, or other bytes";
    EXPECT_TRUE(ended) << "the end did not follow";
  }
}

TEST(Http2Relay, AClientThatStopsReadingALongFrameHoldsBackOnlyItsOwnConnection) {
  // gRPC sends a 16 MiB frame to a client that reads none of it for a
  // while: the relay's thread must not wait on that client (its socket came
  // blocking from accept), so another connection is relayed meanwhile, and
  // the first client then gets every byte.
  auto relay = Http2Relay::start(64);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  RelayedTcp stalled(**relay);
  RelayedTcp other(**relay);
  const std::string reply = filler(16u << 20, 7);
  const std::string from_grpc = data_frame(1, reply);
  std::thread writer([&] { write_all(stalled.served, from_grpc); });
  std::this_thread::sleep_for(200ms);

  write_all(other.client, kClientStart);
  pollfd relayed{other.served, POLLIN, 0};
  EXPECT_EQ(::poll(&relayed, 1, 5000), 1) << "the relay waited on the stalled client";

  EXPECT_TRUE(read_up_to(stalled.client, from_grpc.size()) == from_grpc) << "the stalled client lost bytes";
  writer.join();
  EXPECT_EQ(read_up_to(other.served, kClientStart.size()), kClientStart);
}

}  // namespace http2_relay_test
}  // namespace tavrel::wire
