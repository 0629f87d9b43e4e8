// The project's own listener: a server that ran out of descriptors accepts
// again once they are free, the soft open-file limit is raised at start,
// and a stopped listener closes its port.
#include "wire/grpc_listener.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include "wire/child_server_testing.h"
#include "wire/env_pb.h"
#include "wire/http2_test_client.h"
#include "wire/loopback_socket_testing.h"
#include "wire/proto_message.h"
#include "wire/service_test_support.h"

// g++ announces AddressSanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TAVREL_LISTENER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREL_LISTENER_TEST_SANITIZED 1
#endif
#endif
#ifndef TAVREL_LISTENER_TEST_SANITIZED
#define TAVREL_LISTENER_TEST_SANITIZED 0
#endif

namespace tavrel::wire {
namespace grpc_listener_test {

using namespace std::chrono_literals;

// Names the descriptors a child server reports its port on and waits on:
// "{report},{control}".
constexpr const char* kChildVariable = "TAVREL_LISTENER_TEST_CHILD";
constexpr rlim_t kChildDescriptorLimit = 256;

std::string handshake_frame() {
  env_pb::HandshakeRequest request;
  request.base.emplace();
  auto bytes = proto::encode_to_vector(request);
  return testing::grpc_frame(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The server side, run only as the child process of the test below: with a
// 256-descriptor limit (soft and hard), a stub environment service on a free
// port, which it writes to the report descriptor; it serves until the
// control descriptor closes.
class ListenerExhaustionChild : public testing::ServiceFixture {};

TEST_F(ListenerExhaustionChild, DISABLED_ServeWithFewDescriptors) {
  int report = -1;
  int control = -1;
  if (!testing::child_descriptors(kChildVariable, report, control)) {
    GTEST_SKIP() << "runs as the child of ServerAcceptsAgainOnceDescriptorsAreFree";
  }
  rlimit limit{kChildDescriptorLimit, kChildDescriptorLimit};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  start();
  ASSERT_FALSE(HasFatalFailure());
  testing::serve_until_parent_ends(port_, report, control);
}

TEST(ListenerExhaustion, ServerAcceptsAgainOnceDescriptorsAreFree) {
#if TAVREL_LISTENER_TEST_SANITIZED
  // The sanitizer runtimes need descriptors of their own: out of them,
  // UBSan's vptr check takes every object for an invalid one and halts the
  // child server. The release build runs this test.
  GTEST_SKIP() << "a sanitized process cannot run out of descriptors";
#endif
  testing::ChildServer child("ListenerExhaustionChild.DISABLED_ServeWithFewDescriptors", kChildVariable);
  const int port = child.port();
  ASSERT_GT(port, 0) << "the child server did not start: " << child.failure();

  // More connections than the child has descriptors: the kernel queues them
  // all, the child accepts until it runs out.
  std::vector<int> flood;
  for (int i = 0; i < 400; ++i) {
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // let the child hit its limit
  for (int fd : flood) ::close(fd);

  const auto closed = std::chrono::steady_clock::now();
  testing::Http2Reply reply;
  do {
    reply = testing::post_grpc(port, std::string(EnvServiceMessages::kHandshakePath), handshake_frame(), {},
                               std::chrono::seconds(2));
  } while (reply.get("grpc-status") != "0" && std::chrono::steady_clock::now() - closed < 5s);
  EXPECT_EQ(reply.get("grpc-status"), "0") << "curl: " << curl_easy_strerror(reply.result);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 128 || original.rlim_max == RLIM_INFINITY) {
    GTEST_SKIP() << "hard limit " << original.rlim_max << " leaves nothing to test";
  }
  rlimit lowered{original.rlim_max / 2, original.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, original.rlim_max);
  EXPECT_EQ(raised.rlim_max, original.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &original);
}

TEST(GrpcListener, StopClosesThePort) {
  auto listener = GrpcListener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const int port = (*listener)->port();
  ASSERT_GT(port, 0);
  const int before = testing::connect_loopback(port);
  EXPECT_GE(before, 0) << "a bound listener queues connections";
  if (before >= 0) ::close(before);
  (*listener)->stop();
  const int after = testing::connect_loopback(port);
  EXPECT_LT(after, 0) << "connection accepted after stop";
  if (after >= 0) ::close(after);
}

TEST(GrpcListener, SilentConnectionsAreClosedAfterTheFirstBytesTimeout) {
  grpc::CallbackGenericService generic;  // a server needs one service to start
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&generic);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto listener = GrpcListener::bind("127.0.0.1:0", 200ms);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  (*listener)->start(server.get());
  const int fd = testing::connect_loopback((*listener)->port());
  ASSERT_GE(fd, 0);
  pollfd closed{fd, POLLIN, 0};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(::poll(&closed, 1, 5'000), 1) << "a silent connection was kept";
  char byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 0) << "closed by the listener";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  ::close(fd);
  (*listener)->stop();
  server->Shutdown();
}

TEST(GrpcListener, UnbindableAddressesNameTheReason) {
  auto in_use = GrpcListener::bind("127.0.0.1:0");
  ASSERT_TRUE(in_use.has_value());
  auto second = GrpcListener::bind("127.0.0.1:" + std::to_string((*in_use)->port()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Address already in use");
  auto foreign = GrpcListener::bind("192.0.2.1:0");  // TEST-NET-1, on no host
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), "Cannot assign requested address");
}

}  // namespace grpc_listener_test
}  // namespace tavrel::wire
