// Test support for the client's Join operations: the scripted server fixture
// with helpers that connect a client and complete its handshake, and small
// builders of scripted replies. The bodies are in env_join_test_support.cc,
// compiled once into the test-support library.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "env/client/env_client.h"
#include "env/client/internal/env_join_stream.h"
#include "env/testing/scripted_env_service.h"

namespace tavrel::env::testing {

using ReplyItem = ScriptedEnvService::JoinStreamItem;
using JoinAction = ScriptedEnvService::JoinAction;

wire::env_pb::JoinResponse reply_with_id(std::string id);

template <class Kind>
wire::env_pb::JoinResponse reply_of(Kind kind, std::string id) {
  auto reply = reply_with_id(std::move(id));
  reply.kind = std::move(kind);
  return reply;
}

wire::env_pb::EnvError env_error(std::int32_t code, std::string message, bool recoverable = false,
                                 std::string debug_info = "");

class JoinClientFixture : public ScriptedServerFixture {
 protected:
  EnvClient connected(std::string token = "");
  EnvClient handshaked(std::string token = "");
  void script(ScriptedEnvService::JoinScript script) {
    std::lock_guard lock(service_->mutex);
    service_->join_script = std::move(script);
  }
  // Opens the client's Join channel (fails the test when it cannot).
  void open(EnvClient& client);
  static wire::env_pb::JoinRequest request(std::string id, wire::env_pb::JoinRequest::Kind kind = {}) {
    wire::env_pb::JoinRequest out;
    out.request_id = std::move(id);
    out.kind = std::move(kind);
    return out;
  }
};

}  // namespace tavrel::env::testing
