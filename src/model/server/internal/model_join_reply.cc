// The reply envelope and the error payloads of the model Join stream.
#include "model/server/internal/model_join_reply.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/debug_quote.h"
#include "wire/handshake.h"
#include "wire/join_timing.h"

namespace tavrel::model {

namespace {

// Maps a zero duration to an absent field, so a reader of the reply cannot tell a step that took
// no measurable time from one that never ran.
std::optional<std::uint64_t> model_reply_field(std::uint64_t ns) {
  if (ns == 0) return std::nullopt;
  return ns;
}

}  // namespace

void record_held_totals(DispatchTimings& timings,
                        const std::optional<std::pair<std::uint64_t, std::uint64_t>>& totals) {
  if (!totals) return;
  constexpr std::uint64_t kMaxEpisodes = std::numeric_limits<std::uint32_t>::max();
  // The clamp must come before the narrowing cast: 4294967296 episodes would otherwise be reported
  // as 0.
  timings.held_episodes = static_cast<std::uint32_t>(std::min(totals->first, kMaxEpisodes));
  timings.held_state_bytes = totals->second;
}

wire::model_pb::JoinResponse build_join_response(std::string request_id, wire::model_pb::JoinResponse::Kind kind,
                                                 std::chrono::steady_clock::time_point start,
                                                 const DispatchTimings& timings) {
  wire::model_pb::JoinResponse reply;
  reply.kind = std::move(kind);
  reply.request_id = std::move(request_id);
  // Assigned directly rather than through model_reply_field, so a total of 0 stays present. It is
  // read here, before the reply is written to the stream, and so leaves out the time of that
  // write.
  reply.endpoint_total_ns = wire::elapsed_ns(start);
  reply.decode_ns = model_reply_field(timings.decode_ns);
  reply.user_ns = model_reply_field(timings.user_ns);
  reply.encode_ns = model_reply_field(timings.encode_ns);
  reply.queue_ns = model_reply_field(timings.queue_ns);
  reply.adapter_ns = model_reply_field(timings.adapter_ns);
  if (timings.in_flight != 0) reply.in_flight = timings.in_flight;
  // The held fields are copied as optionals, which keeps a total that was read as 0 distinct from
  // one that was never read.
  reply.held_episodes = timings.held_episodes;
  reply.held_state_bytes = timings.held_state_bytes;
  return reply;
}

wire::model_pb::ModelError request_error(std::string text) {
  wire::model_pb::ModelError error;
  error.code = static_cast<std::int32_t>(wire::model_pb::ModelErrorCode::MODEL_ERROR_CODE_INVALID_REQUEST);
  error.message = std::move(text);
  error.is_recoverable = false;
  return error;
}

wire::model_pb::ModelError model_error_from(const wire::ServiceError& error) {
  wire::model_pb::ModelError out;
  out.code = static_cast<std::int32_t>(wire::model_pb::ModelErrorCode::MODEL_ERROR_CODE_INTERNAL);
  out.message = error.message();
  // The pointer is null for every case but the model's own error, so a timeout or an internal
  // error is reported as not recoverable.
  const auto* model = error.as<wire::ServiceModelError>();
  out.is_recoverable = model != nullptr && model->is_recoverable;
  return out;
}

// An empty env id counts as none. Passed on as an empty string, it would become a key of the order
// table, and unrelated requests without an id would wait for one another.
std::optional<std::string> context_env_id(const wire::model_pb::AdapterContext& context) {
  if (context.env_id.empty()) return std::nullopt;
  return context.env_id;
}

std::expected<void, std::string> check_route_edition(std::string_view edition) {
  if (wire::is_supported_edition(edition)) return {};
  const auto supported = wire::supported_editions();
  // Quoting escapes line breaks and quotes in the received edition, so the message stays on one
  // line and shows exactly where the text begins and ends.
  return std::unexpected(fmt::format(
      "runtime pinned this route to workflow edition {}, which this model build does not implement (implements {})",
      base::debug_quote(edition), base::debug_quote_list(supported)));
}

}  // namespace tavrel::model
