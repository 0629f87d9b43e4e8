// Test support for the model client: a scripted model service on a free
// port of 127.0.0.1, for what the real model server never does (a reply
// without a base, replies out of order, unknown ids, a stream that ends or
// fails under waiting requests). Handshake answers with the next scripted
// outcome (the last one repeats). Join admits or refuses the call, then
// answers each request by the script (by default one reply of the matching
// kind under the request's id), and records every request and whether the
// client ended its side.
//
// Test code, never part of the product library: its bodies are in
// scripted_model_service.cc, compiled once into the test-support library.
//
// Concurrency: the script and the recordings sit behind `mutex`; the Join
// loop runs on a strand of the server runtime's executor and calls the
// script there, never under the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/client/model_client.h"
#include "wire/grpc_server_fixture.h"
#include "wire/service_interfaces.h"

namespace tavrel::model::testing {

using ModelHandshakeOutcome = wire::GrpcResult<wire::model_pb::HandshakeResponse>;

// What a well-behaved model server answers: compatible, this build's
// edition.
wire::model_pb::HandshakeResponse good_model_handshake();

class ScriptedModelService final : public wire::ModelService {
 public:
  std::mutex mutex;
  std::deque<ModelHandshakeOutcome> script;  // empty: good_model_handshake()
  std::vector<wire::GrpcMetadata> handshake_metadata;

  void set_handshake(ModelHandshakeOutcome outcome) {
    std::lock_guard lock(mutex);
    script.clear();
    script.push_back(std::move(outcome));
  }
  std::size_t handshake_calls() {
    std::lock_guard lock(mutex);
    return handshake_metadata.size();
  }

  // What the server does for one request: wait `delay`, send `items` (a
  // status item ends the call with that status), then end the call normally
  // when `end`.
  struct JoinAction {
    std::vector<JoinStreamItem> items;
    bool end = false;
    std::chrono::milliseconds delay{0};
  };
  // Called for the n-th request of a call (from 0), under no lock.
  using JoinScript = std::function<JoinAction(const wire::model_pb::JoinRequest&, std::size_t)>;

  std::optional<wire::GrpcStatus> join_refusal;  // set: every Join refused with it
  std::atomic<int> join_calls{0};
  std::atomic<int> join_ends{0};  // calls whose request side the client ended

  void set_script(JoinScript next) {
    std::lock_guard lock(mutex);
    join_script_ = std::move(next);
  }
  std::vector<wire::model_pb::JoinRequest> requests_seen() {
    std::lock_guard lock(mutex);
    return join_requests_;
  }
  std::vector<wire::GrpcMetadata> join_metadata_seen() {
    std::lock_guard lock(mutex);
    return join_metadata_;
  }

  // A reply of the kind that answers `request`, carrying its id.
  static wire::model_pb::JoinResponse matching_reply(const wire::model_pb::JoinRequest& request);

  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::model_pb::HandshakeResponse>>> Handshake(
      wire::GrpcRequest<wire::model_pb::HandshakeRequest> request) override;
  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<JoinReplies>>> Join(
      wire::GrpcRequest<wire::InboundStream<wire::model_pb::JoinRequest>> request) override;
  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::model_pb::ShutdownResponse>>> Shutdown(
      wire::GrpcRequest<wire::model_pb::ShutdownRequest> request) override;

 private:
  asio::awaitable<void> serve_join(wire::InboundStream<wire::model_pb::JoinRequest> inbound,
                                   base::BoundedSender<JoinStreamItem> replies);

  JoinScript join_script_;  // unset: one matching reply per request
  std::vector<wire::model_pb::JoinRequest> join_requests_;
  std::vector<wire::GrpcMetadata> join_metadata_;
};

class ScriptedModelServerFixture : public wire::testing::GrpcServerFixture {
 protected:
  ScriptedModelServerFixture();

  std::shared_ptr<ScriptedModelService> service_ = std::make_shared<ScriptedModelService>();

  void SetUp() override;

  // A client connected to the scripted server (fails the test fatally when
  // it cannot), and one whose handshake is done.
  ModelClient connected(std::string token = "");
  ModelClient handshaked(std::string token = "");
};

}  // namespace tavrel::model::testing
