// Server settings and start with a readable bind failure.
#include "wire/grpc_server_options.h"

#include "wire/grpc_library.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <grpc/compression.h>
#include <grpcpp/security/server_credentials.h>

namespace tavrel::wire {

void apply_server_options(grpc::ServerBuilder& builder, const GrpcServerOptions& options) {
  int core_limit = core_message_limit(options.max_message_size);
  builder.SetMaxReceiveMessageSize(core_limit);
  builder.SetMaxSendMessageSize(core_limit);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(options.min_recv_ping_interval.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
}

std::string GrpcServerStartError::message() const {
  return "failed to bind gRPC server to " + address + ": " + detail;
}

namespace {

// gRPC C++ reports a failed bind only as "no port"; binding the address once
// more ourselves recovers the OS's reason for the message.
std::string bind_failure_reason(std::string_view address) {
  const std::string generic = "the address could not be bound";
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return generic;
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535) return generic;
    port = port * 10 + (c - '0');
  }
  if (port_text.empty() || port > 65535) return generic;

  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    return generic;
  }
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return generic;
  std::string reason = generic;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) reason = std::strerror(errno);
  ::close(fd);
  return reason;
}

}  // namespace

std::expected<StartedGrpcServer, GrpcServerStartError> start_grpc_server(GrpcServerSpec spec) {
  keep_grpc_initialized();
  grpc::ServerBuilder builder;
  apply_server_options(builder, spec.options);
  int port = 0;
  builder.AddListeningPort(spec.address, grpc::InsecureServerCredentials(), &port);
  if (spec.generic) builder.RegisterCallbackGenericService(spec.generic);
  for (auto* service : spec.services) builder.RegisterService(service);
  if (spec.configure) spec.configure(builder);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    if (server) server->Shutdown();
    return std::unexpected(GrpcServerStartError{spec.address, bind_failure_reason(spec.address)});
  }
  return StartedGrpcServer{std::move(server), port};
}

}  // namespace tavrel::wire
