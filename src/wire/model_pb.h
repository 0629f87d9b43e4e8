// Wire messages of the protobuf package tavrel.model.v1: everything that
// crosses the model service (the wrappers of Handshake and Shutdown, the
// Join envelopes, the payloads of the six model operations, the routing
// record and the model error), as plain records.
//
// Same record conventions as spaces_pb.h and env_pb.h. The model JoinResponse
// numbers its fields differently from the environment one (queue_ns is 14,
// 15 is in_flight, no lane skew); the two are separate types on purpose.
//
// Debug text is the struct-like form of proto_message.h, e.g.
// "GroupedPredictResult { outcome: None }"; leaves are cut short past a few
// bytes (wire/payload_debug.h). The model client quotes it in the error for
// an unexpected reply kind, so it reaches users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/core_pb.h"
#include "wire/proto_message.h"
#include "wire/spaces_pb.h"

namespace tavrel::wire::model_pb {

// The code of a ModelError. 1, 6 to 9 and 11 are not values; records keep
// any number.
enum class ModelErrorCode : std::int32_t {
  MODEL_ERROR_CODE_UNSPECIFIED = 0,
  MODEL_ERROR_CODE_INVALID_REQUEST = 2,
  MODEL_ERROR_CODE_NOT_CONFIGURED = 3,
  MODEL_ERROR_CODE_BUSY = 4,
  MODEL_ERROR_CODE_UNSUPPORTED = 5,
  MODEL_ERROR_CODE_INTERNAL = 10,
  MODEL_ERROR_CODE_CANCELLED = 12,
  MODEL_ERROR_CODE_CLOSED = 13,
};

// "Unspecified", "InvalidRequest", "NotConfigured", "Busy", "Unsupported",
// "Internal", "Cancelled", "Closed"; nullopt for any other number.
std::optional<std::string_view> model_error_code_name(std::int32_t number);

// Wrappers of the unary calls; the model package's own, not the
// environment's (no contract in the handshake reply).
struct HandshakeRequest {
  std::optional<core_pb::HandshakeRequest> base;
  friend bool operator==(const HandshakeRequest&, const HandshakeRequest&) = default;
};

struct HandshakeResponse {
  std::optional<core_pb::HandshakeResponse> base;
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

// Routes a per-route request; a predict reply carries a copy of its
// request's whole context.
struct AdapterContext {
  std::string session_id;
  std::string env_id;  // one adapter route per env_id
  std::string request_id;
  friend bool operator==(const AdapterContext&, const AdapterContext&) = default;
};

struct ResolveAdapterRequest {
  std::optional<AdapterContext> context;
  std::optional<core_pb::EnvSpec> env_spec;
  std::string selected_workflow_edition;
  std::uint32_t execution_horizon = 0;  // 1 when actions are not chunked
  friend bool operator==(const ResolveAdapterRequest&, const ResolveAdapterRequest&) = default;
};

struct ResolveAdapterResponse {
  friend bool operator==(const ResolveAdapterResponse&, const ResolveAdapterResponse&) = default;
};

struct EpisodeInfo {
  std::string episode_id;
  std::optional<std::int64_t> seed;  // a set 0 travels
  friend bool operator==(const EpisodeInfo&, const EpisodeInfo&) = default;
};

struct PredictRequest {
  std::optional<AdapterContext> context;
  std::optional<spaces_pb::SpaceValue> observation;  // all lanes, batched
  std::vector<EpisodeInfo> episode_info;             // one per lane
  friend bool operator==(const PredictRequest&, const PredictRequest&) = default;
};

struct PredictResponse {
  std::optional<AdapterContext> context;
  // One frame per step of an action chunk, the current step first; each
  // holds one action per lane.
  std::vector<spaces_pb::SpaceValue> actions;
  friend bool operator==(const PredictResponse&, const PredictResponse&) = default;
};

struct GroupedPredictRequest {
  std::vector<PredictRequest> groups;
  friend bool operator==(const GroupedPredictRequest&, const GroupedPredictRequest&) = default;
};

struct ModelError {
  std::int32_t code = 0;  // a ModelErrorCode number
  std::string message;
  bool is_recoverable = false;
  std::string debug_info;
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

struct GroupedPredictResult {
  // oneof outcome: response (1), error (2).
  using Outcome = std::variant<std::monostate, PredictResponse, ModelError>;
  Outcome outcome;
  friend bool operator==(const GroupedPredictResult&, const GroupedPredictResult&) = default;
};

struct GroupedPredictResponse {
  std::vector<GroupedPredictResult> results;  // one per group, same position
  friend bool operator==(const GroupedPredictResponse&, const GroupedPredictResponse&) = default;
};

struct ReleaseAdapterRequest {
  std::optional<AdapterContext> context;
  std::string reason;
  friend bool operator==(const ReleaseAdapterRequest&, const ReleaseAdapterRequest&) = default;
};

struct ReleaseAdapterResponse {
  friend bool operator==(const ReleaseAdapterResponse&, const ReleaseAdapterResponse&) = default;
};

struct ResetAdapterRequest {
  std::optional<AdapterContext> context;
  std::vector<std::string> episode_ids;
  friend bool operator==(const ResetAdapterRequest&, const ResetAdapterRequest&) = default;
};

struct ResetAdapterResponse {
  friend bool operator==(const ResetAdapterResponse&, const ResetAdapterResponse&) = default;
};

struct CloseParticipantRequest {
  std::string reason;
  friend bool operator==(const CloseParticipantRequest&, const CloseParticipantRequest&) = default;
};

struct CloseParticipantResponse {
  friend bool operator==(const CloseParticipantResponse&,
                         const CloseParticipantResponse&) = default;
};

struct JoinRequest {
  // oneof kind, in variant order: resolve_adapter (1), predict (2),
  // release_adapter (3), close (4), grouped_predict (6), reset_adapter (7).
  // Written before request_id.
  using Kind = std::variant<std::monostate, ResolveAdapterRequest, PredictRequest,
                            ReleaseAdapterRequest, CloseParticipantRequest,
                            GroupedPredictRequest, ResetAdapterRequest>;
  Kind kind;
  std::string request_id;
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

struct JoinResponse {
  // oneof kind, in variant order: resolve_adapter (1), predict (2),
  // release_adapter (3), close (4), grouped_predict (7), reset_adapter (8),
  // error (10). Written before request_id.
  using Kind = std::variant<std::monostate, ResolveAdapterResponse, PredictResponse,
                            ReleaseAdapterResponse, CloseParticipantResponse,
                            GroupedPredictResponse, ResetAdapterResponse, ModelError>;
  Kind kind;
  std::string request_id;
  // How the server spent its time and what it holds; each has presence, a
  // set 0 travels. Nanoseconds unless said otherwise.
  std::optional<std::uint64_t> endpoint_total_ns;  // 6
  std::optional<std::uint64_t> decode_ns;          // 11
  std::optional<std::uint64_t> user_ns;            // 12
  std::optional<std::uint64_t> encode_ns;          // 13
  std::optional<std::uint64_t> queue_ns;           // 14
  std::optional<std::uint32_t> in_flight;          // 15, requests in progress
  std::optional<std::uint64_t> adapter_ns;         // 16
  std::optional<std::uint32_t> held_episodes;      // 17
  std::optional<std::uint64_t> held_state_bytes;   // 18
  friend bool operator==(const JoinResponse&, const JoinResponse&) = default;
};

TAVREL_PROTO_MESSAGE_OPS(HandshakeRequest);
TAVREL_PROTO_MESSAGE_OPS(HandshakeResponse);
TAVREL_PROTO_MESSAGE_OPS(ShutdownRequest);
TAVREL_PROTO_MESSAGE_OPS(ShutdownResponse);
TAVREL_PROTO_MESSAGE_OPS(AdapterContext);
TAVREL_PROTO_MESSAGE_OPS(ResolveAdapterRequest);
TAVREL_PROTO_MESSAGE_OPS(ResolveAdapterResponse);
TAVREL_PROTO_MESSAGE_OPS(EpisodeInfo);
TAVREL_PROTO_MESSAGE_OPS(PredictRequest);
TAVREL_PROTO_MESSAGE_OPS(PredictResponse);
TAVREL_PROTO_MESSAGE_OPS(GroupedPredictRequest);
TAVREL_PROTO_MESSAGE_OPS(ModelError);
TAVREL_PROTO_MESSAGE_OPS(GroupedPredictResult);
TAVREL_PROTO_MESSAGE_OPS(GroupedPredictResponse);
TAVREL_PROTO_MESSAGE_OPS(ReleaseAdapterRequest);
TAVREL_PROTO_MESSAGE_OPS(ReleaseAdapterResponse);
TAVREL_PROTO_MESSAGE_OPS(ResetAdapterRequest);
TAVREL_PROTO_MESSAGE_OPS(ResetAdapterResponse);
TAVREL_PROTO_MESSAGE_OPS(CloseParticipantRequest);
TAVREL_PROTO_MESSAGE_OPS(CloseParticipantResponse);
TAVREL_PROTO_MESSAGE_OPS(JoinRequest);
TAVREL_PROTO_MESSAGE_OPS(JoinResponse);

// Byte counts recorded for every predict ("request.bytes",
// "response.bytes"): the plain encoded_len of the message, without any gRPC
// frame header, computed without encoding.
std::uint64_t predict_request_encoded_len(const PredictRequest& request);
std::uint64_t predict_response_encoded_len(const PredictResponse& response);

}  // namespace tavrel::wire::model_pb
