// RemoteModel: one environment route of a remote model server, driven on
// behalf of a single-lane environment (lane 0), with lazy adapter
// resolution and an action replay buffer. The front door of the model
// client.
//
//   auto route = co_await remote_model_connect("127.0.0.1:50051", contract);
//   route->execution_horizon = 8;             // before the first predict
//   remote_model_reset(*route, seed);         // a new episode, nothing sent
//   auto action = co_await remote_model_predict(*route, std::move(observation));
//   co_await remote_model_close(*route);      // releases the server's route
//
// The first predict resolves the route's adapter ("{env_id}:resolve_adapter",
// retried by the next predict until it succeeds, never sent again after).
// A predict serves the front of the replay buffer when it holds frames,
// sending nothing; otherwise it sends "{env_id}:predict:{n}" (n from 1 for
// the life of the route), queues every frame of the reply and serves the
// first. Reset starts a new episode and empties the buffer. Close releases
// the route ("{env_id}:release_adapter", reason "remote model session
// complete") once it has been resolved, each time it is called, and keeps
// the connection. Destroying the route sends nothing.
//
// Every failure is a ServiceError: the route's own as Internal, the client's
// through service_error_from_wire. After a failed predict the route stays
// usable.
//
// Ownership and threads: one owner, movable. One operation at a time:
// reset, predict and close claim the route for their whole run, and an
// operation that finds another in progress aborts the process with a
// message rather than interleave two on one route. The pump of the Join
// stream shares only the client's pending map, so destroying the route
// while replies arrive frees nothing in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "model/client/model_client.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"
#include "wire/client_channel.h"
#include "wire/contract_conversion.h"
#include "wire/service_error.h"

namespace tavrel::model {

class RemoteModel;

// Exclusive use of one RemoteModel for the guard's lifetime. Claiming a
// route already in use aborts with "RemoteModel used by two operations at
// once (env_id {id})".
class RemoteModelUse {
 public:
  explicit RemoteModelUse(RemoteModel& route);
  ~RemoteModelUse();
  RemoteModelUse(const RemoteModelUse&) = delete;
  RemoteModelUse& operator=(const RemoteModelUse&) = delete;

 private:
  std::atomic<bool>* busy_;
};

class RemoteModel {
 public:
  // In order, stopping at the first failure: endpoint_from_address (its
  // Address refusal unchanged); the observation space, then the action
  // space, must be in the contract ("env contract missing
  // observation_space" / "... action_space"); check_single_env_contract;
  // model_client_connect with the endpoint's text and `token`; the
  // handshake (which opens the Join stream); negotiate_workflow_floor of
  // `env_editions` and the server's editions. Then the session id
  // ("remote-model-" and a random version-4 UUID) and the env id (a UUIDv7).
  // Client failures go through service_error_from_wire; everything built so
  // far is released on a failure, the Join stream included.
  static asio::awaitable<std::expected<RemoteModel, wire::ServiceError>> connect(
      std::string address, wire::EnvContract env_contract, std::vector<std::string> env_editions, std::string token,
      wire::ChannelTimings timings = wire::ChannelTimings::system());

  RemoteModel(const RemoteModel&) = delete;
  RemoteModel& operator=(const RemoteModel&) = delete;
  RemoteModel(RemoteModel&&) noexcept = default;
  RemoteModel& operator=(RemoteModel&&) noexcept = default;
  ~RemoteModel() = default;

  // Read by the next resolve_adapter request (so until the first successful
  // resolution); the owner sets it after connect. 1 when actions are not
  // chunked.
  std::uint32_t execution_horizon = 1;

