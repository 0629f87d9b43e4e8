// Per-episode adapter state: the frame windows of frame-stacked inputs, kept
// per episode id, and the assembly of one lane's model input over them.
//
// Ownership and threads: an EpisodeStateMap belongs to one route of the
// model engine, beside the route's plan. It has no lock of its own: the
// engine touches it only while it holds that route entry's lock, on a
// blocking worker thread, so at most one assembly, eviction or drop runs on
// a map at a time. Frames are tensors whose storage is immutable and shared;
// a window holds handles, never copies of the bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "adapters/adapter_plan.h"
#include "adapters/adapter_value.h"
#include "adapters/custom_input_provider.h"
#include "adapters/encoding_hooks.h"
#include "spaces/tensor.h"

namespace tavrel::adapters {

// Oldest frame at the front. Once its input has been assembled in an
// episode a window holds exactly `stack` frames.
using FrameWindow = std::deque<spaces::Tensor>;
// input_name to window, in byte order of the names.
using EpisodeWindows = std::map<std::string, FrameWindow, std::less<>>;

// Episode id to its windows. Windows change only through push_frame, so the
// held bytes are kept as a running total instead of walking every frame
// after every predict.
class EpisodeStateMap {
 public:
  // Episodes that have an entry.
  std::size_t episode_count() const { return episodes_.size(); }

  // Every frame's byte size, counted in full even where frames share
  // storage (a start-of-episode fill holds one frame `stack` times).
  std::uint64_t held_bytes() const { return held_bytes_; }

  // The windows of `episode_id`, or nullptr.
  const EpisodeWindows* find(std::string_view episode_id) const;

  // Makes sure `episode_id` has an entry, empty when new.
  void add_episode(std::string_view episode_id);

  // Slides the window of `input_name` in `episode_id` (both created when
  // absent) by `frame`, for an input stacked `stack` deep: an empty window
  // is filled with `stack` handles of the frame (the episode's first frame
  // stands in for the frames before it); a full one drops its oldest frame;
  // a window of any other length (stack changed under it, which a resolved
  // plan never does) only grows. Returns the window, oldest frame first.
  const FrameWindow& push_frame(std::string_view episode_id, std::string_view input_name, std::uint32_t stack,
                                spaces::Tensor frame);

  // Forgets one episode; an unknown id changes nothing.
  void evict(std::string_view episode_id);
  // Forgets every episode.
  void clear();

 private:
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  EpisodeWindows& windows_of(std::string_view episode_id);

  std::unordered_map<std::string, EpisodeWindows, IdHash, std::equal_to<>> episodes_;
  std::uint64_t held_bytes_ = 0;
};

// An empty map, as a freshly resolved route has.
EpisodeStateMap new_episode_state_map();
// Bytes held by all frames of all windows of all episodes.
std::uint64_t held_state_bytes(const EpisodeStateMap& map);
// Forgets every episode; the map stays usable.
void drop_episode_state_map(EpisodeStateMap& map);
// Forgets one episode's windows; an unknown id changes nothing.
void evict_episode_state(EpisodeStateMap& map, std::string_view episode_id);

// One lane's model input: the observation plans over `observation` (with
// `provider` for custom inputs), then the observation hook, then, for each
// stacked input of the plan in order, its frame replaced by the frames of
// its window in `episode_id`'s windows, oldest first, stacked along a new
// leading axis. A plan without stacked inputs never creates an episode
// entry. Fails with the texts of the observation plans, the hook and
// payload_node_at unchanged, "frame-stacked input '{input_name}' must be a
// tensor", or "frame-stack failed: {tensor error}". What a failure leaves:
// the episode entry once created; the new frames of inputs before the
// failing one; and the new frame of an input whose stacking failed (after
// `stack` frames of the new shape its window stacks again, which refusing
// the frame would never allow).
std::expected<Value, std::string> assemble_stacked_input(const AdapterPlan& plan, const ObservationMap& observation,
                                                         std::string_view episode_id, EpisodeStateMap& map,
                                                         const CustomInputProvider& provider,
                                                         const EncodingHooks& hooks);

}  // namespace tavrel::adapters
