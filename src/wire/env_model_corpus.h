// Test helper: a seeded generator of env and model package records for the
// property and interoperability tests. It reaches every field and every
// oneof member, sets optional fields to 0 as often as to other values, and
// nests messages (episodes in errors, results in grouped replies) so that a
// wrong length prefix anywhere shows up. Doubles are never NaN, so records
// compare equal to themselves.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/shared_bytes.h"
#include "wire/core_pb.h"
#include "wire/env_pb.h"
#include "wire/model_pb.h"
#include "wire/spaces_pb.h"

namespace tavrel::wire::testing {

// Every method draws from the one engine, so a record depends on the seed and on all draws made
// before it. Adding, removing or reordering a draw changes everything generated afterwards.
class EnvModelCorpus {
 public:
  // The same seed with the same calls repeats the same draws, so a failing record can be produced
  // again.
  explicit EnvModelCorpus(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must be positive, since 0 would divide by zero. The engine's output is
  // fixed by the C++ standard, whereas the standard distributions may differ between libraries, so
  // a plain remainder keeps the draws the same.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  // True once in one_in draws on average: coin() is even, coin(4) is true a quarter of the time.
  bool coin(int one_in = 2) { return pick(one_in) == 0; }

  std::int64_t int64() {
    // Varints carry seven bits a byte, so 127 is the last one-byte value, 128 the first of two
    // bytes and 16384 the first of three. Negative values take the full ten bytes.
    static constexpr std::int64_t kEdges[] = {0, 1, -1, 127, 128, 16384,
                                              std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max()};
    // The 8 must equal the number of edges; the same holds for the counts in uint32, number and
    // text.
    return coin() ? kEdges[pick(8)] : static_cast<std::int64_t>(rng_());
  }
  // Reuses the signed edges, so -1 becomes the largest unsigned value and the signed minimum
  // becomes 2^63.
  std::uint64_t uint64() { return static_cast<std::uint64_t>(int64()); }
  std::uint32_t uint32() {
    static constexpr std::uint32_t kEdges[] = {0, 1, 127, 128, 0xFFFFFFFFu};
    return coin() ? kEdges[pick(5)] : static_cast<std::uint32_t>(rng_());
  }
  std::int32_t enum_number() {
    // One draw in four is any 32-bit number; the others run from -1 to 14, so numbers that no
    // enumerator has are covered as well as small ones.
    return coin(4) ? static_cast<std::int32_t>(rng_()) : pick(16) - 1;
  }
  double number() {
    static constexpr double kEdges[] = {0.0, -0.0, 1.5, -1e300, 5e-324,
                                        std::numeric_limits<double>::infinity()};
    // The mask clears the sign and the lowest exponent bit. The exponent can then never be all
    // ones, which rules out NaN and infinity, so negative values and infinity come only from the
    // edges.
    return coin() ? kEdges[pick(6)] : std::bit_cast<double>(rng_() & 0x7FEFFFFFFFFFFFFFull);
  }
  std::string text() {
    // Each piece is complete UTF-8, so any joining of them is too. Cutting a piece in half would
    // break this, and protobuf parsers may reject a proto3 string that is not valid UTF-8.
    static const char* kPieces[] = {"", "a", "é", "日本", "\x01", " ", "grpc-req-7", "🙂"};
    std::string out;
    // Joins zero to three pieces, and a piece may itself be empty, so empty text is common.
    for (int i = pick(4); i > 0; --i) out += kPieces[pick(8)];
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (int i = pick(3); i > 0; --i) out.push_back(text());
    return out;
  }
  base::SharedBytes bytes(int max_len = 300) {
    // Lengths across the one- and two-byte prefix boundary.
    std::string out(static_cast<std::size_t>(coin(4) ? 0 : pick(max_len)), '\0');
    // Bytes fields take any content, so unlike text() these values need not be UTF-8.
    for (char& c : out) c = static_cast<char>(rng_());
    return base::SharedBytes::copy_of(out);
  }
  // Makes 0 to max - 1 elements, so the default of 4 gives at most three. T cannot be deduced from
  // the generator and is named by the caller.
  template <class T, class Gen>
  std::vector<T> list(Gen gen, int max = 4) {
    std::vector<T> out;
    for (int i = pick(max); i > 0; --i) out.push_back(gen());
    return out;
  }
  // Calls gen only when the value is present, so an absent field uses one draw and no more.
  template <class T, class Gen>
  std::optional<T> maybe(Gen gen) {
    return coin() ? std::optional<T>(gen()) : std::nullopt;
  }

  // ---- messages of the lower packages ----

  spaces_pb::SpaceValue space_value() {
    return {list<base::SharedBytes>([&] { return bytes(); })};
  }
  // depth limits the nesting: at 0 the map case is out of reach. From meta_map() with its depth of
  // 1, a value may hold a map of depth 0, whose values are scalars or unset, so there are at most
  // two levels of maps.
  spaces_pb::MetaValue meta_value(int depth) {
    spaces_pb::MetaValue v;
    switch (pick(depth > 0 ? 6 : 5)) {
      // Leaves kind unset, a state the codec must carry as well as the filled ones.
      case 0: break;
      case 1: v.kind = int64(); break;
      case 2: v.kind = number(); break;
      case 3: v.kind = text(); break;
      case 4: v.kind = coin(); break;
      case 5: v.kind = meta_map(depth - 1); break;
    }
    return v;
  }
  spaces_pb::MetaMap meta_map(int depth = 1) {
    spaces_pb::MetaMap m;
    // Keys may repeat, above all the empty one; a later value then replaces the earlier, so the
    // map can end up smaller than the number of rounds.
    for (int i = pick(3); i > 0; --i) m.entries.insert_or_assign(text(), meta_value(depth));
    return m;
  }
  core_pb::EnvSpec env_spec() {
    core_pb::EnvSpec s;
    s.id = text();
    if (coin()) {
      spaces_pb::SpaceSpec action;
      action.spec = spaces_pb::DiscreteSpec{int64(), int64()};
      s.action_space = action;
    }
    if (coin()) s.metadata = meta_map();
    return s;
  }
  // Covers these core messages only in part, as the empty braces in the peer info show; here they
  // mainly serve as nested content for the wrappers.
  core_pb::HandshakeRequest core_handshake_request() {
    core_pb::HandshakeRequest r;
    r.protocol_generation = text();
    if (coin()) r.peer_info = core_pb::PeerInfo{text(), text(), {}, {}, {}, {}, text(), {}, {}};
    r.supported_workflow_editions = texts();
    return r;
  }
  core_pb::HandshakeResponse core_handshake_response() {
    core_pb::HandshakeResponse r;
    r.compatible = coin();
    r.capabilities = {{text(), text()}};
    if (coin()) r.error_message = text();
    return r;
  }
  core_pb::EnvContract env_contract() {
    core_pb::EnvContract c;
    if (coin()) c.spec = env_spec();
    c.num_envs = uint32();
    c.render_mode = text();
    c.autoreset_mode = enum_number();
    return c;
  }

  // ---- tavrel.env.v1 ----

  env_pb::EpisodeMetadata episode() {
    env_pb::EpisodeMetadata e;
    e.episode_id = text();
    if (coin()) e.seed = int64();
    e.env_index = uint32();
    e.step_count = int64();
    e.cumulative_reward = number();
    e.terminated = coin();
    e.truncated = coin();
    e.start_timestamp_ns = int64();
    e.end_timestamp_ns = int64();
    if (coin()) e.final_info = meta_map();
    return e;
  }
  // Zero to two episodes, shared by step replies, close replies and errors.
  std::vector<env_pb::EpisodeMetadata> episodes() {
    return list<env_pb::EpisodeMetadata>([&] { return episode(); }, 3);
  }
  std::vector<std::uint32_t> lanes() {
    return list<std::uint32_t>([&] { return uint32(); }, 5);
  }

  env_pb::JoinRequest env_join_request() {
    env_pb::JoinRequest r;
    // Case 0 sends an envelope with a request_id and no kind. A new kind needs both a case and a
    // higher bound here, or it is never generated.
    switch (pick(6)) {
      case 0: break;
      case 1:
        // These records are filled by position, so the values must follow the field order of the
        // struct; swapping two fields of the same type would still compile.
        r.kind = env_pb::ResetRequest{list<std::int64_t>([&] { return int64(); }),
                                      maybe<spaces_pb::MetaMap>([&] { return meta_map(); }),
                                      uint64(), lanes(), texts()};
        break;
      case 2:
        r.kind = env_pb::StepRequest{maybe<spaces_pb::SpaceValue>([&] { return space_value(); }),
                                     uint64(), lanes(), texts()};
        break;
      case 3: r.kind = env_pb::RenderRequest{lanes(), uint64()}; break;
      case 4: r.kind = env_pb::CloseEnvsRequest{text()}; break;
      case 5: r.kind = env_pb::ConfigureEnvRequest{text()}; break;
    }
    r.request_id = text();
    return r;
  }

  env_pb::StepResponse step_response() {
    env_pb::StepResponse s;
    if (coin()) s.observation = space_value();
    s.rewards = list<double>([&] { return number(); }, 5);
    // The masks have 0 to 7 bytes and are drawn independently of rewards and lanes, so their
    // lengths need not match. The records exercise the encoding, not the meaning of a step.
    s.terminated_mask = bytes(8);
    s.truncated_mask = bytes(8);
    if (coin()) s.infos = meta_map();
    s.completed_episodes = episodes();
    s.env_indices = lanes();
    return s;
  }

  // Absent half the time, 0 a quarter of the time, and otherwise drawn from uint64(). A present 0
  // has to survive encoding without turning into an absent field.
  std::optional<std::uint64_t> timing() {
    return coin() ? std::optional<std::uint64_t>(coin() ? 0 : uint64()) : std::nullopt;
  }

  env_pb::JoinResponse env_join_response() {
    env_pb::JoinResponse r;
    switch (pick(7)) {
      case 0: break;
      case 1:
        r.kind = env_pb::ResetResponse{maybe<spaces_pb::SpaceValue>([&] { return space_value(); }),
                                       maybe<spaces_pb::MetaMap>([&] { return meta_map(); })};
        break;
      case 2: r.kind = step_response(); break;
      case 3:
        r.kind = env_pb::RenderResponse{maybe<base::SharedBytes>([&] { return bytes(); }),
                                        enum_number()};
        break;
      case 4: r.kind = env_pb::CloseEnvsResponse{episodes()}; break;
      case 5: r.kind = env_pb::ConfigureEnvResponse{}; break;
      case 6:
        // An error also carries episodes, which puts nested messages inside the oneof member.
        r.kind = env_pb::EnvError{enum_number(), text(), coin(), text(), episodes()};
        break;
    }
    r.request_id = text();
    r.endpoint_total_ns = timing();
    r.decode_ns = timing();
    r.user_ns = timing();
    r.encode_ns = timing();
    r.lane_skew_ns = timing();
    r.queue_ns = timing();
    return r;
  }

  // ---- tavrel.model.v1 ----

  std::optional<model_pb::AdapterContext> context() {
    // Shared by requests and replies; a present context may still have all its texts empty, which
    // must stay distinct from no context.
    return maybe<model_pb::AdapterContext>(
        [&] { return model_pb::AdapterContext{text(), text(), text()}; });
  }
  model_pb::PredictRequest predict_request() {
    model_pb::PredictRequest p;
    p.context = context();
    if (coin()) p.observation = space_value();
    p.episode_info = list<model_pb::EpisodeInfo>([&] {
      return model_pb::EpisodeInfo{text(), coin() ? std::optional<std::int64_t>(int64())
                                                  : std::nullopt};
    });
    return p;
  }
  model_pb::PredictResponse predict_response() {
    return {context(), list<spaces_pb::SpaceValue>([&] { return space_value(); }, 3)};
  }
  model_pb::ModelError model_error() { return {enum_number(), text(), coin(), text()}; }

  model_pb::JoinRequest model_join_request() {
    model_pb::JoinRequest r;
    switch (pick(7)) {
      case 0: break;
      case 1:
        r.kind = model_pb::ResolveAdapterRequest{
            context(), maybe<core_pb::EnvSpec>([&] { return env_spec(); }), text(), uint32()};
        break;
      case 2: r.kind = predict_request(); break;
      case 3: r.kind = model_pb::ReleaseAdapterRequest{context(), text()}; break;
      case 4: r.kind = model_pb::CloseParticipantRequest{text()}; break;
      case 5:
        // Each group is a whole predict request with its own context, observation and episode
        // list, so length prefixes nest several levels deep.
        r.kind = model_pb::GroupedPredictRequest{
            list<model_pb::PredictRequest>([&] { return predict_request(); }, 3)};
        break;
      case 6: r.kind = model_pb::ResetAdapterRequest{context(), texts()}; break;
    }
    r.request_id = text();
    return r;
  }

  // The 32-bit counterpart of timing(), with the same split between absent, 0 and other values.
  std::optional<std::uint32_t> count32() {
    return coin() ? std::optional<std::uint32_t>(coin() ? 0 : uint32()) : std::nullopt;
  }

  model_pb::JoinResponse model_join_response() {
    model_pb::JoinResponse r;
    switch (pick(8)) {
      case 0: break;
      case 1: r.kind = model_pb::ResolveAdapterResponse{}; break;
      case 2: r.kind = predict_response(); break;
      case 3: r.kind = model_pb::ReleaseAdapterResponse{}; break;
      case 4: r.kind = model_pb::CloseParticipantResponse{}; break;
      case 5:
        r.kind = model_pb::GroupedPredictResponse{list<model_pb::GroupedPredictResult>([&] {
          model_pb::GroupedPredictResult g;
          // A result may be empty, a response or an error, chosen anew for each element, so one
          // grouped reply can mix all three.
          switch (pick(3)) {
            case 0: break;
            case 1: g.outcome = predict_response(); break;
            case 2: g.outcome = model_error(); break;
          }
          return g;
        })};
        break;
      case 6: r.kind = model_pb::ResetAdapterResponse{}; break;
      case 7: r.kind = model_error(); break;
    }
    r.request_id = text();
    r.endpoint_total_ns = timing();
    r.decode_ns = timing();
    r.user_ns = timing();
    r.encode_ns = timing();
    r.queue_ns = timing();
    r.in_flight = count32();
    r.adapter_ns = timing();
    r.held_episodes = count32();
    // A byte count rather than a duration, drawn with timing() because it is also an optional
    // 64-bit number.
    r.held_state_bytes = timing();
    return r;
  }

 private:
  // The only state of the corpus; copying the object copies the engine too, after which both
  // copies repeat the same draws.
  std::mt19937_64 rng_;
};

}  // namespace tavrel::wire::testing
