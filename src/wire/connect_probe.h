// Why a TCP endpoint cannot be reached, in the system's own words.
//
// A gRPC channel only says that it failed to connect; the reason (refused,
// no route, unknown host) is the operating system's. After a failed
// channel connect, one plain TCP connect to the same host and port asks
// the system for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

namespace tavrel::wire {

// The reason a TCP connect to `host` (a name or an IP literal, an IPv6 one
// in brackets or not) and `port` fails: the resolver's or the connect's
// system error text ("Connection refused"); "the connection was accepted,
// but the gRPC handshake did not complete" when it succeeds; nothing when
// `budget` passes first. Runs on the caller's executor; leaves nothing
// behind.
asio::awaitable<std::optional<std::string>> tcp_connect_failure_reason(std::string_view host,
                                                                       std::string_view port,
                                                                       std::chrono::milliseconds budget);

}  // namespace tavrel::wire
