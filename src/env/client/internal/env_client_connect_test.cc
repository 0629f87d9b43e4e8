// Connecting an environment client: address refusals, the address kept,
// refused and silent endpoints.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "env/client/internal/env_client_state.h"
#include "env/testing/scripted_env_service.h"
#include "wire/endpoint_error.h"

namespace tavrel::env {
namespace env_client_connect_test {

using Clock = std::chrono::steady_clock;
using testing::ScriptedServerFixture;

// A TCP socket on 127.0.0.1 with a free port, listening (the kernel accepts
// connections into its backlog, nobody ever speaks) or closed again (the
// port refuses).
class RawSocket {
 public:
  explicit RawSocket(bool listen_on_it) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for any free port; getsockname below reads back the one it chose.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // getsockname takes len as the size of the buffer and writes the address size back, so it must
    // be set before the call.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listen_on_it) {
      EXPECT_EQ(::listen(fd_, 16), 0);
    } else {
      ::close(fd_);
      // Marks the descriptor as closed, so the destructor does not close a number the process may
      // have handed out again since.
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class EnvClientConnectTest : public ScriptedServerFixture {
 protected:
  // Runs the connect coroutine to its end with an empty token, so that callers vary only the
  // address and the timings.
  std::expected<EnvClient, wire::WireError> connect(std::string address,
                                                    wire::ChannelTimings timings = wire::ChannelTimings::system()) {
    return run(EnvClient::connect(std::move(address), "", timings));
  }
};

TEST_F(EnvClientConnectTest, RefusedAddressesFailBeforeAnyAttempt) {
  struct Case {
    std::string address;
    std::string message;
  };
  const Case cases[] = {
      {"", "transport error: invalid address: empty address"},
      {" \t\u3000 ", "transport error: invalid address: empty address"},  // Unicode blank too
      {"unix:///tmp/env.sock", "transport error: invalid address: " + std::string(wire::kUnixSocketsUnsupportedText)},
      {"https://127.0.0.1:1",
       "transport error: invalid address: https:// is reserved for control-plane URLs, not session links"},
      // parses as host and port, but no URI holds a blank in its host
      {"tcp://bad host:50051", "transport error: failed to connect: invalid URI"},
      {"http://a\"b:50051", "transport error: failed to connect: invalid URI"},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto client = connect(c.address);
    ASSERT_FALSE(client.has_value()) << c.address;
    EXPECT_EQ(client.error().message(), c.message) << c.address;
    // The same default timings let a silent endpoint wait about 10 s, so the 500 ms bound shows
    // that no case ran into the connect timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << c.address;
  }
}

TEST_F(EnvClientConnectTest, ConnectsAndKeepsTheAddressText) {
  struct Case {
    std::string address;
    std::string kept;
  };
  const Case cases[] = {
      {"tcp://" + host_port(), "tcp://" + host_port()},
      {host_port(), "tcp://" + host_port()},
      {"  " + host_port() + "\n", "tcp://" + host_port()},
      {"http://" + host_port(), "http://" + host_port()},
  };
  for (const auto& c : cases) {
    auto client = connect(c.address);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // client that connected.
    ASSERT_TRUE(client.has_value()) << c.address << ": " << client.error().message();
    EXPECT_EQ(client->address(), c.kept);
    EXPECT_EQ(client->state(), ConnectionState::Connected);
    EXPECT_FALSE(client->has_join_channel());
    EXPECT_EQ(client->request_counter(), 0u);
    EXPECT_EQ(client->last_endpoint_timing(), wire::EndpointTiming{});
    // GetState(false) only reads the state. With true it would ask an idle channel to connect, and
    // the check would no longer show that connect had already made it ready.
    EXPECT_EQ(client->channel()->GetState(false), GRPC_CHANNEL_READY);
  }
}

TEST_F(EnvClientConnectTest, TokenIsStoredUnexamined) {
  // The control byte cannot travel as metadata, yet connect succeeds: the token is turned into
  // metadata only when handshake or shutdown makes its call.
  auto client = run(EnvClient::connect(host_port(), "bad\x01token"));
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->token(), "bad\x01token");
}

TEST_F(EnvClientConnectTest, ClosedPortFailsFast) {
  // The port was bound and released just before, so the attempt is refused at once and does not
  // wait for the connect timeout.
  RawSocket closed(false);
  const auto start = Clock::now();
  auto client = connect(closed.address());
  ASSERT_FALSE(client.has_value());
  // The address and the system's reason, not only that the channel failed.
  EXPECT_EQ(client.error().message(),
            "transport error: failed to connect: could not reach tcp://" + closed.address() + ": Connection refused");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST_F(EnvClientConnectTest, SilentListenerFailsAtTheConnectTimeout) {
  // Must live until connect returns, because its destructor closes the listening socket and the
  // endpoint would then no longer be silent.
  RawSocket silent(true);
  wire::ChannelTimings timings;
  timings.connect_timeout = std::chrono::milliseconds(600);
  const auto start = Clock::now();
  auto client = connect(silent.address(), timings);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), "transport error: failed to connect: could not reach tcp://" + silent.address() +
                                          ": the connection was accepted, but the gRPC handshake did not complete");
  // The lower bound leaves 50 ms of slack under the 600 ms set above; the upper one shows that the
  // given timeout was used and not the default 10 s.
  EXPECT_GE(took, std::chrono::milliseconds(550));
  EXPECT_LT(took, std::chrono::seconds(3));
}

// The one run at the system's own 10 s.
TEST_F(EnvClientConnectTest, SilentListenerFailsAfterTenSeconds) {
  RawSocket silent(true);
  const auto start = Clock::now();
  auto client = connect(silent.address());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), "transport error: failed to connect: could not reach tcp://" + silent.address() +
                                          ": the connection was accepted, but the gRPC handshake did not complete");
  // 100 ms of slack under the default timeout, and 3 s above it for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(9'900));
  EXPECT_LT(took, std::chrono::seconds(13));
}

