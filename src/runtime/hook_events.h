// The records the runtime hands to its hooks: the HookContext that leads
// each of them, and one record per kind of hook call.
//
// Records are plain values handed over by value; the hook owns them from
// then on. Optional fields may be absent. The lane fields of the step,
// observation and action records are those of the route snapshot taken for
// the record: "first lane" below is lane 0, with empty texts when it has no
// episode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/telemetry_snapshot.h"
#include "wire/spaces_pb.h"

namespace tavrel::runtime {

// Copied from the route state; leads every record.
struct HookContext {
  std::string session_id;
  std::string env_id;
  std::string env_component_id;
  std::string model_component_id;
  friend bool operator==(const HookContext&, const HookContext&) = default;
};

struct SessionStartedEvent {
  HookContext context;
  // The spec's env_id: the name under which the route's errors name it.
  std::string route_id;
};

struct SessionEndedEvent {
  HookContext context;
  std::string reason;                // "completed requested episodes"
  std::int64_t round_count = 0;      // environment steps taken
  std::int64_t completed_count = 0;  // episodes completed
};

struct SessionFailedEvent {
  HookContext context;
  std::string error;  // the display text of the RuntimeError that ended the run
};

struct TelemetryEvent {
  HookContext context;
  TelemetrySnapshot snapshot;
};

struct LogRecord {
  HookContext context;
  std::string message;
  std::optional<std::string> source;  // the driver sets "runtime"
  std::uint8_t level = 1;             // the driver's one message uses 1
};

struct EpisodeStartedEvent {
  // The seed the route state remembers for this episode id.
  std::optional<std::uint64_t> seed;
  HookContext context;
  std::string episode_id;
  std::string label;  // "ep-" and the ordinal in at least six digits
  std::int64_t ordinal = 0;
  std::uint32_t lane = 0;
  // False for episodes opened by the session's first reset.
  bool follow_up = false;
};

// Counts, reward, times, flags and final info come from the environment's
// record of the episode.
struct EpisodeCompletedEvent {
  std::optional<std::uint64_t> seed;
  HookContext context;
  std::string episode_id;
  std::string label;         // empty when the route state holds no record
  std::int64_t ordinal = 0;  // 0 when the route state holds no record
  std::uint64_t steps = 0;
  double cumulative_reward = 0.0;
  // (end - start) in ns, a negative difference counted as 0, / 1'000'000.
  std::uint64_t duration_ms = 0;
  std::optional<wire::spaces_pb::MetaMap> final_info;
  // The environment's lane number, above 2'147'483'647 shown as that value.
  std::int32_t env_index = 0;
  bool terminated = false;
  bool truncated = false;
};

struct StepCompletedEvent {
  HookContext context;
  std::string episode_id;
  std::string label;
  std::vector<double> rewards;  // one per lane, as the step reply gave them
  std::uint64_t steps = 0;      // the first lane's step count after this step
  // The step reply's infos; absent when empty or when a lane starts a new
  // episode at this step.
  std::optional<wire::spaces_pb::MetaMap> infos;
  std::uint32_t lane_index = 0;
};

// For transform_observation and observation_emitted.
struct ObservationEvent {
  HookContext context;
  std::string episode_id;
  std::string label;
  std::vector<std::string> episode_ids;  // one per lane, empty for a lane without episode
  std::vector<std::string> labels;
  // As it will be sent to the model (a transform may replace it).
  std::optional<wire::spaces_pb::SpaceValue> observation;
  // As the environment produced it; never replaced.
  std::optional<wire::spaces_pb::SpaceValue> raw_observation;
  std::shared_ptr<const wire::spaces_pb::SpaceSpec> observation_space;
  std::uint64_t steps = 0;
  std::optional<wire::spaces_pb::MetaMap> infos;
  std::uint32_t lane_index = 0;
  std::uint32_t num_envs = 0;
  // True after a reset, false after a step.
  bool from_reset = false;
};

// For transform_action and action_received.
struct ActionEvent {
  HookContext context;
  std::string episode_id;
  std::string label;
  std::vector<std::string> episode_ids;
  std::vector<std::string> labels;
  // As it will be sent to the environment (a transform may replace it).
  std::optional<wire::spaces_pb::SpaceValue> action;
  // As the model produced it; never replaced.
  std::optional<wire::spaces_pb::SpaceValue> raw_action;
  std::shared_ptr<const wire::spaces_pb::SpaceSpec> action_space;
  std::uint64_t runtime_step = 0;
  std::uint32_t lane_index = 0;
};

}  // namespace tavrel::runtime
