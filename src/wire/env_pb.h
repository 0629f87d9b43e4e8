// Wire messages of the protobuf package tavrel.env.v1: everything that
// crosses the environment service (the wrappers of Handshake and Shutdown,
// the Join envelopes and their payloads, the episode record and the
// environment error), as plain records.
//
// Same record conventions as spaces_pb.h: implicit scalars and texts are
// plain members, `optional` scalars and message fields are std::optional,
// each oneof is a std::variant whose index 0 (std::monostate) is "none
// selected", enumerations stay plain int32_t numbers (open). Bytes fields
// (masks, frames) are views that share the received buffer, like leaves.
//
// Every message has encoded_len / encode / merge_body / append_debug (see
// wire/proto_message.h); top-level decoding is
// proto::decode_message<JoinRequest>(bytes) and friends. In debug text,
// leaves, masks and frames are shown cut short past a few bytes
// (wire/payload_debug.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/shared_bytes.h"
#include "wire/core_pb.h"
#include "wire/proto_message.h"
#include "wire/spaces_pb.h"

namespace tavrel::wire::env_pb {

// The code of an EnvError. 6 to 9 are not values; records keep any number.
enum class ErrorCode : std::int32_t {
  ERROR_CODE_UNSPECIFIED = 0,
  ERROR_CODE_TIMEOUT = 1,
  ERROR_CODE_INVALID_ACTION = 2,
  ERROR_CODE_NOT_READY = 3,
  ERROR_CODE_BUSY = 4,
  ERROR_CODE_UNSUPPORTED = 5,
  ERROR_CODE_INTERNAL = 10,
  ERROR_CODE_CRASHED = 11,
  ERROR_CODE_CANCELLED = 12,
  ERROR_CODE_CLOSED = 13,
};

// "Unspecified", "Timeout", "InvalidAction", "NotReady", "Busy",
// "Unsupported", "Internal", "Crashed", "Cancelled", "Closed"; nullopt for
// any other number.
std::optional<std::string_view> error_code_name(std::int32_t number);

// How a rendered frame is encoded.
enum class FrameFormat : std::int32_t {
  FRAME_FORMAT_UNSPECIFIED = 0,
  FRAME_FORMAT_PNG = 1,
};

// "Unspecified", "Png"; nullopt for any other number.
std::optional<std::string_view> frame_format_name(std::int32_t number);

// One episode, finished or cut short.
struct EpisodeMetadata {
  std::string episode_id;
  std::optional<std::int64_t> seed;  // absent when the reset gave none
  std::uint32_t env_index = 0;
  std::int64_t step_count = 0;
  // Written unless it compares equal to 0.0: NaN is written, -0.0 is not.
  double cumulative_reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  std::int64_t start_timestamp_ns = 0;
  std::int64_t end_timestamp_ns = 0;
  std::optional<spaces_pb::MetaMap> final_info;
  friend bool operator==(const EpisodeMetadata&, const EpisodeMetadata&) = default;
};

struct ResetRequest {
  std::vector<std::int64_t> seeds;  // one per reset lane, or none
  std::optional<spaces_pb::MetaMap> options;
  std::uint64_t timeout_ms = 0;          // 0: no deadline
  std::vector<std::uint32_t> env_indices;  // empty: all lanes
  std::vector<std::string> episode_ids;
  friend bool operator==(const ResetRequest&, const ResetRequest&) = default;
};

struct StepRequest {
  std::optional<spaces_pb::SpaceValue> action;  // all stepped lanes, batched
  std::uint64_t timeout_ms = 0;
  std::vector<std::uint32_t> env_indices;  // empty: all lanes
  std::vector<std::string> episode_ids;
  friend bool operator==(const StepRequest&, const StepRequest&) = default;
};

struct RenderRequest {
  std::vector<std::uint32_t> env_indices;
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const RenderRequest&, const RenderRequest&) = default;
};

struct CloseEnvsRequest {
  std::string reason;
  friend bool operator==(const CloseEnvsRequest&, const CloseEnvsRequest&) = default;
};

struct ConfigureEnvRequest {
  std::string selected_workflow_edition;
  friend bool operator==(const ConfigureEnvRequest&, const ConfigureEnvRequest&) = default;
};

struct ResetResponse {
  std::optional<spaces_pb::SpaceValue> observation;
  std::optional<spaces_pb::MetaMap> infos;
  friend bool operator==(const ResetResponse&, const ResetResponse&) = default;
};

// Vectors are empty or one entry per lane; the decoder does not check their
// lengths (the service and its clients do).
struct StepResponse {
  std::optional<spaces_pb::SpaceValue> observation;
  std::vector<double> rewards;
  base::SharedBytes terminated_mask;  // one byte per lane, non-zero: terminated
  base::SharedBytes truncated_mask;
  std::optional<spaces_pb::MetaMap> infos;
  std::vector<EpisodeMetadata> completed_episodes;
  std::vector<std::uint32_t> env_indices;
  friend bool operator==(const StepResponse&, const StepResponse&) = default;
};

