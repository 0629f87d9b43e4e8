/*
 * Builds one lane's model input and keeps the recent frames that stacked inputs need between
 * calls. `assemble_stacked_input` runs the observation plans and the hook, then passes each
 * stacked input's newest frame through `push_frame` and puts the stacked window in its place.
 * `push_frame`, `evict` and `clear` each adjust `held_bytes_` together with the frames, so any new
 * way to change a window must do the same.
 */
#include "adapters/episode_state.h"

#include <vector>

#include "adapters/observation_apply.h"
#include "adapters/payload_tree.h"
#include "spaces/tensor_ops.h"

namespace tavrel::adapters {

// The lookup works on the view, and a string is built only for a new episode. The reference
// survives later insertions, as `unordered_map` never moves its elements, but not the eviction of
// this episode.
EpisodeWindows& EpisodeStateMap::windows_of(std::string_view episode_id) {
  auto it = episodes_.find(episode_id);
  if (it == episodes_.end()) it = episodes_.emplace(std::string(episode_id), EpisodeWindows{}).first;
  return it->second;
}

const EpisodeWindows* EpisodeStateMap::find(std::string_view episode_id) const {
  auto it = episodes_.find(episode_id);
  return it == episodes_.end() ? nullptr : &it->second;
}

void EpisodeStateMap::add_episode(std::string_view episode_id) { windows_of(episode_id); }

const FrameWindow& EpisodeStateMap::push_frame(std::string_view episode_id, std::string_view input_name,
                                               std::uint32_t stack, spaces::Tensor frame) {
  EpisodeWindows& windows = windows_of(episode_id);
  auto it = windows.find(input_name);
  if (it == windows.end()) it = windows.emplace(std::string(input_name), FrameWindow{}).first;
  FrameWindow& window = it->second;
  // Measured before `frame` is moved into the window below.
  const std::uint64_t bytes = spaces::tensor_nbytes(frame);
  if (window.empty()) {
    // Starts at 1 because the push after the branches adds the last handle. With a stack of 3,
    // frame A gives A A A, then B gives A A B and C gives A B C.
    for (std::uint32_t i = 1; i < stack; ++i) {
      window.push_back(frame);
      held_bytes_ += bytes;
    }
  } else if (window.size() == stack) {
    // The outgoing frame is measured by itself, since its size may differ from the new one's.
    held_bytes_ -= spaces::tensor_nbytes(window.front());
    window.pop_front();
  }
  window.push_back(std::move(frame));
  held_bytes_ += bytes;
  return window;
}

void EpisodeStateMap::evict(std::string_view episode_id) {
  auto it = episodes_.find(episode_id);
  if (it == episodes_.end()) return;
  // The sizes must be subtracted before the erase, while the frames can still be measured.
  for (const auto& [name, window] : it->second) {
    for (const spaces::Tensor& frame : window) held_bytes_ -= spaces::tensor_nbytes(frame);
  }
  episodes_.erase(it);
}

void EpisodeStateMap::clear() {
  episodes_.clear();
  held_bytes_ = 0;
}

EpisodeStateMap new_episode_state_map() { return EpisodeStateMap{}; }

std::uint64_t held_state_bytes(const EpisodeStateMap& map) { return map.held_bytes(); }

void drop_episode_state_map(EpisodeStateMap& map) { map.clear(); }

void evict_episode_state(EpisodeStateMap& map, std::string_view episode_id) { map.evict(episode_id); }

std::expected<Value, std::string> assemble_stacked_input(const AdapterPlan& plan, const ObservationMap& observation,
                                                         std::string_view episode_id, EpisodeStateMap& map,
                                                         const CustomInputProvider& provider,
                                                         const EncodingHooks& hooks) {
  auto model_input = apply_obs_plans(plan.observations, observation, provider);
  if (!model_input) return model_input;
  if (auto hooked = hooks.apply_obs_encodings(*model_input); !hooked) {
    return std::unexpected(std::move(hooked.error()));
  }
  // Placed after the hook, so the hook also runs for plans that stack nothing.
  if (plan.stacked_inputs.empty()) return model_input;

  map.add_episode(episode_id);
  std::vector<spaces::Tensor> frames;
  for (const StackedInput& input : plan.stacked_inputs) {
    auto node = payload_node_at(*model_input, input);
    if (!node) return std::unexpected(std::move(node.error()));
    spaces::Tensor* frame = (*node)->as_tensor();
    if (!frame) return std::unexpected("frame-stacked input '" + input.input_name + "' must be a tensor");
    // The tensor is moved out of the model input, leaving its node hollow until the stacked result
    // is assigned below; a failure in between discards the whole input.
    const FrameWindow& window = map.push_frame(episode_id, input.input_name, input.stack, std::move(*frame));

    // `stack` is given a vector, so the window's handles are copied into one that is reused for
    // the next input.
    frames.assign(window.begin(), window.end());
    auto stacked = spaces::stack(frames);
    frames.clear();
    if (!stacked) return std::unexpected("frame-stack failed: " + stacked.error().message());
    **node = Value::tensor(std::move(*stacked));
  }
  return model_input;
}

}  // namespace tavrel::adapters
