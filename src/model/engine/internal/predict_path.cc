/*
 * Carries predict requests from raw observations to encoded actions in three stages: assemble one
 * model input per lane, call the model, encode its answers. Assembly uses the route entry's
 * episode states and runs under the entry's lock; the model call and the encoding run after the
 * lock is released. predict_blocking takes one request through the stages, while
 * predict_grouped_blocking assembles several, groups them by horizon and shares a model call where
 * the worker can batch. Both pass lanes along by position, so the order of inputs, chunks and
 * actions must stay the same throughout.
 */
#include "model/engine/internal/predict_path.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "adapters/action_chunk.h"
#include "adapters/action_encoding.h"
#include "adapters/observation_map.h"
#include "model/engine/internal/model_input_description.h"
#include "model/engine/internal/statefulness_probe.h"
#include "wire/join_timing.h"

namespace tavrel::model::internal {
namespace {

wire::ServiceError predict_model_error(std::string text) {
  return wire::ServiceError::model(wire::ServiceModelError{std::move(text), false});
}

// Adds the time since construction to the adapter clock when it goes out
// of scope, so that every way out of an adapter step is counted once.
class AdapterTimer {
 public:
  explicit AdapterTimer(AdapterClock& clock) : clock_(clock), start_(std::chrono::steady_clock::now()) {}
  AdapterTimer(const AdapterTimer&) = delete;
  AdapterTimer& operator=(const AdapterTimer&) = delete;
  // Relaxed order is enough: the clock is only a sum, and no other data is published through it.
  ~AdapterTimer() { clock_.fetch_add(wire::elapsed_ns(start_), std::memory_order_relaxed); }

