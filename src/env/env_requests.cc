// Placeholder definitions of the Join operations until they are written.
#include <cstdio>
#include <cstdlib>

#include "env/env_client.h"
#include "env/env_join_stream.h"

namespace tavrel::env {

namespace {
// The request coroutines print their own name to stderr and abort the process through one shared
// helper, so awaiting one ends the program instead of yielding an error value. The plain functions
// at the end act on state held by the client: closing resets both channel ends and marks the
// client Closed, and request ids come from the client's counter.
[[noreturn]] void unwritten(const char* what) {
  std::fprintf(stderr, "%s is not written yet\n", what);
  std::abort();
}
}  // namespace

// An asio::awaitable body starts suspended, so the abort happens when the result is awaited, not
// when the function is called. The co_return is never reached, but it is what makes the body a
// coroutine; the coroutines below have the same shape.
asio::awaitable<std::expected<wire::env_pb::ResetResponse, wire::WireError>> EnvClient::reset(
    wire::env_pb::ResetRequest) {
  unwritten("EnvClient::reset");
  co_return std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
}
asio::awaitable<std::expected<wire::env_pb::StepResponse, wire::WireError>> EnvClient::step(wire::env_pb::StepRequest) {
  unwritten("EnvClient::step");
  co_return std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
}
asio::awaitable<std::expected<wire::env_pb::RenderResponse, wire::WireError>> EnvClient::render(
    wire::env_pb::RenderRequest) {
  unwritten("EnvClient::render");
  co_return std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
}
asio::awaitable<std::expected<wire::env_pb::CloseEnvsResponse, wire::WireError>> EnvClient::close() {
  unwritten("EnvClient::close");
  co_return std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
}
asio::awaitable<std::expected<wire::core_pb::ShutdownResponse, wire::WireError>> EnvClient::shutdown(std::string) {
  unwritten("EnvClient::shutdown");
  co_return std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
}
asio::awaitable<std::expected<wire::env_pb::JoinResponse, wire::WireError>> EnvClient::join_roundtrip(
    wire::env_pb::JoinRequest) {
  unwritten("EnvClient::join_roundtrip");
  co_return std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
}
asio::awaitable<std::expected<void, wire::WireError>> ensure_env_join_stream(EnvClient&) {
  unwritten("ensure_env_join_stream");
  co_return std::unexpected(wire::WireError::client(wire::ClientError::NotConnected));
}
// The state becomes Closed last, after both channel ends have been reset.
void close_env_channel(EnvClient& client) {
  client.request_sender().reset();
  client.response_receiver().reset();
  client.set_state(ConnectionState::Closed);
}
void close_env_session_detached(EnvClient& client) { close_env_channel(client); }
// The counter is raised before it is read: at 0 it yields "grpc-req-1" and stays at 1 for the next
// call.
std::string next_request_id(EnvClient& client) {
  return "grpc-req-" + std::to_string(++client.request_counter_mut());
}

}  // namespace tavrel::env
