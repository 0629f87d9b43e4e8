// The environment handshake as the client sees it: the result a successful
// handshake hands to its caller, the checks of the server's reply, and the
// unary Handshake call itself. EnvClient::handshake (env_client.h) runs them
// in order; it is defined in env_handshake.cc.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>
#include <grpcpp/channel.h>

#include "wire/core_pb.h"
#include "wire/env_pb.h"
#include "wire/grpc_status.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// What a successful handshake returns; owned by the caller. Nothing of the
// reply is kept in the client itself.
struct EnvHandshakeResult {
  // The server's contract exactly as received (num_envs 0 stays 0 here).
  wire::core_pb::EnvContract env_contract;
  // Always one of this build's supported editions.
  std::string selected_workflow_edition;
  // The editions the server offered, in the server's order.
  std::vector<std::string> supported_workflow_editions;
  wire::core_pb::StringMap capabilities;
  // The contract's num_envs, 0 taken as 1.
  std::uint32_t num_envs = 1;

  friend bool operator==(const EnvHandshakeResult&, const EnvHandshakeResult&) = default;
};

// A copy of the server's offered editions, for callers that keep them past
// the result.
std::vector<std::string> clone_string_list(const EnvHandshakeResult& result);

// Reads only the presence of the spec and of its two spaces, in this order:
// HandshakeFailed "env_contract missing spec", "env_contract missing
// observation_space", "env_contract missing action_space".
std::expected<void, wire::WireError> check_env_contract(const wire::core_pb::EnvContract& contract);

// Checks a Handshake reply in order: base present ("handshake response
// missing base"), compatible (else the server's error_message, empty when
// none; the contract is then not looked at), contract present ("no
// env_contract in response"), check_env_contract, then a mutual workflow
// edition (no_mutual_edition_error's text). Every failure is the Protocol
// case with HandshakeFailed.
std::expected<EnvHandshakeResult, wire::WireError> check_handshake_reply(wire::env_pb::HandshakeResponse reply);

// The unary call "/tavrel.env.v1.EnvService/Handshake" over `channel` with
// the system's 256 MiB limits both ways and no deadline. A channel that
// cannot become ready gives status Unknown "Service was not ready: {}"; a
// reply without a message Internal "Missing response message.".
asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::HandshakeResponse>>> env_service_handshake_call(
    std::shared_ptr<grpc::Channel> channel, wire::GrpcRequest<wire::env_pb::HandshakeRequest> request);

}  // namespace tavrel::env
