// Interoperability of the env and model packages with libprotobuf, used as
// an oracle: for a generated corpus of Join envelopes and wrappers, the
// bytes this codec writes parse with libprotobuf into the same field values
// (field by field, so two fields swapped in both our encoder and decoder
// still show) and leave nothing unknown, and the bytes libprotobuf writes
// decode with this codec into equal records. Messages of the spaces and
// core packages are carried over through their bytes; their own fields are
// checked by the interop test of those packages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrel/env/v1/env.pb.h"
#include "tavrel/model/v1/model.pb.h"
#include "wire/env_model_corpus.h"
#include "wire/env_pb.h"
#include "wire/model_pb.h"
#include "wire/proto_testing.h"

namespace tavrel::wire {
namespace env_model_interop_test {

namespace oenv = ::tavrel::env::v1;
namespace omodel = ::tavrel::model::v1;

// A message of a lower package, through its bytes.
template <class Ours, class Theirs>
Ours via_bytes(const Theirs& theirs) {
  // Serializes with libprotobuf and decodes with this codec, so an error in a lower package can
  // surface here even when the env or model fields are right.
  auto ours = proto::decode_message<Ours>(base::SharedBytes::copy_of(theirs.SerializeAsString()));
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // The conditional keeps error() from being called on a success.
  EXPECT_TRUE(ours.has_value()) << (ours ? "" : ours.error().message());
  // On failure an empty record goes back, so the conversion continues and the test is already
  // marked as failed.
  return ours ? *ours : Ours{};
}

// Copies a repeated field into the vector type of our records. The braces select the range
// constructor, as an iterator does not convert to a string.
template <class List>
std::vector<std::string> strings(const List& list) {
  return {list.begin(), list.end()};
}

// T is the element type of our record's field and is named by the caller; it has to match for the
// vectors to be comparable.
template <class T, class List>
std::vector<T> numbers(const List& list) {
  return {list.begin(), list.end()};
}

// ---- tavrel.env.v1 ----

namespace env {

using namespace env_pb;
using env_pb::EnvError;

// Copies field by field through the generated accessors instead of through bytes, so a wrong field
// number or a swap shows as a difference. The has_ tests matter where our record has an optional:
// without them an absent seed would be read as 0 and no longer equal the record. The plain fields
// have no such state and are copied directly.
EpisodeMetadata from_oracle(const oenv::EpisodeMetadata& o) {
  EpisodeMetadata e;
  e.episode_id = o.episode_id();
  if (o.has_seed()) e.seed = o.seed();
  e.env_index = o.env_index();
  e.step_count = o.step_count();
  e.cumulative_reward = o.cumulative_reward();
  e.terminated = o.terminated();
  e.truncated = o.truncated();
  e.start_timestamp_ns = o.start_timestamp_ns();
  e.end_timestamp_ns = o.end_timestamp_ns();
  if (o.has_final_info()) e.final_info = via_bytes<spaces_pb::MetaMap>(o.final_info());
  return e;
}

// A template, so that the final, completed and interrupted episode lists can all be passed as they
// come.
template <class List>
std::vector<EpisodeMetadata> episodes(const List& list) {
  std::vector<EpisodeMetadata> out;
  for (const auto& e : list) out.push_back(from_oracle(e));
  return out;
}

JoinRequest from_oracle(const oenv::JoinRequest& o) {
  JoinRequest r;
  // kind_case names the oneof member that is set. Each case must build the matching record type,
  // since our kind is told apart by type.
  switch (o.kind_case()) {
    case oenv::JoinRequest::kReset: {
      const auto& x = o.reset();
      ResetRequest reset;
      reset.seeds = numbers<std::int64_t>(x.seeds());
      // Options that are present but hold no entries must stay present, so presence is asked of
      // the message, not judged from its content.
      if (x.has_options()) reset.options = via_bytes<spaces_pb::MetaMap>(x.options());
      reset.timeout_ms = x.timeout_ms();
      reset.env_indices = numbers<std::uint32_t>(x.env_indices());
      reset.episode_ids = strings(x.episode_ids());
      r.kind = reset;
      break;
    }
    case oenv::JoinRequest::kStep: {
      const auto& x = o.step();
      StepRequest step;
      if (x.has_action()) step.action = via_bytes<spaces_pb::SpaceValue>(x.action());
      step.timeout_ms = x.timeout_ms();
      step.env_indices = numbers<std::uint32_t>(x.env_indices());
      step.episode_ids = strings(x.episode_ids());
      r.kind = step;
      break;
    }
    case oenv::JoinRequest::kRender:
      r.kind = RenderRequest{numbers<std::uint32_t>(o.render().env_indices()),
                             o.render().timeout_ms()};
      break;
    case oenv::JoinRequest::kClose: r.kind = CloseEnvsRequest{o.close().reason()}; break;
    case oenv::JoinRequest::kConfigure:
      r.kind = ConfigureEnvRequest{o.configure().selected_workflow_edition()};
      break;
    // Leaves r.kind empty, which is what the corpus produces in its case 0.
    case oenv::JoinRequest::KIND_NOT_SET: break;
  }
  // Outside the switch because the id belongs to the envelope and is compared for every kind,
  // including none.
  r.request_id = o.request_id();
  return r;
}

JoinResponse from_oracle(const oenv::JoinResponse& o) {
  JoinResponse r;
  switch (o.kind_case()) {
    case oenv::JoinResponse::kReset: {
      const auto& x = o.reset();
      ResetResponse reset;
      if (x.has_observation()) reset.observation = via_bytes<spaces_pb::SpaceValue>(x.observation());
      if (x.has_infos()) reset.infos = via_bytes<spaces_pb::MetaMap>(x.infos());
      r.kind = reset;
      break;
    }
    case oenv::JoinResponse::kStep: {
      const auto& x = o.step();
      StepResponse step;
      if (x.has_observation()) step.observation = via_bytes<spaces_pb::SpaceValue>(x.observation());
      step.rewards = numbers<double>(x.rewards());
      // The masks are bytes fields without presence, so an empty mask and an absent one give the
      // same record.
      step.terminated_mask = base::SharedBytes::copy_of(x.terminated_mask());
      step.truncated_mask = base::SharedBytes::copy_of(x.truncated_mask());
      if (x.has_infos()) step.infos = via_bytes<spaces_pb::MetaMap>(x.infos());
      step.completed_episodes = episodes(x.completed_episodes());
      step.env_indices = numbers<std::uint32_t>(x.env_indices());
      r.kind = step;
      break;
    }
    case oenv::JoinResponse::kRender: {
      RenderResponse render;
      // The frame has presence, unlike the masks: an empty frame that was sent must not become an
      // absent one.
      if (o.render().has_frame()) render.frame = base::SharedBytes::copy_of(o.render().frame());
      // Copied as a number without a mapping, because the corpus also produces values such as -1
      // that name no format.
      render.format = o.render().format();
      r.kind = render;
      break;
    }
    case oenv::JoinResponse::kClose:
      r.kind = CloseEnvsResponse{episodes(o.close().final_episodes())};
      break;
    // This reply carries no fields, so the type of the record alone says which kind arrived.
    case oenv::JoinResponse::kConfigure: r.kind = ConfigureEnvResponse{}; break;
    case oenv::JoinResponse::kError: {
      const auto& x = o.error();
      // Filled by position, so the accessors must follow the field order of EnvError.
      r.kind = EnvError{x.code(), x.message(), x.is_recoverable(), x.debug_info(),
                        episodes(x.interrupted_episodes())};
      break;
    }
    case oenv::JoinResponse::KIND_NOT_SET: break;
  }
  r.request_id = o.request_id();
  // Each timing is copied only when present. Reading an absent one would give 0, and the corpus
  // uses a reported 0 as a case of its own.
  if (o.has_endpoint_total_ns()) r.endpoint_total_ns = o.endpoint_total_ns();
  if (o.has_decode_ns()) r.decode_ns = o.decode_ns();
  if (o.has_user_ns()) r.user_ns = o.user_ns();
  if (o.has_encode_ns()) r.encode_ns = o.encode_ns();
  if (o.has_lane_skew_ns()) r.lane_skew_ns = o.lane_skew_ns();
  if (o.has_queue_ns()) r.queue_ns = o.queue_ns();
  return r;
}

HandshakeRequest from_oracle(const oenv::HandshakeRequest& o) {
  HandshakeRequest r;
  if (o.has_base()) r.base = via_bytes<core_pb::HandshakeRequest>(o.base());
  return r;
}

// The two parts are independent: either, both or neither may be present, and each is carried over
// through its bytes.
HandshakeResponse from_oracle(const oenv::HandshakeResponse& o) {
  HandshakeResponse r;
  if (o.has_base()) r.base = via_bytes<core_pb::HandshakeResponse>(o.base());
  if (o.has_env_contract()) r.env_contract = via_bytes<core_pb::EnvContract>(o.env_contract());
  return r;
}

}  // namespace env

// ---- tavrel.model.v1 ----

namespace model {

using namespace model_pb;
using model_pb::ModelError;

// Takes presence and message separately so that each kind of request can share it. libprotobuf
// returns a default instance for an unset message, so callers can pass context() before has is
// looked at.
std::optional<AdapterContext> context(bool has, const omodel::AdapterContext& o) {
  if (!has) return std::nullopt;
  return AdapterContext{o.session_id(), o.env_id(), o.request_id()};
}

PredictRequest from_oracle(const omodel::PredictRequest& o) {
  PredictRequest p;
  p.context = context(o.has_context(), o.context());
  if (o.has_observation()) p.observation = via_bytes<spaces_pb::SpaceValue>(o.observation());
  // Built inline since an entry has only an id and an optional seed; the seed keeps the difference
  // between absent and 0.
  for (const auto& e : o.episode_info()) {
    p.episode_info.push_back(
        EpisodeInfo{e.episode_id(), e.has_seed() ? std::optional<std::int64_t>(e.seed())
                                                 : std::nullopt});
  }
  return p;
}

PredictResponse from_oracle(const omodel::PredictResponse& o) {
  PredictResponse p;
  p.context = context(o.has_context(), o.context());
  // The order of the actions is kept, and the later comparison of vectors depends on it.
  for (const auto& a : o.actions()) p.actions.push_back(via_bytes<spaces_pb::SpaceValue>(a));
  return p;
}

ModelError from_oracle(const omodel::ModelError& o) {
  return {o.code(), o.message(), o.is_recoverable(), o.debug_info()};
}

// Overloads of from_oracle are chosen by the oracle's type, so the envelope can hand predict
// requests, single or grouped, to the overload above.
JoinRequest from_oracle(const omodel::JoinRequest& o) {
  JoinRequest r;
  switch (o.kind_case()) {
    case omodel::JoinRequest::kResolveAdapter: {
      const auto& x = o.resolve_adapter();
      ResolveAdapterRequest resolve;
      // The context is converted field by field while env_spec goes through bytes, as only the
      // latter belongs to a lower package.
      resolve.context = context(x.has_context(), x.context());
      if (x.has_env_spec()) resolve.env_spec = via_bytes<core_pb::EnvSpec>(x.env_spec());
      resolve.selected_workflow_edition = x.selected_workflow_edition();
      resolve.execution_horizon = x.execution_horizon();
      r.kind = resolve;
      break;
    }
    case omodel::JoinRequest::kPredict: r.kind = from_oracle(o.predict()); break;
    case omodel::JoinRequest::kReleaseAdapter:
      r.kind = ReleaseAdapterRequest{
          context(o.release_adapter().has_context(), o.release_adapter().context()),
          o.release_adapter().reason()};
      break;
    case omodel::JoinRequest::kClose: r.kind = CloseParticipantRequest{o.close().reason()}; break;
    case omodel::JoinRequest::kGroupedPredict: {
      GroupedPredictRequest grouped;
      // Each group is a full predict request and takes the same conversion as a single one, so
      // both paths are held to the same field checks.
      for (const auto& g : o.grouped_predict().groups()) grouped.groups.push_back(from_oracle(g));
      r.kind = grouped;
      break;
    }
    case omodel::JoinRequest::kResetAdapter:
      r.kind = ResetAdapterRequest{
          context(o.reset_adapter().has_context(), o.reset_adapter().context()),
          strings(o.reset_adapter().episode_ids())};
      break;
    case omodel::JoinRequest::KIND_NOT_SET: break;
  }
  r.request_id = o.request_id();
  return r;
}

JoinResponse from_oracle(const omodel::JoinResponse& o) {
  JoinResponse r;
  switch (o.kind_case()) {
    case omodel::JoinResponse::kResolveAdapter: r.kind = ResolveAdapterResponse{}; break;
    case omodel::JoinResponse::kPredict: r.kind = from_oracle(o.predict()); break;
    case omodel::JoinResponse::kReleaseAdapter: r.kind = ReleaseAdapterResponse{}; break;
    case omodel::JoinResponse::kClose: r.kind = CloseParticipantResponse{}; break;
    case omodel::JoinResponse::kGroupedPredict: {
      GroupedPredictResponse grouped;
      for (const auto& g : o.grouped_predict().results()) {
        GroupedPredictResult result;
        // When neither test holds, outcome stays empty, matching the empty result that the corpus
        // also generates.
        if (g.has_response()) result.outcome = from_oracle(g.response());
        if (g.has_error()) result.outcome = from_oracle(g.error());
        // Pushed even when empty, because dropping it would change the number and position of the
        // results.
        grouped.results.push_back(result);
      }
      r.kind = grouped;
      break;
    }
    case omodel::JoinResponse::kResetAdapter: r.kind = ResetAdapterResponse{}; break;
    case omodel::JoinResponse::kError: r.kind = from_oracle(o.error()); break;
    case omodel::JoinResponse::KIND_NOT_SET: break;
  }
  r.request_id = o.request_id();
  // The same rule as for the environment reply: a field is set only when the oracle has it, so a
  // reported 0 is not lost.
  if (o.has_endpoint_total_ns()) r.endpoint_total_ns = o.endpoint_total_ns();
  if (o.has_decode_ns()) r.decode_ns = o.decode_ns();
  if (o.has_user_ns()) r.user_ns = o.user_ns();
  if (o.has_encode_ns()) r.encode_ns = o.encode_ns();
  if (o.has_queue_ns()) r.queue_ns = o.queue_ns();
  if (o.has_in_flight()) r.in_flight = o.in_flight();
  if (o.has_adapter_ns()) r.adapter_ns = o.adapter_ns();
  // The held counts follow the same rule, so an endpoint that reports holding nothing differs from
  // one that reports no count.
  if (o.has_held_episodes()) r.held_episodes = o.held_episodes();
  if (o.has_held_state_bytes()) r.held_state_bytes = o.held_state_bytes();
  return r;
}

HandshakeResponse from_oracle(const omodel::HandshakeResponse& o) {
  HandshakeResponse r;
  if (o.has_base()) r.base = via_bytes<core_pb::HandshakeResponse>(o.base());
  return r;
}

ShutdownRequest from_oracle(const omodel::ShutdownRequest& o) {
  ShutdownRequest r;
  if (o.has_base()) r.base = via_bytes<core_pb::ShutdownRequest>(o.base());
  return r;
}

}  // namespace model

// Rounds of each envelope test, with one request and one reply per round, hence 800 records each.
// The wrapper tests run a quarter of the rounds, 100.
constexpr int kCorpusSize = 400;

// Both directions for one record.
template <class Oracle, class Record>
void check_both_ways(const Record& record) {
  // Oracle is named by the caller and Record is deduced. The lambda brings both from_oracle
  // overload sets into one scope, because they live in namespaces that argument-dependent lookup
  // on an oracle type would not search. The argument type then picks the right one.
  testing::check_oracle_both_ways<Oracle>(record, [](const Oracle& o) {
    using env::from_oracle;
    using model::from_oracle;
    return from_oracle(o);
  });
}

TEST(EnvModelInterop, EnvEnvelopes) {
  // A fixed seed per test keeps the tests independent of each other, and every run sees the same
  // records.
  testing::EnvModelCorpus corpus(11);
  for (int i = 0; i < kCorpusSize; ++i) {
    // Requests and replies draw from the same corpus in turn, so changing one generator also
    // changes the records of the other.
    check_both_ways<oenv::JoinRequest>(corpus.env_join_request());
    check_both_ways<oenv::JoinResponse>(corpus.env_join_response());
  }
}

TEST(EnvModelInterop, EnvWrappers) {
  testing::EnvModelCorpus corpus(12);
  for (int i = 0; i < kCorpusSize / 4; ++i) {
    // A fresh wrapper each round, so a part that is not set this time cannot keep the value of an
    // earlier round.
    env_pb::HandshakeRequest request;
    if (corpus.coin(4) != 0) request.base = corpus.core_handshake_request();
    check_both_ways<oenv::HandshakeRequest>(request);
    env_pb::HandshakeResponse response;
    if (corpus.coin(4) != 0) response.base = corpus.core_handshake_response();
    if (corpus.coin(4) != 0) response.env_contract = corpus.env_contract();
    check_both_ways<oenv::HandshakeResponse>(response);
  }
}

TEST(EnvModelInterop, ModelEnvelopes) {
  testing::EnvModelCorpus corpus(13);
  // These records hold the deepest nesting of the model package, grouped requests and grouped
  // replies with mixed outcomes.
  for (int i = 0; i < kCorpusSize; ++i) {
    check_both_ways<omodel::JoinRequest>(corpus.model_join_request());
    check_both_ways<omodel::JoinResponse>(corpus.model_join_response());
  }
}

TEST(EnvModelInterop, ModelWrappers) {
  testing::EnvModelCorpus corpus(14);
  for (int i = 0; i < kCorpusSize / 4; ++i) {
    model_pb::HandshakeResponse response;
    if (corpus.coin(4) != 0) response.base = corpus.core_handshake_response();
    check_both_ways<omodel::HandshakeResponse>(response);
    model_pb::ShutdownRequest shutdown;
    // Built here from a single text, because the corpus has no generator for the core shutdown
    // request.
    if (corpus.coin(4) != 0) shutdown.base = core_pb::ShutdownRequest{corpus.text()};
    check_both_ways<omodel::ShutdownRequest>(shutdown);
  }
}

// The low 32 bits of 2^32 are 0, so both codecs should report a count of 0 that is present.
// Refusing the value or dropping it as absent would disagree with libprotobuf. The input is
// written by hand because the corpus draws in_flight from 32-bit values and cannot reach this
// case.
TEST(EnvModelInterop, OracleReadsTheTimingEdgesAsWeDo) {
  // 2^32 in in_flight: libprotobuf also keeps the low 32 bits.
  const std::string bytes("\x78\x80\x80\x80\x80\x10", 6);
  omodel::JoinResponse oracle;
  ASSERT_TRUE(oracle.ParseFromString(bytes));
  auto ours = proto::decode_message<model_pb::JoinResponse>(base::SharedBytes::copy_of(bytes));
  ASSERT_TRUE(ours.has_value());
  // Checks presence on its own, since in_flight() would also return 0 for an absent field.
  EXPECT_TRUE(oracle.has_in_flight());
  // Compares as optionals, so an absent count on our side fails even though the expected number is
  // 0.
  EXPECT_EQ(ours->in_flight, std::optional<std::uint32_t>(oracle.in_flight()));
}

}  // namespace env_model_interop_test
}  // namespace tavrel::wire