struct RenderResponse {
  // Absent: no frame; present and empty: the environment rendered nothing.
  std::optional<base::SharedBytes> frame;
  std::int32_t format = 0;  // a FrameFormat number
  friend bool operator==(const RenderResponse&, const RenderResponse&) = default;
};

struct CloseEnvsResponse {
  std::vector<EpisodeMetadata> final_episodes;
  friend bool operator==(const CloseEnvsResponse&, const CloseEnvsResponse&) = default;
};

// No fields: always the two bytes 0x3A 0x00 as the configure member.
struct ConfigureEnvResponse {
  friend bool operator==(const ConfigureEnvResponse&, const ConfigureEnvResponse&) = default;
};

struct EnvError {
  std::int32_t code = 0;  // an ErrorCode number
  std::string message;
  bool is_recoverable = false;
  std::string debug_info;
  std::vector<EpisodeMetadata> interrupted_episodes;
  friend bool operator==(const EnvError&, const EnvError&) = default;
};

struct JoinRequest {
  // oneof kind, in variant order: reset (1), step (2), render (3),
  // close (4), configure (6). Written before request_id.
  using Kind = std::variant<std::monostate, ResetRequest, StepRequest, RenderRequest,
                            CloseEnvsRequest, ConfigureEnvRequest>;
  Kind kind;
  std::string request_id;
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

struct JoinResponse {
  // oneof kind, in variant order: reset (1), step (2), render (3),
  // close (4), configure (7), error (10). Written before request_id.
  using Kind = std::variant<std::monostate, ResetResponse, StepResponse, RenderResponse,
                            CloseEnvsResponse, ConfigureEnvResponse, EnvError>;
  Kind kind;
  std::string request_id;
  // Timings in nanoseconds; each has presence, a set 0 travels.
  std::optional<std::uint64_t> endpoint_total_ns;
  std::optional<std::uint64_t> decode_ns;
  std::optional<std::uint64_t> user_ns;
  std::optional<std::uint64_t> encode_ns;
  std::optional<std::uint64_t> lane_skew_ns;
  std::optional<std::uint64_t> queue_ns;
  friend bool operator==(const JoinResponse&, const JoinResponse&) = default;
};

// Wrappers of the unary calls. A missing base is valid on the wire; the
// service and the client refuse it.
struct HandshakeRequest {
  std::optional<core_pb::HandshakeRequest> base;
  friend bool operator==(const HandshakeRequest&, const HandshakeRequest&) = default;
};

struct HandshakeResponse {
  std::optional<core_pb::HandshakeResponse> base;
  std::optional<core_pb::EnvContract> env_contract;
  friend bool operator==(const HandshakeResponse&, const HandshakeResponse&) = default;
};

struct ShutdownRequest {
  std::optional<core_pb::ShutdownRequest> base;
  friend bool operator==(const ShutdownRequest&, const ShutdownRequest&) = default;
};

struct ShutdownResponse {
  std::optional<core_pb::ShutdownResponse> base;
  friend bool operator==(const ShutdownResponse&, const ShutdownResponse&) = default;
};

TAVREL_PROTO_MESSAGE_OPS(EpisodeMetadata);
TAVREL_PROTO_MESSAGE_OPS(ResetRequest);
TAVREL_PROTO_MESSAGE_OPS(StepRequest);
TAVREL_PROTO_MESSAGE_OPS(RenderRequest);
TAVREL_PROTO_MESSAGE_OPS(CloseEnvsRequest);
TAVREL_PROTO_MESSAGE_OPS(ConfigureEnvRequest);
TAVREL_PROTO_MESSAGE_OPS(ResetResponse);
TAVREL_PROTO_MESSAGE_OPS(StepResponse);
TAVREL_PROTO_MESSAGE_OPS(RenderResponse);
TAVREL_PROTO_MESSAGE_OPS(CloseEnvsResponse);
TAVREL_PROTO_MESSAGE_OPS(ConfigureEnvResponse);
TAVREL_PROTO_MESSAGE_OPS(EnvError);
TAVREL_PROTO_MESSAGE_OPS(JoinRequest);
TAVREL_PROTO_MESSAGE_OPS(JoinResponse);
TAVREL_PROTO_MESSAGE_OPS(HandshakeRequest);
TAVREL_PROTO_MESSAGE_OPS(HandshakeResponse);
TAVREL_PROTO_MESSAGE_OPS(ShutdownRequest);
TAVREL_PROTO_MESSAGE_OPS(ShutdownResponse);

// The whole encoding of one JoinRequest, one gRPC frame's payload; the
// buffer is reserved from encoded_len before anything is written. Never fails.
std::vector<std::byte> encode_join_request(const JoinRequest& request);

// Byte counts for telemetry: the plain encoded_len of the message (its
// fields, no outer key or length prefix), computed without encoding.
std::uint64_t episode_metadata_encoded_len(const EpisodeMetadata& episode);
std::uint64_t reset_request_encoded_len(const ResetRequest& request);
std::uint64_t reset_response_encoded_len(const ResetResponse& response);

}  // namespace tavrel::wire::env_pb
