// The client channel of a session endpoint.
#include "wire/client_channel.h"

#include <algorithm>
#include <utility>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <fmt/format.h>

#include "base/timed.h"
#include "wire/connect_probe.h"
#include "wire/endpoint.h"
#include "wire/grpc_client_call.h"
#include "wire/message_limits.h"
#include "wire/tcp_keepalive.h"

namespace tavrel::wire {
namespace {

constexpr std::string_view kHttpPrefix = "http://";
// gRPC C++ signals state changes only through a completion queue; polling
// the state on the executor keeps the wait cancellable and off the
// blocking pool. The polls start short and double up to a few
// milliseconds: a connection on the same machine is ready in a fraction
// of a millisecond, which a fixed 2 ms poll would have rounded up to 2 or
// 4, for every client made and every local run started.
constexpr std::chrono::microseconds kFirstStatePoll{50};
constexpr std::chrono::microseconds kLongestStatePoll{2000};

WireError connect_failed(std::string text) {
  return WireError::transport(TransportError::ConnectFailed{std::move(text)});
}

// How long a failed connect may spend asking the system why.
constexpr std::chrono::milliseconds kProbeBudgetFloor{200};
constexpr std::chrono::milliseconds kProbeBudgetCeiling{1000};

// "could not reach {endpoint}: {reason}", the reason the system's (a
// refused port, a peer that accepts but never speaks gRPC), or, when even
// asking finds no answer, that none came within the connect time-out. The
// channel's own failure and the time-out are told apart this way rather
// than by which of the two gRPC noticed first: they race at the deadline.
asio::awaitable<WireError> unreachable(std::string_view endpoint_text, std::string_view channel_uri,
                                       std::chrono::steady_clock::duration remaining,
                                       std::chrono::milliseconds connect_timeout) {
  const auto authority = channel_uri.substr(kHttpPrefix.size());
  const auto colon = authority.rfind(':');
  const auto budget = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(remaining),
                                 kProbeBudgetFloor, kProbeBudgetCeiling);
  const std::optional<std::string> reason =
      co_await tcp_connect_failure_reason(authority.substr(0, colon), authority.substr(colon + 1), budget);
  const std::string said = reason ? *reason : fmt::format("no answer within {}ms", connect_timeout.count());
  co_return connect_failed(fmt::format("could not reach {}: {}", endpoint_text, said));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_name_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    auto inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; });
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_name_char(host[i])) return false;
  }
  return true;
}

}  // namespace

bool is_valid_channel_uri(std::string_view channel_uri) {
  if (!channel_uri.starts_with(kHttpPrefix)) return false;
  auto authority = channel_uri.substr(kHttpPrefix.size());
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port = authority.substr(colon + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return is_valid_host(authority.substr(0, colon));
}

grpc::ChannelArguments session_channel_arguments(const ChannelTimings& timings) {
  auto args = client_channel_arguments(MessageLimits::system());
  auto ms = [](std::chrono::milliseconds value) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(value.count(), 1, INT_MAX));
  };
  // gRPC bounds one connection attempt by the larger of this and its
  // back-off; with the initial back-off below it, this is the attempt's
  // time-out.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, ms(timings.connect_timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ms(timings.keepalive_ping_interval));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms(timings.keepalive_ack_timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  set_tcp_keepalive(args, timings.tcp_keepalive_idle);
  return args;
}

asio::awaitable<std::expected<ConnectedChannel, WireError>> connect_session_channel(std::string address,
                                                                                 ChannelTimings timings) {
  auto endpoint = parse_session_endpoint(address);
  if (!endpoint) {
    co_return std::unexpected(
        WireError::transport(TransportError::InvalidAddress{endpoint.error().message()}));
  }
  if (!is_valid_channel_uri(endpoint->channel_uri)) co_return std::unexpected(connect_failed("invalid URI"));
  // "dns:///" spells the resolver out, so no host text can be read as
  // another gRPC scheme ("unix:5000" would otherwise name a socket path).
  std::string target = "dns:///" + std::string(grpc_channel_target(endpoint->channel_uri));
  auto channel =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), session_channel_arguments(timings));
  const auto deadline = std::chrono::steady_clock::now() + timings.connect_timeout;
  std::chrono::microseconds poll = kFirstStatePoll;
  for (;;) {
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) break;
    const auto now = std::chrono::steady_clock::now();
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN || now >= deadline) {
      channel.reset();
      co_return std::unexpected(co_await unreachable(endpoint->endpoint_text, endpoint->channel_uri,
                                                     deadline - now, timings.connect_timeout));
    }
    const auto wait = std::min<std::chrono::steady_clock::duration>(poll, deadline - now);
    co_await base::sleep_for(wait);
    poll = std::min(poll * 2, kLongestStatePoll);
  }
  co_return ConnectedChannel{std::move(channel), std::move(endpoint->endpoint_text)};
}

}  // namespace tavrel::wire
