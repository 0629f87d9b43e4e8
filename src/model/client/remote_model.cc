// RemoteModel: connect, reset, predict with lazy resolution and the replay
// buffer, close, and the route's ids.
#include "model/client/remote_model.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>

#include "base/os_random.h"
#include "wire/endpoint_from_address.h"
#include "wire/handshake.h"
#include "wire/leaf_codec.h"
#include "wire/uuid_v7.h"
#include "wire/workflow_edition.h"

namespace tavrel::model {
namespace {

namespace route_pb = wire::model_pb;

// Drives one environment's route to a model server through a client it owns. Connecting checks the
// contract locally, opens the client, shakes hands and settles the workflow edition before a route
// exists. A reset must come before the first predict, which resolves the adapter if that is still
// to be done, then serves a queued action frame or asks the server for more. Operations on a route
// take an exclusive claim on a shared flag and keep it until they finish, even while suspended.
// Client errors are converted to service errors on the way out.
constexpr std::string_view kReleaseReason = "remote model session complete";

std::unexpected<wire::ServiceError> route_failed(std::string text) {
  return std::unexpected(wire::ServiceError::internal(std::move(text)));
}

std::unexpected<wire::ServiceError> from_wire(const wire::WireError& error) {
  return std::unexpected(wire::service_error_from_wire(error));
}

route_pb::AdapterContext route_context(const RemoteModel& route, std::string request_id) {
  return route_pb::AdapterContext{route.session_id(), route.env_id(), std::move(request_id)};
}

// 16 bytes from the operating system's random source; nothing else gives a
// session id the server may treat as unguessable.
std::array<std::uint8_t, 16> os_random_16() {
  std::array<std::uint8_t, 16> bytes{};
  // The function returns plain bytes and has no way to report a failure, so it ends the process
  // here and never hands back the zeroed array.
  if (auto filled = base::fill_os_random(bytes); !filled) {
    std::fprintf(stderr, "the operating system's random source failed (errno %d)\n", filled.error());
    std::abort();
  }
  return bytes;
}

}  // namespace

RemoteModelUse::RemoteModelUse(RemoteModel& route) : busy_(route.busy_.get()) {
  // The exchange tests and claims the flag in one step, so two threads cannot both find it free.
  // Its acquire order pairs with the release store in the destructor, which makes the previous
  // holder's changes to the route visible to this one.
  if (busy_->exchange(true, std::memory_order_acquire)) {
    std::fprintf(stderr, "RemoteModel used by two operations at once (env_id %s)\n", route.env_id().c_str());
    std::abort();
  }
}

RemoteModelUse::~RemoteModelUse() { busy_->store(false, std::memory_order_release); }

// Both ids are drawn once here and keep their values for the route's life; a reset changes only
// the episode id. The contract is expected to have passed check_single_env_contract already, as
// connect arranges.
RemoteModel::RemoteModel(ModelClient client, wire::EnvContract contract,
                         std::shared_ptr<const spaces::SpaceSpec> observation_space,
                         std::shared_ptr<const spaces::SpaceSpec> action_space, std::string workflow_edition)
    : client_(std::move(client)),
      env_contract_(std::move(contract)),
      session_id_(remote_model_session_id()),
      env_id_(wire::new_uuid_v7_string()),
      workflow_edition_(std::move(workflow_edition)),
      observation_space_(std::move(observation_space)),
      action_space_(std::move(action_space)) {}

std::string remote_model_session_id() {
  auto octets = os_random_16();
  // Sets the version and variant bits of a version-4 UUID and keeps the other random bits: 0xAB in
  // octet 6 becomes 0x4B, and 0xFF in octet 8 becomes 0xBF.
  octets[6] = static_cast<std::uint8_t>(0x40 | (octets[6] & 0x0F));
  octets[8] = static_cast<std::uint8_t>(0x80 | (octets[8] & 0x3F));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "remote-model-";
  text.reserve(text.size() + 36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before octets 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits: 32
    // digits and 4 hyphens make the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[octets[i] >> 4]);
    text.push_back(kHex[octets[i] & 0x0F]);
  }
  return text;
}

std::expected<wire::EnvContract, wire::ServiceError> check_single_env_contract(wire::EnvContract contract) {
  // Zero is rewritten before the test, so a contract that leaves the count at 0 passes and is
  // stored as 1, while 2 is refused.
  if (contract.num_envs == 0) contract.num_envs = 1;
  if (contract.num_envs != 1) {
    return route_failed("RemoteModel drives a single env, but the env contract reports num_envs=" +
                        std::to_string(contract.num_envs) +
                        "; use num_envs=1 (this client sends one observation per predict on lane 0)");
  }
  return contract;
}

asio::awaitable<std::expected<RemoteModel, wire::ServiceError>> RemoteModel::connect(
    std::string address, wire::EnvContract env_contract, std::vector<std::string> env_editions, std::string token,
    wire::ChannelTimings timings) {
  auto endpoint = wire::endpoint_from_address(address);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  if (!env_contract.observation_space) co_return route_failed("env contract missing observation_space");
  // The spaces are copied out here because the contract is moved away below. The route keeps these
  // copies for encoding observations and decoding actions.
  auto observation_space = std::make_shared<const spaces::SpaceSpec>(*env_contract.observation_space);
  if (!env_contract.action_space) co_return route_failed("env contract missing action_space");
  auto action_space = std::make_shared<const spaces::SpaceSpec>(*env_contract.action_space);
  auto contract = check_single_env_contract(std::move(env_contract));
  // The last local check: a bad address or contract is refused before any connection is attempted.
  if (!contract) co_return std::unexpected(std::move(contract.error()));

  auto connecting = model_client_connect(wire::fmt_endpoint(*endpoint), std::move(token), timings);
  auto client = co_await std::move(connecting);
  if (!client) co_return from_wire(client.error());
  auto handshaking = client->handshake();
  auto handshaken = co_await std::move(handshaking);
  if (!handshaken) co_return from_wire(handshaken.error());
  // A failure from here on drops the client, and with it the Join stream
  // just opened: the server sees the request side end.
  auto editions = wire::negotiate_workflow_floor(env_editions, client->clone_handshake_base());
  if (!editions) co_return from_wire(editions.error());
  // Reached only after each step has succeeded, so a caller never holds a route that is not
  // handshaked or has no agreed edition.
  co_return RemoteModel(std::move(*client), std::move(*contract), std::move(observation_space),
                        std::move(action_space), std::move(editions->three_way));
}

asio::awaitable<std::expected<RemoteModel, wire::ServiceError>> remote_model_connect(std::string address,
                                                                                     wire::EnvContract env_contract,
                                                                                     wire::ChannelTimings timings) {
  auto connecting =
      RemoteModel::connect(std::move(address), std::move(env_contract), wire::supported_editions(), "", timings);
  co_return co_await std::move(connecting);
}

// Leaves the adapter flag and the predict counter alone, so a new episode neither resolves again
// nor reuses a request id. Clearing the buffer keeps actions planned for the old episode out of
// the new one.
void remote_model_reset(RemoteModel& route, std::optional<std::uint64_t> seed) {
  RemoteModelUse use(route);
  route.episode_id_ = wire::new_uuid_v7_string();
  route.episode_seed_ = seed;
  route.replay_buffer_.clear();
}

std::string predict_request_id(RemoteModel& route) {
  ++route.predict_counter_;
  return route.env_id_ + ":predict:" + std::to_string(route.predict_counter_);
}

// The claim is taken when the coroutine starts to run and lives in its frame, so it holds across
// every co_await below. The route is held by reference and must outlive the call.
asio::awaitable<std::expected<spaces::ValueTree, wire::ServiceError>> remote_model_predict(
    RemoteModel& route, spaces::ValueTree observation) {
  RemoteModelUse use(route);
  if (!route.episode_id_) co_return route_failed("call reset() before predict()");
  const std::string episode_id = *route.episode_id_;

  if (!route.adapter_resolved_) {
    route_pb::ResolveAdapterRequest resolve;
    resolve.context = route_context(route, route.env_id_ + ":resolve_adapter");
    resolve.env_spec = wire::env_spec_to_wire(route.env_contract_);
    resolve.selected_workflow_edition = route.workflow_edition_;
    resolve.execution_horizon = route.execution_horizon;
    auto resolving = route.client_.resolve_adapter(std::move(resolve));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return from_wire(resolved.error());
    // Set only after success, so a failed resolve leaves the flag false and the next predict tries
    // again with the same request id.
    route.adapter_resolved_ = true;
  }

  // While frames are queued the observation passed in is not used. With a reply of three frames,
  // this call returns the first, the next two calls return the others without sending, and the
  // fourth sends again.
  if (!route.replay_buffer_.empty()) {
    spaces::ValueTree frame = std::move(route.replay_buffer_.front());
    route.replay_buffer_.pop_front();
    co_return frame;
  }

  // The codec takes a batch, so the single observation is passed as a span of length 1.
  auto encoded = wire::encode_space_value(std::span<const spaces::ValueTree>(&observation, 1), *route.observation_space_);
  if (!encoded) co_return route_failed(encoded.error().message());
  route_pb::PredictRequest predict;
  // The number is taken after encoding has succeeded, so an observation that cannot be encoded
  // uses none. A request that fails later does use its number.
  predict.context = route_context(route, predict_request_id(route));
  predict.observation = std::move(*encoded);
  route_pb::EpisodeInfo episode;
  episode.episode_id = episode_id;
  // The wire field is signed; a seed above its range travels as its bits.
  if (route.episode_seed_) episode.seed = static_cast<std::int64_t>(*route.episode_seed_);
  predict.episode_info.push_back(std::move(episode));
  auto predicting = route.client_.predict(std::move(predict));
  auto reply = co_await std::move(predicting);
  if (!reply) co_return from_wire(reply.error());
  // Without this check the loop would queue nothing, and taking the front of an empty deque below
  // would be undefined behaviour.
  if (reply->actions.empty()) co_return route_failed("predict returned no actions for a single-env route");
  for (const auto& frame : reply->actions) {
    auto decoded = wire::decode_space_value(frame, *route.action_space_, 1);
    if (!decoded) co_return route_failed(decoded.error().message());
    // Each frame is decoded as a batch of one and must yield exactly one action; this also
    // guarantees that front() below has an element.
    if (decoded->size() != 1) {
      co_return route_failed("predict frame decoded to " + std::to_string(decoded->size()) +
                             " actions for a single-env route");
    }
    route.replay_buffer_.push_back(std::move(decoded->front()));
  }
  // The buffer was empty before the loop, so its front is the first frame of this reply.
  spaces::ValueTree first = std::move(route.replay_buffer_.front());
  route.replay_buffer_.pop_front();
  co_return first;
}

// A release does not clear the adapter flag, so a second close sends another release under the
// same request id.
asio::awaitable<std::expected<void, wire::ServiceError>> remote_model_close(RemoteModel& route) {
  RemoteModelUse use(route);
  if (!route.adapter_resolved_) co_return std::expected<void, wire::ServiceError>{};
  route_pb::ReleaseAdapterRequest release;
  release.context = route_context(route, route.env_id_ + ":release_adapter");
  release.reason = std::string(kReleaseReason);
  auto releasing = route.client_.release_adapter(std::move(release));
  auto released = co_await std::move(releasing);
  if (!released) co_return from_wire(released.error());
  co_return std::expected<void, wire::ServiceError>{};
}

// Takes the claim like the other operations, so calling it during a predict or close aborts the
// process. The replay buffer is kept, so frames already queued can still be served afterwards.
void remote_model_disconnect(RemoteModel& route) {
  RemoteModelUse use(route);
  route.client_.disconnect();
}

}  // namespace tavrel::model