  const ModelClient& client() const { return client_; }
  // The contract as given to connect, num_envs 0 made 1.
  const wire::EnvContract& env_contract() const { return env_contract_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& env_id() const { return env_id_; }
  const std::string& workflow_edition() const { return workflow_edition_; }
  // The client's "tcp://host:port" text.
  const std::string& address() const { return client_.address(); }
  // The current episode; absent until the first reset.
  const std::optional<std::string>& episode_id() const { return episode_id_; }
  const std::optional<std::uint64_t>& episode_seed() const { return episode_seed_; }
  // Action frames received and not yet served, oldest first.
  const std::deque<spaces::ValueTree>& replay_buffer() const { return replay_buffer_; }
  bool adapter_resolved() const { return adapter_resolved_; }
  // Predict requests built so far; never reset.
  std::uint64_t predict_counter() const { return predict_counter_; }

 private:
  friend class RemoteModelUse;
  friend void remote_model_reset(RemoteModel& route, std::optional<std::uint64_t> seed);
  friend asio::awaitable<std::expected<spaces::ValueTree, wire::ServiceError>> remote_model_predict(
      RemoteModel& route, spaces::ValueTree observation);
  friend asio::awaitable<std::expected<void, wire::ServiceError>> remote_model_close(RemoteModel& route);
  friend void remote_model_disconnect(RemoteModel& route);
  friend std::string predict_request_id(RemoteModel& route);

  RemoteModel(ModelClient client, wire::EnvContract contract, std::shared_ptr<const spaces::SpaceSpec> observation_space,
              std::shared_ptr<const spaces::SpaceSpec> action_space, std::string workflow_edition);

  ModelClient client_;
  wire::EnvContract env_contract_;
  std::optional<std::uint64_t> episode_seed_;
  std::string session_id_;
  std::string env_id_;
  std::deque<spaces::ValueTree> replay_buffer_;
  std::string workflow_edition_;
  std::optional<std::string> episode_id_;
  std::shared_ptr<const spaces::SpaceSpec> observation_space_;
  std::shared_ptr<const spaces::SpaceSpec> action_space_;
  std::uint64_t predict_counter_ = 0;
  bool adapter_resolved_ = false;
  // Heap-held so a moved route keeps a stable flag for a guard in flight.
  std::unique_ptr<std::atomic<bool>> busy_ = std::make_unique<std::atomic<bool>>(false);
};

// RemoteModel::connect with this build's supported editions as the
// environment tier and no token (the route sends no `authorization`
// metadata). No time limit of its own: the owner bounds the wait.
asio::awaitable<std::expected<RemoteModel, wire::ServiceError>> remote_model_connect(
    std::string address, wire::EnvContract env_contract, wire::ChannelTimings timings = wire::ChannelTimings::system());

// A new episode: a fresh UUIDv7 episode id, `seed` (absent when none), an
// empty replay buffer. Sends nothing and never fails.
void remote_model_reset(RemoteModel& route, std::optional<std::uint64_t> seed);

// One action for `observation` as described above. Failures: "call reset()
// before predict()" (nothing sent); a failed resolve (the route stays
// unresolved); an observation that does not encode (the codec's text); the
// client's failures; "predict returned no actions for a single-env route";
// a frame that does not decode (the codec's text) or "predict frame decoded
// to {n} actions for a single-env route", the frames before it staying
// queued.
asio::awaitable<std::expected<spaces::ValueTree, wire::ServiceError>> remote_model_predict(
    RemoteModel& route, spaces::ValueTree observation);

// Releases the route on the server when it was resolved; succeeds at once,
// sending nothing, when it was not.
asio::awaitable<std::expected<void, wire::ServiceError>> remote_model_close(RemoteModel& route);

// Lets go of the route's connection (ModelClient::disconnect): its Join
// call ends once the server has answered what it read. Sends nothing; later
// predicts and closes that would send fail as the client's requests do.
void remote_model_disconnect(RemoteModel& route);

// Counts one more predict request and returns "{env_id}:predict:{n}".
std::string predict_request_id(RemoteModel& route);

// The contract with num_envs 0 made 1; 1 passes unchanged; any other count
// fails with Internal "RemoteModel drives a single env, but the env contract
// reports num_envs={n}; use num_envs=1 (this client sends one observation
// per predict on lane 0)".
std::expected<wire::EnvContract, wire::ServiceError> check_single_env_contract(wire::EnvContract contract);

// "remote-model-" followed by a random version-4 UUID from the operating
// system's random source, lower-case and hyphenated (36 characters).
std::string remote_model_session_id();

}  // namespace tavrel::model
