/*
 * Builds scripted replies and brings a client to the stage a test needs: connected, handshaked on
 * top of that, or with its Join stream already open.
 */
#include "env/client/testing/env_join_test_support.h"

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tavrel::env::testing {

wire::env_pb::JoinResponse reply_with_id(std::string id) {
  wire::env_pb::JoinResponse reply;
  reply.request_id = std::move(id);
  return reply;
}

wire::env_pb::EnvError env_error(std::int32_t code, std::string message, bool recoverable, std::string debug_info) {
  wire::env_pb::EnvError error;
  error.code = code;
  error.message = std::move(message);
  error.is_recoverable = recoverable;
  error.debug_info = std::move(debug_info);
  return error;
}

EnvClient JoinClientFixture::connected(std::string token) {
  auto client = run(EnvClient::connect(host_port(), std::move(token)));
  if (!client) {
    ADD_FAILURE() << client.error().message();
    // ADD_FAILURE only records the failure and there is no client to return, so the process stops
    // here.
    std::abort();
  }
  return std::move(*client);
}

EnvClient JoinClientFixture::handshaked(std::string token) {
  auto client = connected(std::move(token));
  auto result = run(client.handshake());
  if (!result) {
    ADD_FAILURE() << result.error().message();
    std::abort();
  }
  return client;
}

void JoinClientFixture::open(EnvClient& client) {
  // A failed ASSERT leaves only this helper, so the calling test carries on unless it checks for
  // the failure itself.
  auto opened = run(ensure_env_join_stream(client));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
}

}  // namespace tavrel::env::testing
