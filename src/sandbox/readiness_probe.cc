#include "sandbox/readiness_probe.h"

#include <utility>

#include "env/client/env_client.h"

namespace tavrel::sandbox {

asio::awaitable<std::expected<void, wire::WireError>> probe_readiness(std::string address) {
  auto client = co_await env::EnvClient::connect(std::move(address), std::string());
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto handshake = co_await client->handshake();
  if (!handshake) co_return std::unexpected(std::move(handshake.error()));
  // The contract, the edition and the lane count are not needed: the client
  // and its channel go with this frame.
  co_return std::expected<void, wire::WireError>{};
}

bool is_handshake_refusal(const wire::WireError& error) {
  const auto* protocol = std::get_if<wire::ProtocolError>(&error.value);
  return protocol != nullptr && protocol->kind == wire::ProtocolErrorKind::HandshakeFailed;
}

}  // namespace tavrel::sandbox
