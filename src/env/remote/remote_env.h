// RemoteEnv: the typed handle of one remote environment. It owns a
// handshaked EnvClient, the converted contract, shared read-only copies of
// the two spaces, the lane count, an id of its own and one episode id per
// lane, and offers reset, step, render, close and shutdown over that client.
//
// Every reply is checked before it is handed on: the client accepts only the
// kind that answers the request, and the handle checks that each per-lane
// list holds exactly one entry per lane. Failures are wire::ServiceError
// values; nothing here throws.
//
// Ownership and threads: one holder; not copyable, movable while no
// operation runs. Each operation is a coroutine that uses the handle
// exclusively from its first resumption to its end, and the holder runs one
// at a time: overlapping operations trip the client's exclusive-use guard,
// which aborts the process. A handle is not locked; an operation may resume
// on any executor thread. The spaces are shared (atomic reference counts)
// only with operations of the same handle. Dropping an operation while it
// waits leaves its request on the stream; the reply is discarded as stale by
// the next exchange. Dropping the handle closes the channel, the Join stream
// and its response pump.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "base/shared_bytes.h"
#include "env/client/env_client.h"
#include "env/episode_record.h"
#include "env/vector_env.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"
#include "wire/contract_conversion.h"
#include "wire/endpoint.h"
#include "wire/info_map.h"
#include "wire/service_error.h"

namespace tavrel::env {

// Texts of the contract checks made at connect.
inline constexpr std::string_view kInvalidRemoteSpec = "invalid spaces spec from remote env: {}";
inline constexpr std::string_view kRemoteMissingObservation = "remote env contract missing observation_space";
inline constexpr std::string_view kRemoteMissingAction = "remote env contract missing action_space";
inline constexpr std::string_view kRemoteTooManyLanes =
    "remote env contract num_envs {} exceeds the limit of {} lanes";

// The most lanes a remote environment may report. The handle keeps one
// episode id per lane and a full reset mints one UUID per lane, so a lane
// count straight from the peer would let a faulty or hostile server size
// the client's memory.
inline constexpr std::uint64_t kMaxRemoteLanes = 1'048'576;

// Internal "remote env contract missing observation_space" when the
// observation space is absent, else Internal "remote env contract missing
// action_space" when the action space is, else Internal "remote env
// contract num_envs {n} exceeds the limit of {kMaxRemoteLanes} lanes" when
// the contract reports more lanes than kMaxRemoteLanes; success otherwise.
std::expected<void, wire::ServiceError> check_remote_contract(const wire::EnvContract& contract);

using SharedSpace = std::shared_ptr<const spaces::SpaceSpec>;

class RemoteEnv {
 public:
  RemoteEnv(const RemoteEnv&) = delete;
  RemoteEnv& operator=(const RemoteEnv&) = delete;
  RemoteEnv(RemoteEnv&&) noexcept = default;
  RemoteEnv& operator=(RemoteEnv&&) noexcept = default;
  ~RemoteEnv() = default;

  // Renders `endpoint` with fmt_endpoint, connects with an empty token,
  // completes the Handshake, converts the contract and checks both spaces.
  // Failures, in this order: the client's connect and handshake errors
  // through service_error_from_wire (a local socket path is refused by the
  // endpoint parser as Address); Internal "invalid spaces spec from remote
  // env: {}" around a conversion error; the check_remote_contract texts
  // (lane limit included, before anything is sized by the lane count).
  // Only after every check has passed is an env_id minted and the handle
  // built, with num_envs empty episode ids and no Join stream open. No
  // deadline of its own: the holder bounds it by dropping it.
  static asio::awaitable<std::expected<RemoteEnv, wire::ServiceError>> connect(wire::Endpoint endpoint);

  // Starts new episodes on every lane (`env_indices` empty) or on the lanes
  // named. Refuses a negative lane with Environment InvalidAction, not
  // recoverable, "partial reset: env_index {} must be a non-negative lane
  // offset" before anything changes. Otherwise mints one id per lane reset
  // and writes it into episode_ids (lanes past num_envs travel but are not
  // stored) before the request leaves; no later failure undoes that. Sends
  // the seeds unchanged, the options when given (an empty map travels),
  // timeout_ms below 0 as 0. The reply must carry num_envs observations,
  // also for a partial reset (Environment Internal "env returned {} {} for
  // {} envs" otherwise). The result holds the decoded observations, the
  // infos when the reply had some and a copy of all episode_ids.
  asio::awaitable<std::expected<VectorReset, wire::ServiceError>> reset(std::optional<wire::InfoMap> options,
                                                                         std::vector<std::uint64_t> seeds,
                                                                         std::vector<std::int32_t> env_indices,
                                                                         std::int64_t timeout_ms);

  // Steps every lane with `actions`, one per lane. A wrong count fails with
  // Environment InvalidAction, recoverable, "expected {num_envs} actions,
  // got {n}", and an action the space refuses with Internal "encode error:
  // ...", both before a request id is taken. The reply's per-lane lists are
  // checked in the order observations, terminated, truncated, rewards. Only
  // after every check, under NEXT_STEP autoreset, each lane reported as
  // completed gets a fresh episode id; the result's episode_ids are those
  // the request carried.
  asio::awaitable<std::expected<VectorStep, wire::ServiceError>> step(std::vector<spaces::ValueTree> actions,
                                                                       std::int64_t timeout_ms);

  // One frame of lane `env_index` (the server's default lane when absent):
  // the reply's bytes unchanged for format Unspecified or Png, nothing for
  // an absent frame or another format. An index above 4294967295 is refused
  // (render_request_new) before anything is sent. Changes no field of the
  // handle besides the client's session.
  asio::awaitable<std::expected<std::optional<base::SharedBytes>, wire::ServiceError>> render(
      std::optional<std::uint64_t> env_index, std::int64_t timeout_ms);

  // Ends the session: with a Join stream open, "client close" is sent and
  // the server's final episodes come back in reply order; without one,
  // nothing is sent and the list is empty. The client is closed afterwards
  // unless the exchange itself failed. Leaves episode_ids as they were.
  asio::awaitable<std::expected<std::vector<EpisodeRecord>, wire::ServiceError>> close();

  // Asks the server to stop serving; true when it accepted (the client is
  // closed then), false when it declined (nothing changes). A closed client
  // is refused with Connection "not connected" and nothing is sent.
  asio::awaitable<std::expected<bool, wire::ServiceError>> shutdown(std::string reason);

  // ---- What the holder reads ------------------------------------------------

  EnvClient& client() { return client_; }
  const EnvClient& client() const { return client_; }
  // The contract as converted: num_envs exactly as the server reported it.
  const wire::EnvContract& contract() const { return contract_; }
  const SharedSpace& observation_space() const { return observation_space_; }
  const SharedSpace& action_space() const { return action_space_; }
  // The lane count every check uses: the contract's num_envs, 0 read as 1.
  std::uint64_t num_envs() const { return num_envs_; }
  // A UUIDv7 text minted by the successful connect; sent nowhere.
  const std::string& env_id() const { return env_id_; }
  // Always num_envs entries; empty texts until the first reset.
  const std::vector<std::string>& episode_ids() const { return episode_ids_; }

 private:
  RemoteEnv(EnvClient client, wire::EnvContract contract, std::uint64_t num_envs);

  EnvClient client_;
  wire::EnvContract contract_;
  SharedSpace observation_space_;
  SharedSpace action_space_;
  std::uint64_t num_envs_ = 1;
  std::string env_id_;
  std::vector<std::string> episode_ids_;
};

}  // namespace tavrel::env