 private:
  AdapterClock& clock_;
  const std::chrono::steady_clock::time_point start_;
};

// Null stands for a lane without episode info. The pointer refers to the span's storage and is
// valid only as long as that is.
const wire::model_pb::EpisodeInfo* episode_at(std::span<const wire::model_pb::EpisodeInfo> episodes, std::size_t i) {
  return i < episodes.size() ? &episodes[i] : nullptr;
}

// A chunk value split into its steps, at most `horizon` of them.
std::expected<LaneChunk, wire::ServiceError> split_and_cut(adapters::Value chunk, std::uint32_t horizon) {
  auto steps = adapters::split_action_chunk(std::move(chunk));
  if (!steps) return std::unexpected(predict_model_error(std::move(steps.error())));
  // With horizon 4, a chunk of 6 steps keeps its first 4 and a chunk of 3 stays at 3; short chunks
  // are not padded.
  if (steps->size() > horizon) steps->erase(steps->begin() + horizon, steps->end());
  return std::move(*steps);
}

// A listed answer is the lane's chunk as it comes; a single value is one
// step.
LaneChunk chunk_of_output(LaneOutput output) {
  // The list is not cut to a horizon and may be empty; actions_from_outputs refuses an empty one.
  if (auto* steps = std::get_if<std::vector<adapters::Value>>(&output)) return std::move(*steps);
  LaneChunk chunk;
  chunk.push_back(std::move(std::get<adapters::Value>(output)));
  return chunk;
}

// A routed request's lane inputs, ready for its model call.
struct WorkItem {
  std::vector<adapters::Value> inputs;
  std::vector<wire::model_pb::EpisodeInfo> episodes;
  // Shared ownership keeps the route alive until the encoding, even if its entry is removed from
  // the table in the meantime.
  std::shared_ptr<const ServedRoute> route;
  // The request's place in the grouped call, where its result must go once grouping by horizon has
  // changed the order.
  std::size_t index = 0;
  std::uint64_t lanes = 0;
};

using PredictResult = std::expected<PredictOutput, wire::ServiceError>;

}  // namespace

// The caller holds the lock of the entry that owns `states`, since assembly works on them in
// place. The first lane that fails ends the whole request, and no partial inputs are returned.
// Both hooks of the route must be set, as they are dereferenced without a check.
std::expected<std::vector<adapters::Value>, wire::ServiceError> assemble_lane_inputs(
    const ServedRoute& route, adapters::EpisodeStateMap& states, const ValidatedPredictRequest& request,
    AdapterClock& adapter_ns) {
  const AdapterTimer timer(adapter_ns);
  if (auto checked = check_lane_observation(request); !checked) return std::unexpected(std::move(checked.error()));
  const std::set<std::string> keys = probe_observation_keys(route);
  auto lanes = decode_lane_observation(request);
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  std::vector<adapters::Value> inputs;
  inputs.reserve(lanes->size());
  for (std::size_t i = 0; i < lanes->size(); ++i) {
    // The id is what ties a lane to its entry in the episode states. With 3 lanes and 2 episodes,
    // lanes 0 and 1 pass and lane 2 is refused here, before its missing episode could be read.
    if (i >= request.episodes.size() || request.episodes[i].episode_id.empty()) {
      return std::unexpected(predict_model_error(
          fmt::format("predict request lane {} has no episode_id (num_envs={}, episodes={}); every lane must carry "
                      "a non-empty episode_id",
                      i, request.lanes, request.episodes.size())));
    }
    auto map = adapters::observation_map_from_value((*lanes)[i], route.observation_space, keys);
    if (!map) return std::unexpected(predict_model_error(std::move(map.error())));
    auto input = adapters::assemble_stacked_input(route.plan, *map, request.episodes[i].episode_id, states,
                                                  *route.input_hook, *route.action_hook);
    if (!input) return std::unexpected(predict_model_error(std::move(input.error())));
    inputs.push_back(std::move(*input));
  }
  return inputs;
}

// Tries the worker's corners in a fixed order: above horizon 1 a batched chunk call, then a chunk
// call per lane; otherwise single predicts when there is no batch corner, else one batch. A
// horizon above 1 with no chunk corner thus falls through to the plain predicts. `lanes` serves
// only to check the size of a batched answer. predict_grouped_blocking repeats this order when it
// decides what to fuse, so the two must change together.
std::expected<std::vector<LaneChunk>, wire::ServiceError> call_model(ModelWorker& worker,
                                                                    std::vector<adapters::Value> inputs,
                                                                    std::span<const wire::model_pb::EpisodeInfo> episodes,
                                                                    std::uint32_t horizon, std::uint64_t lanes) {
  std::vector<LaneChunk> chunks;
  chunks.reserve(inputs.size());
  if (horizon > 1 && worker.has_chunk_batch()) {
    auto answered = worker.predict_chunk_batch(std::move(inputs), horizon);
    if (!answered) return std::unexpected(std::move(answered.error()));
    // Chunks belong to lanes by position alone, so 3 chunks for 4 lanes cannot be assigned and the
    // whole call fails.
    if (answered->size() != lanes) {
      return std::unexpected(predict_model_error(
          fmt::format("predict_chunk_batch returned {} chunks for {} lanes", answered->size(), lanes)));
    }
    for (adapters::Value& chunk : *answered) {
      auto steps = split_and_cut(std::move(chunk), horizon);
      if (!steps) return std::unexpected(std::move(steps.error()));
      chunks.push_back(std::move(*steps));
    }
    return chunks;
  }
  if (horizon > 1 && worker.has_chunk()) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto answered = worker.predict_chunk(std::move(inputs[i]), horizon, episode_at(episodes, i));
      if (!answered) return std::unexpected(std::move(answered.error()));
      // An error instead of a fall back to predict: the lane's input has already been moved into
      // this call.
      if (!*answered) {
        return std::unexpected(
            predict_model_error("model reports a chunk corner (has_chunk) but predict_chunk returned None"));
      }
      if (auto* chunk = std::get_if<adapters::Value>(&**answered)) {
        auto steps = split_and_cut(std::move(*chunk), horizon);
        if (!steps) return std::unexpected(std::move(steps.error()));
        chunks.push_back(std::move(*steps));
      } else {
        // An answer already listed as steps is kept at its full length; only a single chunk value
        // is split and cut to the horizon.
        chunks.push_back(std::move(std::get<std::vector<adapters::Value>>(**answered)));
      }
    }
    return chunks;
  }
  if (!worker.has_batch()) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto answered = worker.predict(std::move(inputs[i]), episode_at(episodes, i));
      if (!answered) return std::unexpected(std::move(answered.error()));
      // The answer may be a list even at horizon 1, and its steps after the first then become
      // replay frames.
      chunks.push_back(chunk_of_output(std::move(*answered)));
    }
    return chunks;
  }
  auto answered = worker.predict_batch(std::move(inputs));
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (answered->size() != lanes) {
    return std::unexpected(
        predict_model_error(fmt::format("predict_batch returned {} actions for {} lanes", answered->size(), lanes)));
  }
  for (adapters::Value& action : *answered) {
    // One step per lane, so a batched predict yields no replay frames.
    LaneChunk chunk;
    chunk.push_back(std::move(action));
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// The first step of each lane goes into `actions`, in lane order, and the later steps are
// collected per lane and then regrouped per time step into `replay_frames`. One step that cannot
// be encoded fails the whole request, even a step that the cut to the shortest tail would have
// dropped.
std::expected<PredictOutput, wire::ServiceError> actions_from_outputs(const ServedRoute& route,
                                                                     std::vector<LaneChunk> chunks,
                                                                     AdapterClock& adapter_ns) {
  const AdapterTimer timer(adapter_ns);
  PredictOutput output;
  output.actions.reserve(chunks.size());
  std::vector<std::vector<spaces::ValueTree>> tails;
  tails.reserve(chunks.size());
  for (LaneChunk& chunk : chunks) {
    // This check also protects the reserve below, where size() - 1 would wrap around for an empty
    // chunk.
    if (chunk.empty()) return std::unexpected(predict_model_error("a chunked model returned an empty action chunk"));
    std::vector<spaces::ValueTree> tail;
    tail.reserve(chunk.size() - 1);
    for (std::size_t step = 0; step < chunk.size(); ++step) {
      auto action = adapters::encode_env_action(route.plan, std::move(chunk[step]), route.action_space,
                                                *route.action_hook);
      if (!action) return std::unexpected(predict_model_error(std::move(action.error())));
      if (step == 0) {
        output.actions.push_back(std::move(*action));
      } else {
        tail.push_back(std::move(*action));
      }
    }
    tails.push_back(std::move(tail));
  }
  // The shortest tail decides: a frame must hold an action for every lane.
  std::size_t frames = 0;
  // Chunks of 4 and 3 steps leave tails of 3 and 2, which gives 2 frames, and the first lane's
  // last step is dropped. One lane with a single step means no frames at all. Without lanes there
  // is no minimum to dereference, hence the guard.
  if (!tails.empty()) {
    frames = std::min_element(tails.begin(), tails.end(), [](const auto& a, const auto& b) {
               return a.size() < b.size();
             })->size();
  }
  output.replay_frames.reserve(frames);
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<spaces::ValueTree> frame;
    frame.reserve(tails.size());
    // Turns the layout around: step t of each lane's tail moves into frame t, with the lanes in
    // their original order.
    for (auto& tail : tails) frame.push_back(std::move(tail[t]));
    output.replay_frames.push_back(std::move(frame));
  }
  return output;
}

