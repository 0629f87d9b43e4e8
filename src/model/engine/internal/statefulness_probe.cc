/*
 * Decides whether a model's answer to one input changes after it has seen another. Two inputs are
 * sampled from fixed seeds over the same observation keys, each built with fresh adapter state,
 * and then fed to the worker in a fixed order. Repeating the first input measures noise, which
 * sets the threshold for the later comparison around the second input. An error at any step ends
 * the probe at once and is returned in place of a verdict.
 */
#include "model/engine/internal/statefulness_probe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "adapters/episode_state.h"
#include "adapters/observation_map.h"
#include "adapters/value_distance.h"
#include "spaces/sample_spec.h"
#include "spaces/validation_error.h"

namespace tavrel::model::internal {
namespace {

constexpr std::string_view kStatefulModel =
    "this model carries internal state across predict() calls, so it cannot be served against a vectorized "
    "route (num_envs>1): one shared model instance across lanes would interleave their state. Serve it against "
    "num_envs=1, or make predict() pure (move per-step state into the adapter).";

wire::ServiceError model_error(std::string text) {
  return wire::ServiceError::model(wire::ServiceModelError{std::move(text), false});
}

// A listed chunk compares as the list of its steps.
adapters::Value as_value(LaneOutput output) {
  // Wrapping the steps gives both answer forms one type, so that a single distance function can
  // compare them.
  if (auto* steps = std::get_if<std::vector<adapters::Value>>(&output)) return adapters::Value::list(std::move(*steps));
  return std::move(std::get<adapters::Value>(output));
}

// The largest difference answers 3 and 5 may show: the model's own noise on
// a repeated input (answers 1 and 2) times the noise factor, at least the
// floor. Answers that do not compare leave no bound; a noise that is not a
// number counts as none.
double probe_threshold(const std::optional<double>& noise) {
  // No drift exceeds infinity, so the check at the end of the probe passes.
  if (!noise) return std::numeric_limits<double>::infinity();
  // Needed before the maximum: std::max returns its first argument when the comparison is false,
  // so a NaN noise would become the threshold and every drift would then pass.
  if (std::isnan(*noise)) return kProbeDistanceFloor;
  // A noise of 0.001 allows a drift of 0.008. A noise of 1e-8 gives only 8e-8, so the floor of
  // 1e-6 applies.
  return std::max(kProbeNoiseFactor * *noise, kProbeDistanceFloor);
}

}  // namespace

std::expected<void, wire::ServiceError> probe_statefulness(ModelWorker& worker, const ServedRoute& route) {
  // One key set serves both samples, so the two inputs differ by seed and episode id and not by
  // which observations they cover.
  const std::set<std::string> keys = probe_observation_keys(route);
  auto a = probe_sample(route, keys, kProbeSeedA, kProbeEpisodeA);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = probe_sample(route, keys, kProbeSeedB, kProbeEpisodeB);
  if (!b) return std::unexpected(std::move(b.error()));
  const wire::model_pb::EpisodeInfo episode_a{std::string(kProbeEpisodeA), std::nullopt};
  const wire::model_pb::EpisodeInfo episode_b{std::string(kProbeEpisodeB), std::nullopt};

  // The input is passed without a move here and in the next two predicts of it, since it must stay
  // intact until the fifth call.
  auto first = worker.predict(*a, &episode_a);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = worker.predict(*a, &episode_a);
  if (!second) return std::unexpected(std::move(second.error()));
  const double threshold =
      probe_threshold(adapters::value_max_abs_diff(as_value(std::move(*first)), as_value(std::move(*second))));

  // Taken directly before the other input, so that exactly one foreign predict lies between this
  // answer and the one it is compared with.
  auto third = worker.predict(*a, &episode_a);
  if (!third) return std::unexpected(std::move(third.error()));
  // This answer is dropped. The call matters for the effect it may have on the model, and a
  // failure still ends the probe.
  if (auto other = worker.predict(std::move(*b), &episode_b); !other) return std::unexpected(std::move(other.error()));
  auto fifth = worker.predict(std::move(*a), &episode_a);
  if (!fifth) return std::unexpected(std::move(fifth.error()));

  // Answers that cannot be compared count as zero drift and therefore pass. With a noise of 0.01
  // the threshold is 0.08: a drift of 0.05 passes and one of 0.1 fails.
  const double drift =
      adapters::value_max_abs_diff(as_value(std::move(*third)), as_value(std::move(*fifth))).value_or(0.0);
  // A drift that is not a number compares false: it never fails the model.
  if (drift > threshold) return std::unexpected(model_error(std::string(kStatefulModel)));
  return {};
}

std::expected<adapters::Value, wire::ServiceError> probe_sample(const ServedRoute& route,
                                                                const std::set<std::string>& keys,
                                                                std::uint64_t seed, std::string_view episode_id) {
  auto value = spaces::sample_spec_seeded(route.observation_space, seed);
  if (!value) {
    return std::unexpected(
        wire::ServiceError::internal(fmt::format("probe sample failed: {}", spaces::fmt_validation_error(value.error()))));
  }
  // The sample's own state, so that the probe touches no stored route.
  adapters::EpisodeStateMap states = adapters::new_episode_state_map();
  auto map = adapters::observation_map_from_value(*value, route.observation_space, keys);
  if (!map) return std::unexpected(model_error(std::move(map.error())));
  // Both hooks are dereferenced unconditionally, so the route must have them set before it is
  // probed.
  auto input = adapters::assemble_stacked_input(route.plan, *map, episode_id, states, *route.input_hook,
                                                *route.action_hook);
  if (!input) return std::unexpected(model_error(std::move(input.error())));
  return std::move(*input);
}

std::set<std::string> probe_observation_keys(const ServedRoute& route) {
  const bool has_custom_input = std::any_of(route.plan.observations.begin(), route.plan.observations.end(),
                                            [](const adapters::ObservationPlan& plan) {
                                              return std::holds_alternative<adapters::CustomPlan>(plan);
                                            });
  if (!has_custom_input) return adapters::collect_referenced_obs_keys(route.plan);
  // A custom transform may read any part of the observation.
  if (const auto* dict = std::get_if<spaces::DictKind>(&route.observation_space.kind)) {
    // With keys "image" and "state" both are returned, even if the plan's other observations name
    // only "state".
    return std::set<std::string>(dict->keys.begin(), dict->keys.end());
  }
  return {"."};
}

}  // namespace tavrel::model::internal
