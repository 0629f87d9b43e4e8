// The client channel of a session endpoint (environment or model server):
// from an endpoint address text to one connected plaintext HTTP/2 channel.
//
// The channel is built with these settings, and only these beyond gRPC's
// defaults and the system message limits (256 MiB both ways):
//   - connection attempt time-out 10 s;
//   - TCP keep-alive on, idle time 60 s;
//   - HTTP/2 keep-alive ping every 30 s, acknowledgement time-out 10 s, also
//     while no call is in flight (gRPC's cap on pings without data is lifted
//     so the pings keep going on an idle connection);
//   - a subchannel of its own, so one client's connection failure or
//     keep-alive back-off never leaks into another client's channel.
// It connects at once and waits for the connection.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "wire/wire_error.h"

namespace tavrel::wire {

// The channel timings; `system()` gives the values every caller of the
// system uses, tests shorten them.
struct ChannelTimings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::seconds tcp_keepalive_idle{60};
  std::chrono::milliseconds keepalive_ping_interval{30'000};
  std::chrono::milliseconds keepalive_ack_timeout{10'000};

  static ChannelTimings system() { return {}; }
};

// The channel arguments described above for `timings`.
grpc::ChannelArguments session_channel_arguments(const ChannelTimings& timings);

// Whether `channel_uri` ("http://" then host and port) is a URI a channel
// can be made from: the host a bracketed IP literal or a name of URI
// authority characters (letters, digits, "-._~", "!$&'()*+,;=", "%" escapes),
// nothing else in the authority.
bool is_valid_channel_uri(std::string_view channel_uri);

// A channel that reached READY, and the endpoint text of its address
// ("tcp://host:port", or the caller's text for the http scheme).
struct ConnectedChannel {
  std::shared_ptr<grpc::Channel> channel;
  std::string endpoint_text;
};

// Parses `address` with parse_session_endpoint (its refusal is returned
// unchanged, before any connection attempt), checks the URI ("invalid URI"),
// opens the channel and waits for it to be ready. Any failure to connect is
// the Transport case ConnectFailed "could not reach {endpoint}: {reason}",
// for the first transient failure of the attempt (a refused port fails at
// once), a shut-down channel or the connect time-out passing alike: the
// reason the system gives for a plain TCP connect to the same host and port
// (connect_probe.h: "Connection refused", or "the connection was accepted,
// but the gRPC handshake did not complete"), or "no answer within {ms}ms"
// with the connect time-out when that connect finds no answer either (it
// may take up to a second past the time-out). Nothing of a failed attempt remains;
// neither does it if the caller abandons the wait. Emits no log records.
asio::awaitable<std::expected<ConnectedChannel, WireError>> connect_session_channel(
    std::string address, ChannelTimings timings = ChannelTimings::system());

}  // namespace tavrel::wire