std::expected<PredictOutput, wire::ServiceError> predict_blocking(RouteEntry& entry, ModelWorker& worker,
                                                                 ValidatedPredictRequest request,
                                                                 AdapterClock& adapter_ns) {
  std::vector<adapters::Value> inputs;
  {
    // The lock ends with this block, so another request on the same route can assemble its inputs
    // while this one waits for the model.
    auto locked = entry.lock();
    locked.begin_lane_episodes(request.episodes);
    auto assembled = assemble_lane_inputs(*entry.served_route(), locked.episode_states(), request, adapter_ns);
    if (!assembled) return std::unexpected(std::move(assembled.error()));
    inputs = std::move(*assembled);
  }
  // The served route never changes once stored: the model call and the
  // encoding read it without the entry lock.
  const std::shared_ptr<const ServedRoute> route = entry.served_route();
  // Taken before the call because call_model consumes the inputs, and a failure can only be
  // described afterwards.
  const std::string description = describe_model_input(inputs);
  auto chunks = call_model(worker, std::move(inputs), request.episodes, route->execution_horizon, request.lanes);
  if (!chunks) return std::unexpected(with_model_input(std::move(chunks.error()), description));
  return actions_from_outputs(*route, std::move(*chunks), adapter_ns);
}

// slots[g] belongs to requests[g], so there must be a slot for each request, and the result comes
// back at the same index. A request that fails in assembly or encoding does not stop the others.
std::vector<std::expected<PredictOutput, wire::ServiceError>> predict_grouped_blocking(
    std::vector<RouteSlot> slots, std::vector<ValidatedPredictRequest> requests, ModelWorker& worker,
    AdapterClock& adapter_ns) {
  std::vector<std::optional<PredictResult>> results(requests.size());
  // Keyed by horizon: the groups are served in ascending horizon, each
  // keeping request order.
  std::map<std::uint32_t, std::vector<WorkItem>> groups;
  for (std::size_t g = 0; g < requests.size(); ++g) {
    ValidatedPredictRequest& request = requests[g];
    const RouteSlot& slot = slots[g];
    // Without an entry there is no route to assemble with: the worker takes the request as it is,
    // at once, before the groups below are served.
    if (!slot.entry) {
      results[g] = worker.predict_spec_less_chunked(std::move(request), slot.spec_less_horizon);
      continue;
    }
    std::shared_ptr<const ServedRoute> route = slot.entry->served_route();
    // Held for this iteration only, so two requests on the same entry assemble one after the
    // other, in request order, instead of blocking each other.
    auto locked = slot.entry->lock();
    locked.begin_lane_episodes(request.episodes);
    auto assembled = assemble_lane_inputs(*route, locked.episode_states(), request, adapter_ns);
    if (!assembled) {
      results[g] = std::unexpected(std::move(assembled.error()));
      continue;
    }
    // Horizon 0 counts as 1, so such routes share a group with those of horizon 1.
    const std::uint32_t horizon = std::max<std::uint32_t>(route->execution_horizon, 1);
    groups[horizon].push_back(
        WorkItem{std::move(*assembled), std::move(request.episodes), std::move(route), g, request.lanes});
  }

  for (auto& [horizon, items] : groups) {
    const bool chunked = horizon >= 2;
    // True exactly when call_model would pick a batched corner. At horizon 4 a worker with
    // chunk_batch fuses, one with only batch fuses through predict_batch, and one with chunk and
    // batch does not, because call_model would go lane by lane through predict_chunk. At horizon 1
    // only has_batch matters.
    const bool fused = (chunked && worker.has_chunk_batch()) || (worker.has_batch() && !(chunked && worker.has_chunk()));
    if (!fused) {
      // Each request gets its own model call with its own episodes, so a failure stays with that
      // request.
      for (WorkItem& item : items) {
        const std::string description = describe_model_input(item.inputs);
        auto chunks = call_model(worker, std::move(item.inputs), item.episodes, horizon, item.lanes);
        if (!chunks) {
          results[item.index] = std::unexpected(with_model_input(std::move(chunks.error()), description));
        } else {
          results[item.index] = actions_from_outputs(*item.route, std::move(*chunks), adapter_ns);
        }
      }
      continue;
    }
    std::vector<std::string> descriptions;
    descriptions.reserve(items.size());
    std::size_t total = 0;
    for (const WorkItem& item : items) {
      // Each request is described by its own inputs, before they are moved into the shared list.
      descriptions.push_back(describe_model_input(item.inputs));
      total += item.inputs.size();
    }
    std::vector<std::size_t> counts;
    counts.reserve(items.size());
    std::vector<adapters::Value> all;
    all.reserve(total);
    for (WorkItem& item : items) {
      // The lane counts are the only record of where one request ends and the next begins in
      // `all`.
      counts.push_back(item.inputs.size());
      for (adapters::Value& input : item.inputs) all.push_back(std::move(input));
    }
    // The lanes of different routes share one call: no episodes go with it.
    auto chunks = call_model(worker, std::move(all), {}, horizon, total);
    if (!chunks) {
      for (std::size_t k = 0; k < items.size(); ++k) {
        // The shared failure reaches each request of the group, so the error is copied, not moved,
        // and paired with that request's description.
        results[items[k].index] = std::unexpected(with_model_input(chunks.error(), descriptions[k]));
      }
      continue;
    }
    std::size_t next = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
      // Counts of 2, 1 and 3 give the ranges [0, 2), [2, 3) and [3, 6). They stay within bounds
      // because both batched corners of call_model refuse an answer whose size is not `total`.
      std::vector<LaneChunk> own(std::make_move_iterator(chunks->begin() + next),
                                 std::make_move_iterator(chunks->begin() + next + counts[k]));
      next += counts[k];
      results[items[k].index] = actions_from_outputs(*items[k].route, std::move(own), adapter_ns);
    }
  }

  std::vector<PredictResult> out;
  out.reserve(results.size());
  // An empty slot becomes an Internal error instead of being skipped, which keeps the output as
  // long as the requests and each result at its index.
  for (auto& result : results) {
    if (result) {
      out.push_back(std::move(*result));
    } else {
      out.push_back(std::unexpected(wire::ServiceError::internal("grouped predict left a prepared group unserved")));
    }
  }
  return out;
}

}  // namespace tavrel::model::internal
