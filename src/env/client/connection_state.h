// ConnectionState: where an environment client is in its life.
//
//   Connected  -> Handshaked   (a successful handshake)
//   any state  -> Closed       (the Join channel was taken down)
// Nothing leads out of Closed, and a failed handshake leaves Connected as it
// was, so the handshake may be retried on the same channel.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrel::env {

enum class ConnectionState : std::uint8_t {
  Connected = 0,   // channel open, no successful handshake yet
  Handshaked = 1,  // a handshake succeeded; requests may be sent
  Closed = 2,      // the Join channel was closed
};

// "Connected", "Handshaked" or "Closed".
std::string_view connection_state_name(ConnectionState state);

}  // namespace tavrel::env