TEST(EnvChannelUri, AcceptsHostsOfUriCharactersOnly) {
  EXPECT_TRUE(wire::is_valid_channel_uri("http://127.0.0.1:1"));
  EXPECT_TRUE(wire::is_valid_channel_uri("http://[::1]:50051"));
  EXPECT_TRUE(wire::is_valid_channel_uri("http://env-host.example_1:80"));
  EXPECT_TRUE(wire::is_valid_channel_uri("http://a%20b:80"));
  // The escape is cut short: a colon follows "%2" where the second hex digit belongs, whereas
  // "%20" above is whole.
  EXPECT_FALSE(wire::is_valid_channel_uri("http://a%2:80"));
  EXPECT_FALSE(wire::is_valid_channel_uri("http://a/b:80"));
  // An IPv6 host needs its closing bracket; without it the colons of the address cannot be told
  // from the one before the port.
  EXPECT_FALSE(wire::is_valid_channel_uri("http://[::1:80"));
  EXPECT_FALSE(wire::is_valid_channel_uri("http://h\xc3\xa9:80"));
  EXPECT_FALSE(wire::is_valid_channel_uri("http://:80"));
}

TEST(EnvClientUseGuard, OverlappingUseAborts) {
  // In this style the child process runs the test binary anew instead of going on from a bare
  // fork, which would copy only the forking thread and could leave locks held by the others locked
  // for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // gRPC threads are running
  // No call is made in this test, so a null channel will do.
  EnvClient client(nullptr, "tcp://127.0.0.1:1", "");
  // The second guard is built while the first is still alive, which is the overlap. The expected
  // text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        EnvClientUse first(client);
        EnvClientUse second(client);
      },
      "EnvClient used by two operations at once \\(address tcp://127.0.0.1:1\\)");
  // One after the other is fine.
  { EnvClientUse first(client); }
  { EnvClientUse again(client); }
}

TEST(EndpointTimingRecord, ReplacedWholeFromEachReply) {
  wire::env_pb::JoinResponse reply;
  reply.endpoint_total_ns = 900;
  reply.user_ns = 500;
  reply.lane_skew_ns = 0;  // a present 0 stays present
  wire::EndpointTiming expected;
  expected.endpoint_total_ns = 900;
  expected.user_ns = 500;
  expected.lane_skew_ns = 0;
  EXPECT_EQ(wire::endpoint_timing_from_reply(reply), expected);
  // A reply without timing fields gives the empty record, so storing it wipes the values of the
  // reply before it.
  EXPECT_EQ(wire::endpoint_timing_from_reply(wire::env_pb::JoinResponse{}), wire::EndpointTiming{});

  EnvClient client(nullptr, "tcp://h:1", "");
  EnvClientState::set_last_endpoint_timing(client, expected);
  // Taking the timing hands it over and resets the client's record, so one reply's timing is not
  // read twice; the next line finds the default value.
  EXPECT_EQ(client.take_endpoint_timing(), expected);
  EXPECT_EQ(client.last_endpoint_timing(), wire::EndpointTiming{});
}

}  // namespace env_client_connect_test
}  // namespace tavrel::env
