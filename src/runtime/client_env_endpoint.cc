// The environment endpoint over an EnvClient.
#include "runtime/client_env_endpoint.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/timed.h"
#include "runtime/endpoint_errors.h"

namespace tavrel::runtime {

namespace {

// The client is held by the frame, not borrowed: a close dropped at its
// deadline runs on as a task of its own.
asio::awaitable<std::expected<wire::env_pb::CloseEnvsResponse, wire::WireError>> close_shared_client(
    std::shared_ptr<env::EnvClient> client, std::shared_ptr<base::AsyncMutex> in_use) {
  auto locking = in_use->lock();
  auto held = co_await std::move(locking);
  auto operation = client->close();
  co_return co_await std::move(operation);
}

using CloseOutcome = std::expected<wire::env_pb::CloseEnvsResponse, wire::WireError>;

// Lets a close that outlived its deadline run to its end, its result
// dropped: the close request may already be on the wire, and cutting the
// client off halfway would leave it with a half-closed Join channel.
asio::awaitable<void> finish_abandoned_close(base::SpawnedTask<CloseOutcome> late) {
  try {
    co_await late.wait_until(std::nullopt);
  } catch (...) {
    // Cancelled with its runtime: nothing is left to wait for.
  }
}

template <class Response>
using ClientOperation = asio::awaitable<std::expected<Response, wire::WireError>>;

// One reset or step, the client held for its whole run, then the client's
// timing record taken. The caller's endpoint owns the client for the call.
template <class Response, class Request>
EndpointCall<EnvReply<Response>> run_holding_client(std::shared_ptr<base::AsyncMutex> in_use, env::EnvClient& client,
                                                    ClientOperation<Response> (env::EnvClient::*start)(Request),
                                                    Request request, RouteOperation operation_kind) {
  // The client is nearly always free: taking it then needs no wait.
  std::optional<base::AsyncMutexGuard> held = in_use->try_lock();
  if (!held) {
    auto locking = in_use->lock();
    auto taken = co_await std::move(locking);
    held.emplace(std::move(taken));
  }
  auto operation = (client.*start)(std::move(request));
  auto reply = co_await std::move(operation);
  if (!reply) {
    const bool recoverable = env_failure_recoverable(reply.error());
    co_return std::unexpected(env_op_error(operation_kind, 0, recoverable, std::move(reply.error())));
  }
  co_return EnvReply<Response>{std::move(*reply), client.take_endpoint_timing()};
}

}  // namespace

ClientEnvEndpoint::ClientEnvEndpoint(std::shared_ptr<env::EnvClient> client)
    : client_(std::move(client)), in_use_(std::make_shared<base::AsyncMutex>()) {}

EndpointCall<EnvReply<wire::env_pb::ResetResponse>> ClientEnvEndpoint::reset(wire::env_pb::ResetRequest request) {
  return run_holding_client(in_use_, *client_, &env::EnvClient::reset, std::move(request), RouteOperation::EnvReset);
}

EndpointCall<EnvReply<wire::env_pb::StepResponse>> ClientEnvEndpoint::step(wire::env_pb::StepRequest request) {
  return run_holding_client(in_use_, *client_, &env::EnvClient::step, std::move(request), RouteOperation::EnvStep);
}

EndpointCloseResult ClientEnvEndpoint::close(Duration timeout) {
  const base::Deadline deadline = deadline_after(std::chrono::steady_clock::now(), timeout);
  auto race = base::race(close_shared_client(client_, in_use_), deadline);
  auto raced = co_await std::move(race);
  if (!raced.finished()) {
    asio::co_spawn(co_await asio::this_coro::executor, finish_abandoned_close(std::move(raced.late())),
                   asio::detached);
    co_return std::unexpected(std::string(kEnvCloseDeadlineText));
  }
  auto& closed = raced.value();
  if (!closed) co_return std::unexpected(closed.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace tavrel::runtime
