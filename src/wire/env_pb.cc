/*
 * Binds each record of the package to a compile-time table of field numbers, debug names, member
 * pointers and codecs, and generates its length, encode, merge and debug operations from that
 * table. A call on a Join envelope goes through the oneof to the selected alternative's
 * MessageCodec and so to the payload's own table, down to nested episodes. In an Alt the first
 * number is the variant index and the second the field number, so Configure is index 5 in both
 * envelopes but field 6 in the request and 7 in the reply. Fields are written in table order,
 * whatever order the caller set them in.
 */
#include "wire/env_pb.h"

#include "wire/payload_debug.h"
#include "wire/proto_fields.h"

namespace tavrel::wire::env_pb {

namespace {

using namespace ::tavrel::wire::proto;
using spaces_pb::MetaMap;

using ErrorCodeCodec = EnumCodec<&error_code_name>;
using FrameFormatCodec = EnumCodec<&frame_format_name>;
using SpaceValueField = PayloadSpaceValueCodec;

using EpisodeMetadataTable = Table<
    "EpisodeMetadata", Implicit<1, "episode_id", &EpisodeMetadata::episode_id, StringCodec>,
    Optional<2, "seed", &EpisodeMetadata::seed, Int64Codec>,
    Implicit<3, "env_index", &EpisodeMetadata::env_index, Uint32Codec>,
    Implicit<4, "step_count", &EpisodeMetadata::step_count, Int64Codec>,
    Implicit<5, "cumulative_reward", &EpisodeMetadata::cumulative_reward, DoubleCodec>,
    Implicit<6, "terminated", &EpisodeMetadata::terminated, BoolCodec>,
    Implicit<7, "truncated", &EpisodeMetadata::truncated, BoolCodec>,
    Implicit<8, "start_timestamp_ns", &EpisodeMetadata::start_timestamp_ns, Int64Codec>,
    Implicit<9, "end_timestamp_ns", &EpisodeMetadata::end_timestamp_ns, Int64Codec>,
    Message<10, "final_info", &EpisodeMetadata::final_info, MetaMap>>;

using ResetRequestTable =
    Table<"ResetRequest", Repeated<1, "seeds", &ResetRequest::seeds, Int64Codec>,
          Message<2, "options", &ResetRequest::options, MetaMap>,
          Implicit<3, "timeout_ms", &ResetRequest::timeout_ms, Uint64Codec>,
          Repeated<4, "env_indices", &ResetRequest::env_indices, Uint32Codec>,
          Repeated<5, "episode_ids", &ResetRequest::episode_ids, StringCodec>>;

using StepRequestTable =
    Table<"StepRequest", Optional<1, "action", &StepRequest::action, SpaceValueField>,
          Implicit<2, "timeout_ms", &StepRequest::timeout_ms, Uint64Codec>,
          Repeated<3, "env_indices", &StepRequest::env_indices, Uint32Codec>,
          Repeated<4, "episode_ids", &StepRequest::episode_ids, StringCodec>>;

using RenderRequestTable =
    Table<"RenderRequest", Repeated<1, "env_indices", &RenderRequest::env_indices, Uint32Codec>,
          Implicit<2, "timeout_ms", &RenderRequest::timeout_ms, Uint64Codec>>;

using CloseEnvsRequestTable =
    Table<"CloseEnvsRequest", Implicit<1, "reason", &CloseEnvsRequest::reason, StringCodec>>;

using ConfigureEnvRequestTable =
    Table<"ConfigureEnvRequest", Implicit<1, "selected_workflow_edition",
                                          &ConfigureEnvRequest::selected_workflow_edition,
                                          StringCodec>>;

using ResetResponseTable =
    Table<"ResetResponse",
          Optional<1, "observation", &ResetResponse::observation, SpaceValueField>,
          Message<2, "infos", &ResetResponse::infos, MetaMap>>;

using StepResponseTable = Table<
    "StepResponse", Optional<1, "observation", &StepResponse::observation, SpaceValueField>,
    Repeated<2, "rewards", &StepResponse::rewards, DoubleCodec>,
    Implicit<3, "terminated_mask", &StepResponse::terminated_mask, PayloadBytesCodec>,
    Implicit<4, "truncated_mask", &StepResponse::truncated_mask, PayloadBytesCodec>,
    Message<5, "infos", &StepResponse::infos, MetaMap>,
    Repeated<6, "completed_episodes", &StepResponse::completed_episodes,
             MessageCodec<EpisodeMetadata>>,
    Repeated<7, "env_indices", &StepResponse::env_indices, Uint32Codec>>;

using RenderResponseTable =
    Table<"RenderResponse", Optional<1, "frame", &RenderResponse::frame, PayloadBytesCodec>,
          Implicit<2, "format", &RenderResponse::format, FrameFormatCodec>>;

using CloseEnvsResponseTable =
    Table<"CloseEnvsResponse", Repeated<1, "final_episodes", &CloseEnvsResponse::final_episodes,
                                        MessageCodec<EpisodeMetadata>>>;

using ConfigureEnvResponseTable = Table<"ConfigureEnvResponse">;

using EnvErrorTable =
    Table<"EnvError", Implicit<1, "code", &EnvError::code, ErrorCodeCodec>,
          Implicit<2, "message", &EnvError::message, StringCodec>,
          Implicit<3, "is_recoverable", &EnvError::is_recoverable, BoolCodec>,
          Implicit<4, "debug_info", &EnvError::debug_info, StringCodec>,
          Repeated<5, "interrupted_episodes", &EnvError::interrupted_episodes,
                   MessageCodec<EpisodeMetadata>>>;

// The oneof sits first in both envelopes: its lowest member number is below
// every other field's.
using JoinRequestTable = Table<
    "JoinRequest",
    Oneof<"kind", &JoinRequest::kind, Alt<1, 1, "Reset", MessageCodec<ResetRequest>>,
          Alt<2, 2, "Step", MessageCodec<StepRequest>>,
          Alt<3, 3, "Render", MessageCodec<RenderRequest>>,
          Alt<4, 4, "Close", MessageCodec<CloseEnvsRequest>>,
          Alt<5, 6, "Configure", MessageCodec<ConfigureEnvRequest>>>,
    Implicit<5, "request_id", &JoinRequest::request_id, StringCodec>>;

using JoinResponseTable = Table<
    "JoinResponse",
    Oneof<"kind", &JoinResponse::kind, Alt<1, 1, "Reset", MessageCodec<ResetResponse>>,
          Alt<2, 2, "Step", MessageCodec<StepResponse>>,
          Alt<3, 3, "Render", MessageCodec<RenderResponse>>,
          Alt<4, 4, "Close", MessageCodec<CloseEnvsResponse>>,
          Alt<5, 7, "Configure", MessageCodec<ConfigureEnvResponse>>,
          Alt<6, 10, "Error", MessageCodec<EnvError>>>,
    Implicit<5, "request_id", &JoinResponse::request_id, StringCodec>,
    Optional<6, "endpoint_total_ns", &JoinResponse::endpoint_total_ns, Uint64Codec>,
    Optional<11, "decode_ns", &JoinResponse::decode_ns, Uint64Codec>,
    Optional<12, "user_ns", &JoinResponse::user_ns, Uint64Codec>,
    Optional<13, "encode_ns", &JoinResponse::encode_ns, Uint64Codec>,
    Optional<14, "lane_skew_ns", &JoinResponse::lane_skew_ns, Uint64Codec>,
    Optional<15, "queue_ns", &JoinResponse::queue_ns, Uint64Codec>>;

using HandshakeRequestTable =
    Table<"HandshakeRequest",
          Message<1, "base", &HandshakeRequest::base, core_pb::HandshakeRequest>>;

using HandshakeResponseTable =
    Table<"HandshakeResponse",
          Message<1, "base", &HandshakeResponse::base, core_pb::HandshakeResponse>,
          Message<2, "env_contract", &HandshakeResponse::env_contract, core_pb::EnvContract>>;

using ShutdownRequestTable =
    Table<"ShutdownRequest", Message<1, "base", &ShutdownRequest::base, core_pb::ShutdownRequest>>;

using ShutdownResponseTable =
    Table<"ShutdownResponse",
          Message<1, "base", &ShutdownResponse::base, core_pb::ShutdownResponse>>;

}  // namespace

// Passed to EnumCodec as a template argument, so this switch decides how EnvError.code reads in
// debug text. It works on a plain int32_t, not on ErrorCode, so the compiler gives no warning when
// a new enumerator has no case here: the enum, this switch and the name list in the header have to
// be changed together. The result views a string literal and stays valid for the whole run.
std::optional<std::string_view> error_code_name(std::int32_t number) {
  switch (number) {
    case 0: return "Unspecified";
    case 1: return "Timeout";
    case 2: return "InvalidAction";
    case 3: return "NotReady";
    case 4: return "Busy";
    case 5: return "Unsupported";
    // The numbering jumps from 5 to 10, so a code of 7 falls through to the default although it is
    // a legal value to hold and send.
    case 10: return "Internal";
    case 11: return "Crashed";
    case 12: return "Cancelled";
    case 13: return "Closed";
    // No name is not a decode failure: an EnvError with code 7 decodes, keeps the 7 and writes 08
    // 07 again.
    default: return std::nullopt;
  }
}

// Serves RenderResponse.format the way error_code_name serves EnvError.code: 1 prints as Png,
// while an unlisted 7 prints as the bare number and survives a round trip.
std::optional<std::string_view> frame_format_name(std::int32_t number) {
  switch (number) {
    case 0: return "Unspecified";
    case 1: return "Png";
    default: return std::nullopt;
  }
}

// Each line pairs a record with its table, and its counterpart in the header is the
// TAVREL_PROTO_MESSAGE_OPS line for the same record. A new message needs both lines as well as a
// table; a new field in an existing message needs only a table entry, but without that entry the
// member is silently left out of the bytes, the length and the debug text.
TAVREL_PROTO_DEFINE_OPS(EpisodeMetadata, EpisodeMetadataTable)
TAVREL_PROTO_DEFINE_OPS(ResetRequest, ResetRequestTable)
TAVREL_PROTO_DEFINE_OPS(StepRequest, StepRequestTable)
TAVREL_PROTO_DEFINE_OPS(RenderRequest, RenderRequestTable)
TAVREL_PROTO_DEFINE_OPS(CloseEnvsRequest, CloseEnvsRequestTable)
TAVREL_PROTO_DEFINE_OPS(ConfigureEnvRequest, ConfigureEnvRequestTable)
TAVREL_PROTO_DEFINE_OPS(ResetResponse, ResetResponseTable)
TAVREL_PROTO_DEFINE_OPS(StepResponse, StepResponseTable)
TAVREL_PROTO_DEFINE_OPS(RenderResponse, RenderResponseTable)
TAVREL_PROTO_DEFINE_OPS(CloseEnvsResponse, CloseEnvsResponseTable)
TAVREL_PROTO_DEFINE_OPS(ConfigureEnvResponse, ConfigureEnvResponseTable)
TAVREL_PROTO_DEFINE_OPS(EnvError, EnvErrorTable)
TAVREL_PROTO_DEFINE_OPS(JoinRequest, JoinRequestTable)
TAVREL_PROTO_DEFINE_OPS(JoinResponse, JoinResponseTable)
TAVREL_PROTO_DEFINE_OPS(HandshakeRequest, HandshakeRequestTable)
TAVREL_PROTO_DEFINE_OPS(HandshakeResponse, HandshakeResponseTable)
TAVREL_PROTO_DEFINE_OPS(ShutdownRequest, ShutdownRequestTable)
TAVREL_PROTO_DEFINE_OPS(ShutdownResponse, ShutdownResponseTable)

std::vector<std::byte> encode_join_request(const JoinRequest& request) {
  // The selected kind comes first and request_id after it. A request with neither gives an empty
  // vector, which is a valid encoding and decodes to a default JoinRequest.
  return proto::encode_to_vector(request);
}

// Fields at their implicit default add nothing, present optional ones do: a default episode counts
// 0 bytes, one with only seed 0 counts 2 (key and value). Nested in a step reply, an episode of 2
// bytes takes 4, as its key and length prefix are added by the enclosing message.
std::uint64_t episode_metadata_encoded_len(const EpisodeMetadata& episode) {
  return encoded_len(episode);
}

// Example: seeds {-1} alone counts 12 bytes, namely the key, the packed length and a ten-byte
// varint. As the reset member of a JoinRequest it would take two more.
std::uint64_t reset_request_encoded_len(const ResetRequest& request) {
  return encoded_len(request);
}

// Leaf payload bytes are part of the count, so it grows with the observation. Infos that are
// present but empty still add two bytes, while absent infos add none.
std::uint64_t reset_response_encoded_len(const ResetResponse& response) {
  return encoded_len(response);
}

}  // namespace tavrel::wire::env_pb
