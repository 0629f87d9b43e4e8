/*
 * Binds the records of model_pb.h to their protobuf field numbers, names and codecs, with one
 * compile-time table per message, and builds the operations declared in that header from those
 * tables. An Implicit row leaves a default value off the wire, while an Optional row writes a
 * present zero. Message and Repeated rows nest other records or list elements. In an Alt the first
 * number is the index in the variant and the second the field number, so Alt<5, 6, ...> ties
 * variant index 5 to wire number 6. Changing a record therefore means changing its table to match.
 */
#include "wire/model_pb.h"

#include "wire/payload_debug.h"
#include "wire/proto_fields.h"

namespace tavrel::wire::model_pb {

namespace {

using namespace ::tavrel::wire::proto;

using ModelErrorCodeCodec = EnumCodec<&model_error_code_name>;
using SpaceValueField = PayloadSpaceValueCodec;

using HandshakeRequestTable =
    Table<"HandshakeRequest",
          Message<1, "base", &HandshakeRequest::base, core_pb::HandshakeRequest>>;

using HandshakeResponseTable =
    Table<"HandshakeResponse",
          Message<1, "base", &HandshakeResponse::base, core_pb::HandshakeResponse>>;

using ShutdownRequestTable =
    Table<"ShutdownRequest", Message<1, "base", &ShutdownRequest::base, core_pb::ShutdownRequest>>;

using ShutdownResponseTable =
    Table<"ShutdownResponse",
          Message<1, "base", &ShutdownResponse::base, core_pb::ShutdownResponse>>;

using AdapterContextTable =
    Table<"AdapterContext", Implicit<1, "session_id", &AdapterContext::session_id, StringCodec>,
          Implicit<2, "env_id", &AdapterContext::env_id, StringCodec>,
          Implicit<3, "request_id", &AdapterContext::request_id, StringCodec>>;

using ResolveAdapterRequestTable = Table<
    "ResolveAdapterRequest",
    Message<1, "context", &ResolveAdapterRequest::context, AdapterContext>,
    Message<2, "env_spec", &ResolveAdapterRequest::env_spec, core_pb::EnvSpec>,
    Implicit<3, "selected_workflow_edition", &ResolveAdapterRequest::selected_workflow_edition,
             StringCodec>,
    Implicit<4, "execution_horizon", &ResolveAdapterRequest::execution_horizon, Uint32Codec>>;

using ResolveAdapterResponseTable = Table<"ResolveAdapterResponse">;

using EpisodeInfoTable =
    Table<"EpisodeInfo", Implicit<1, "episode_id", &EpisodeInfo::episode_id, StringCodec>,
          Optional<2, "seed", &EpisodeInfo::seed, Int64Codec>>;

using PredictRequestTable =
    Table<"PredictRequest", Message<1, "context", &PredictRequest::context, AdapterContext>,
          Optional<2, "observation", &PredictRequest::observation, SpaceValueField>,
          Repeated<3, "episode_info", &PredictRequest::episode_info, MessageCodec<EpisodeInfo>>>;

using PredictResponseTable =
    Table<"PredictResponse", Message<1, "context", &PredictResponse::context, AdapterContext>,
          Repeated<2, "actions", &PredictResponse::actions, SpaceValueField>>;

using GroupedPredictRequestTable =
    Table<"GroupedPredictRequest",
          Repeated<1, "groups", &GroupedPredictRequest::groups, MessageCodec<PredictRequest>>>;

using ModelErrorTable =
    Table<"ModelError", Implicit<1, "code", &ModelError::code, ModelErrorCodeCodec>,
          Implicit<2, "message", &ModelError::message, StringCodec>,
          Implicit<3, "is_recoverable", &ModelError::is_recoverable, BoolCodec>,
          Implicit<4, "debug_info", &ModelError::debug_info, StringCodec>>;

using GroupedPredictResultTable =
    Table<"GroupedPredictResult",
          Oneof<"outcome", &GroupedPredictResult::outcome,
                Alt<1, 1, "Response", MessageCodec<PredictResponse>>,
                Alt<2, 2, "Error", MessageCodec<ModelError>>>>;

using GroupedPredictResponseTable =
    Table<"GroupedPredictResponse", Repeated<1, "results", &GroupedPredictResponse::results,
                                             MessageCodec<GroupedPredictResult>>>;

using ReleaseAdapterRequestTable =
    Table<"ReleaseAdapterRequest",
          Message<1, "context", &ReleaseAdapterRequest::context, AdapterContext>,
          Implicit<2, "reason", &ReleaseAdapterRequest::reason, StringCodec>>;

using ReleaseAdapterResponseTable = Table<"ReleaseAdapterResponse">;

using ResetAdapterRequestTable =
    Table<"ResetAdapterRequest",
          Message<1, "context", &ResetAdapterRequest::context, AdapterContext>,
          Repeated<2, "episode_ids", &ResetAdapterRequest::episode_ids, StringCodec>>;

using ResetAdapterResponseTable = Table<"ResetAdapterResponse">;

using CloseParticipantRequestTable =
    Table<"CloseParticipantRequest",
          Implicit<1, "reason", &CloseParticipantRequest::reason, StringCodec>>;

using CloseParticipantResponseTable = Table<"CloseParticipantResponse">;

// The oneof sits first in both envelopes: its lowest member number is below
// every other field's, so the set kind is written before request_id.
using JoinRequestTable = Table<
    "JoinRequest",
    Oneof<"kind", &JoinRequest::kind,
          Alt<1, 1, "ResolveAdapter", MessageCodec<ResolveAdapterRequest>>,
          Alt<2, 2, "Predict", MessageCodec<PredictRequest>>,
          Alt<3, 3, "ReleaseAdapter", MessageCodec<ReleaseAdapterRequest>>,
          Alt<4, 4, "Close", MessageCodec<CloseParticipantRequest>>,
          Alt<5, 6, "GroupedPredict", MessageCodec<GroupedPredictRequest>>,
          Alt<6, 7, "ResetAdapter", MessageCodec<ResetAdapterRequest>>>,
    Implicit<5, "request_id", &JoinRequest::request_id, StringCodec>>;

using JoinResponseTable = Table<
    "JoinResponse",
    Oneof<"kind", &JoinResponse::kind,
          Alt<1, 1, "ResolveAdapter", MessageCodec<ResolveAdapterResponse>>,
          Alt<2, 2, "Predict", MessageCodec<PredictResponse>>,
          Alt<3, 3, "ReleaseAdapter", MessageCodec<ReleaseAdapterResponse>>,
          Alt<4, 4, "Close", MessageCodec<CloseParticipantResponse>>,
          Alt<5, 7, "GroupedPredict", MessageCodec<GroupedPredictResponse>>,
          Alt<6, 8, "ResetAdapter", MessageCodec<ResetAdapterResponse>>,
          Alt<7, 10, "Error", MessageCodec<ModelError>>>,
    Implicit<5, "request_id", &JoinResponse::request_id, StringCodec>,
    Optional<6, "endpoint_total_ns", &JoinResponse::endpoint_total_ns, Uint64Codec>,
    Optional<11, "decode_ns", &JoinResponse::decode_ns, Uint64Codec>,
    Optional<12, "user_ns", &JoinResponse::user_ns, Uint64Codec>,
    Optional<13, "encode_ns", &JoinResponse::encode_ns, Uint64Codec>,
    Optional<14, "queue_ns", &JoinResponse::queue_ns, Uint64Codec>,
    Optional<15, "in_flight", &JoinResponse::in_flight, Uint32Codec>,
    Optional<16, "adapter_ns", &JoinResponse::adapter_ns, Uint64Codec>,
    Optional<17, "held_episodes", &JoinResponse::held_episodes, Uint32Codec>,
    Optional<18, "held_state_bytes", &JoinResponse::held_state_bytes, Uint64Codec>>;

}  // namespace

// Gives the debug name of an error code. EnumCodec takes this function as a template argument, so
// its signature is part of what the ModelError table needs. It accepts a plain integer instead of
// the enum because a decoded record keeps whatever number arrived, named or not. The cases repeat
// the ModelErrorCode enumerators by hand, and the compiler does not tie the two lists together, so
// a new code has to be added to both.
std::optional<std::string_view> model_error_code_name(std::int32_t number) {
  switch (number) {
    // Zero is also what a ModelError holds when the code was absent from the wire. The field is
    // Implicit, so a zero code is not written, yet debug text still shows this name.
    case 0: return "Unspecified";
    // The gap before this case is deliberate in the numbering: 1 is not a value of the enum, so it
    // takes the default branch and gets no name.
    case 2: return "InvalidRequest";
    case 3: return "NotConfigured";
    case 4: return "Busy";
    case 5: return "Unsupported";
    case 10: return "Internal";
    case 12: return "Cancelled";
    case 13: return "Closed";
    // An unknown number is no error. Code 7, for example, gets no name here, shows as "code: 7" in
    // debug text, and is encoded again as the bytes 08 07, so a code from a newer peer survives a
    // round trip.
    default: return std::nullopt;
  }
}

// Each line pairs a record with its table and defines the operations that TAVREL_PROTO_MESSAGE_OPS
// declares for it in the header. The tables sit in an unnamed namespace, so other source files
// reach them through these operations. A new message needs its record and declaration in the
// header, a table above and a line here. The lines follow the order of the header's declarations,
// which makes a missing one easy to spot.
TAVREL_PROTO_DEFINE_OPS(HandshakeRequest, HandshakeRequestTable)
TAVREL_PROTO_DEFINE_OPS(HandshakeResponse, HandshakeResponseTable)
TAVREL_PROTO_DEFINE_OPS(ShutdownRequest, ShutdownRequestTable)
TAVREL_PROTO_DEFINE_OPS(ShutdownResponse, ShutdownResponseTable)
TAVREL_PROTO_DEFINE_OPS(AdapterContext, AdapterContextTable)
TAVREL_PROTO_DEFINE_OPS(ResolveAdapterRequest, ResolveAdapterRequestTable)
TAVREL_PROTO_DEFINE_OPS(ResolveAdapterResponse, ResolveAdapterResponseTable)
TAVREL_PROTO_DEFINE_OPS(EpisodeInfo, EpisodeInfoTable)
TAVREL_PROTO_DEFINE_OPS(PredictRequest, PredictRequestTable)
TAVREL_PROTO_DEFINE_OPS(PredictResponse, PredictResponseTable)
TAVREL_PROTO_DEFINE_OPS(GroupedPredictRequest, GroupedPredictRequestTable)
TAVREL_PROTO_DEFINE_OPS(ModelError, ModelErrorTable)
TAVREL_PROTO_DEFINE_OPS(GroupedPredictResult, GroupedPredictResultTable)
TAVREL_PROTO_DEFINE_OPS(GroupedPredictResponse, GroupedPredictResponseTable)
TAVREL_PROTO_DEFINE_OPS(ReleaseAdapterRequest, ReleaseAdapterRequestTable)
TAVREL_PROTO_DEFINE_OPS(ReleaseAdapterResponse, ReleaseAdapterResponseTable)
TAVREL_PROTO_DEFINE_OPS(ResetAdapterRequest, ResetAdapterRequestTable)
TAVREL_PROTO_DEFINE_OPS(ResetAdapterResponse, ResetAdapterResponseTable)
TAVREL_PROTO_DEFINE_OPS(CloseParticipantRequest, CloseParticipantRequestTable)
TAVREL_PROTO_DEFINE_OPS(CloseParticipantResponse, CloseParticipantResponseTable)
TAVREL_PROTO_DEFINE_OPS(JoinRequest, JoinRequestTable)
TAVREL_PROTO_DEFINE_OPS(JoinResponse, JoinResponseTable)

std::uint64_t predict_request_encoded_len(const PredictRequest& request) {
  // Unset optionals and empty implicit strings add nothing. A request with just the context {"s",
  // "e", "q"} counts 11: three strings of 3 bytes each make a body of 9, plus one byte for the key
  // and one for the length.
  return encoded_len(request);
}

std::uint64_t predict_response_encoded_len(const PredictResponse& response) {
  // An action frame counts even when it is empty, because a repeated element is written with its
  // key and a zero length. The same context followed by two empty frames gives 11 + 2 + 2 = 15
  // bytes.
  return encoded_len(response);
}

}  // namespace tavrel::wire::model_pb
