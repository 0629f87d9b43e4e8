// One readiness attempt against a sandbox container's environment server.
//
// The attempt connects with the environment client (no token: the server
// in the container runs without one), performs one Handshake with the
// client's reply checks and drops the client again. It opens no Join
// stream and sends no Shutdown, so the environment's single session stays
// free for whoever connects next and the server keeps running.
#pragma once

#include <expected>
#include <string>

#include <asio.hpp>

#include "wire/wire_error.h"

namespace tavrel::sandbox {

// Ready, or the first failure of the connect or the handshake, unchanged.
// A Protocol failure of the kind HandshakeFailed means the server answered
// and this build cannot use it; every other failure means it did not answer
// properly yet. The attempt sets no timer of its own: the caller bounds it
// and may drop it at any suspension point, which closes the connection.
asio::awaitable<std::expected<void, wire::WireError>> probe_readiness(std::string address);

// Whether `error` is the final kind of probe failure (HandshakeFailed).
bool is_handshake_refusal(const wire::WireError& error);

}  // namespace tavrel::sandbox
