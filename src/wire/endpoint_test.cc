// Endpoint grammars: what each text binds or dials, and the exact refusals.
#include "wire/endpoint.h"

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <optional>
#include <string>

namespace tavrel::wire {
namespace endpoint_test {

// Either the expected value or the exact message of the refusal.
template <class T>
struct Case {
  // Text handed to the parser unchanged; it is also quoted in the failure trace.
  std::string input;
  // Filled means the parse must succeed with exactly this value; empty means it must fail with the
  // text in error.
  std::optional<T> value;
  std::string error;  // used when value is empty
  // Optional note for the trace. It comes last and has a default, so a row can leave it out.
  const char* why = "";
};

// Runs each row through parse and takes the success or refusal branch from whether the row has a
// value. T cannot be deduced from a braced list of rows, so callers name it, as in run_cases<B>,
// and T needs operator== for the comparison. An ASSERT failure returns from this function and
// skips the rows after it, while an EXPECT failure lets the table go on.
template <class T, class Parse>
void run_cases(const std::vector<Case<T>>& cases, Parse parse) {
  for (const auto& c : cases) {
    // The assertions below sit in shared code, so without this trace a failure would not tell
    // which row caused it.
    SCOPED_TRACE("input '" + c.input + "' " + c.why);
    const auto result = parse(c.input);
    if (c.value) {
      // Must stop here on failure, because the next line dereferences result.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// The refusal names the reason that holds on the platform the tests run on.
#ifdef _WIN32
constexpr const char* kUnixRefused = "unix sockets are not supported on Windows; use tcp://host:port instead";
#else
constexpr const char* kUnixRefused = "unix sockets are not supported by tavrel-grpc; use tcp://host:port instead";
#endif
// Expected by the session and model tables. The bind grammar has no such special case and reports
// https as an unsupported scheme.
constexpr const char* kHttps = "https:// is reserved for control-plane URLs, not session links";

// The second argument of parse_port labels the message: "port" gives "invalid port ...", while the
// address grammars yield "invalid tcp port ..." for text after a colon.
TEST(ParsePort, AcceptsSixteenBitDecimalWithOptionalPlus) {
  struct Row {
    std::string text;
    std::optional<std::uint16_t> port;
    std::string error;
  };
  // The rows pin both ends of the range, 65535 accepted and 65536 refused as too large. One
  // leading plus is allowed, but a minus is an invalid digit even in "-0", whose value would fit.
  // A lone sign counts as an invalid digit, not as empty text.
  const std::vector<Row> rows = {
      {"50051", 50051, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"+80", 80, ""},
      {"", std::nullopt, "invalid port '': cannot parse integer from empty string"},
      {"65536", std::nullopt, "invalid port '65536': number too large to fit in target type"},
      {"+", std::nullopt, "invalid port '+': invalid digit found in string"},
      {"-", std::nullopt, "invalid port '-': invalid digit found in string"},
      {"-1", std::nullopt, "invalid port '-1': invalid digit found in string"},
      {"-0", std::nullopt, "invalid port '-0': invalid digit found in string"},
      {"++1", std::nullopt, "invalid port '++1': invalid digit found in string"},
      {"8 0", std::nullopt, "invalid port '8 0': invalid digit found in string"},
      {"0x50", std::nullopt, "invalid port '0x50': invalid digit found in string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("port text '" + row.text + "'");
    const auto result = parse_port(row.text, "port");
    // Tests whether the optional is filled, not its number, so the row for port 0 goes to the
    // success branch.
    if (row.port) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *row.port);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), row.error);
      // Callers can tell refusals apart by kind, so it is checked as well as the wording.
      EXPECT_EQ(result.error().kind, EndpointErrorKind::InvalidPort);
    }
  }
}

TEST(ParseBindAddress, Table) {
  using B = BindAddress;
  run_cases<B>(
      {
          {"50051", B{"127.0.0.1", 50051}, "", "bare port"},
          {":50051", B{"127.0.0.1", 50051}, "", "empty host is loopback"},
          {"localhost:50051", B{"127.0.0.1", 50051}, ""},
          {"tcp://localhost:50051", B{"127.0.0.1", 50051}, ""},
          {"tcp://127.0.0.1:50051", B{"127.0.0.1", 50051}, ""},
          {"0.0.0.0:50051", B{"0.0.0.0", 50051}, "", "every interface"},
          {" \t localhost:8080 \n", B{"127.0.0.1", 8080}, "", "blanks around are trimmed"},
          {"\u3000localhost:8080\u00a0", B{"127.0.0.1", 8080}, "", "Unicode white space too"},
          {"tcp://9000", B{"127.0.0.1", 9000}, "", "scheme then bare port"},
          {"[::1]:7000", B{"[::1]", 7000}, "", "last colon splits, brackets kept"},
          {"Localhost:1", B{"Localhost", 1}, "", "only the exact host localhost is rewritten"},
          {"h:+80", B{"h", 80}, ""},
          {"", std::nullopt, "empty address"},
          {"   ", std::nullopt, "empty address", "blank only"},
          {"unix:///tmp/sock", std::nullopt, kUnixRefused},
          {"tcp://", std::nullopt, "empty tcp address"},
          {"TCP://h:1", std::nullopt, "unsupported address scheme 'TCP'", "case-sensitive"},
          {"grpc://h:1", std::nullopt, "unsupported address scheme 'grpc'"},
          {"https://h:1", std::nullopt, "unsupported address scheme 'https'"},
          {"http://h:1", std::nullopt, "unsupported address scheme 'http'"},
          {"localhost", std::nullopt, "invalid port 'localhost': invalid digit found in string"},
          {"h:", std::nullopt, "invalid tcp port '': cannot parse integer from empty string"},
          {"h:65536", std::nullopt,
           "invalid tcp port '65536': number too large to fit in target type"},
          {"tcp://h: 1", std::nullopt, "invalid tcp port ' 1': invalid digit found in string",
           "nothing inside is trimmed"},
      },
      [](const std::string& s) { return parse_bind_address(s); });
}

TEST(ParseSessionEndpoint, Table) {
  using S = SessionEndpoint;
  run_cases<S>(
      {
          {"h:1", S{"http://h:1", "tcp://h:1"}, ""},
          {"http://h:1", S{"http://h:1", "http://h:1"}, ""},
          {"tcp://h:1", S{"http://h:1", "tcp://h:1"}, ""},
          {"  tcp://h:1  ", S{"http://h:1", "tcp://h:1"}, "", "trimmed"},
          {"localhost:50051", S{"http://localhost:50051", "tcp://localhost:50051"}, "",
           "host dialled as written"},
          {"[::1]:50051", S{"http://[::1]:50051", "tcp://[::1]:50051"}, ""},
          {"h:+80", S{"http://h:+80", "tcp://h:+80"}, "", "port text kept as written"},
          {"", std::nullopt, "empty address"},
          {"unix:///tmp/s", std::nullopt, kUnixRefused},
          {"tcp://", std::nullopt, "missing port in tcp session endpoint ''"},
          {"http://", std::nullopt, "missing port in tcp session endpoint ''"},
          {"50051", std::nullopt, "missing port in tcp session endpoint '50051'",
           "a bare port does not name a host"},
          {"h:", std::nullopt, "invalid tcp port '': cannot parse integer from empty string"},
          {":50051", std::nullopt, "missing host in tcp session endpoint ':50051'"},
          {"tcp://:1", std::nullopt, "missing host in tcp session endpoint ':1'"},
          {"h:65536", std::nullopt,
           "invalid tcp port '65536': number too large to fit in target type"},
          {"https://h:1", std::nullopt, kHttps},
          {"grpc://h:1", std::nullopt, "unsupported address scheme 'grpc'"},
          {"HTTP://h:1", std::nullopt, "unsupported address scheme 'HTTP'", "case-sensitive"},
      },
      [](const std::string& s) { return parse_session_endpoint(s); });
}

TEST(ParseModelEndpoint, Table) {
  using M = ModelEndpoint;
  run_cases<M>(
      {
          {"h:1", M{"tcp://h:1"}, ""},
          {"tcp://h:1", M{"tcp://h:1"}, ""},
          {"http://h:1", M{"tcp://h:1"}, "", "http is rewritten to the tcp form"},
          {"", std::nullopt, "empty address"},
          {"unix:///tmp/s", std::nullopt,
           "unix sockets are not supported by tavrel-grpc; use tcp://host:port instead"},
          {"tcp://", std::nullopt, "missing port in tcp session endpoint ''"},
          {"https://h:1", std::nullopt, kHttps},
          {"grpc://h:1", std::nullopt, "unsupported address scheme 'grpc'"},
          {"50051", std::nullopt, "missing port in tcp session endpoint '50051'"},
      },
      [](const std::string& s) { return parse_model_endpoint(s); });

  EXPECT_EQ(parse_model_endpoint("h:1")->channel_uri(), "http://h:1");
}

// The socket path is absolute, so its own leading slash follows the two of the scheme and the
// result has three.
TEST(FmtEndpoint, UrlAsIsLocalSocketWithScheme) {
  EXPECT_EQ(fmt_endpoint(UrlEndpoint{"tcp://h:1"}), "tcp://h:1");
  EXPECT_EQ(fmt_endpoint(LocalSocketEndpoint{"/run/t.sock"}), "unix:///run/t.sock");
}

// Port 0 asks the system for a free port; the parsed address must work as a
// listening target, and the session grammar's channel URI must dial it.
TEST(BindAddressOnGrpc, PortZeroBindsAnEphemeralPortThatClientsReach) {
  const auto bind = parse_bind_address("tcp://localhost:0");
  ASSERT_TRUE(bind.has_value());
  // The rewrite of localhost reaches the listening target too, and port 0 is kept as a number
  // rather than treated as missing.
  EXPECT_EQ(bind->host_port(), "127.0.0.1:0");

  // Declared before the server so that it is destroyed after it; the builder is given only a
  // pointer to it.
  grpc::AsyncGenericService service;
  grpc::ServerBuilder builder;
  int selected_port = 0;
  // gRPC writes the port it really bound through this pointer during BuildAndStart, so
  // selected_port has to outlive that call and is meaningful only after it.
  builder.AddListeningPort(bind->host_port(), grpc::InsecureServerCredentials(), &selected_port);
  builder.RegisterAsyncGenericService(&service);
  // The queue has to be requested before BuildAndStart, since the server serves its asynchronous
  // methods through it.
  auto cq = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  // A failed bind gives a null server, which the shutdown below would dereference.
  ASSERT_NE(server, nullptr);
  EXPECT_GT(selected_port, 0);

  // Dials the port the system chose, not the 0 that was parsed.
  const auto session = parse_session_endpoint("127.0.0.1:" + std::to_string(selected_port));
  ASSERT_TRUE(session.has_value());
  auto channel = grpc::CreateChannel(std::string(grpc_channel_target(session->channel_uri)),
                                     grpc::InsecureChannelCredentials());
  // Channels connect lazily, so this call both starts the connection and waits for it, up to five
  // seconds. No RPC is sent, which is why nothing has to answer on the queue.
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5)));

  // gRPC requires this order: shut the server down first, then its completion queue, then drain
  // the queue before it is destroyed.
  server->Shutdown();
  cq->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  // Next returns false once the queue is shut down and empty; the events themselves are of no
  // interest.
  while (cq->Next(&tag, &ok)) {
  }
}

}  // namespace endpoint_test
}  // namespace tavrel::wire
