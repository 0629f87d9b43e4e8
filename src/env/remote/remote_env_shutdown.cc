// RemoteEnv::shutdown: the server's Shutdown call, reduced to its verdict.
#include <utility>

#include "env/remote/remote_env.h"

namespace tavrel::env {

asio::awaitable<std::expected<bool, wire::ServiceError>> RemoteEnv::shutdown(std::string reason) {
  auto call = client_.shutdown(std::move(reason));
  std::expected<wire::core_pb::ShutdownResponse, wire::WireError> reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(wire::service_error_from_wire(reply.error()));
  // The server's message explains a refusal to its operator; the holder
  // only learns whether the server will stop.
  co_return reply->accepted;
}

}  // namespace tavrel::env
