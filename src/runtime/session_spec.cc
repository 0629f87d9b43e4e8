// The session spec check and the contract's spaces with their default.
#include "runtime/session_spec.h"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "base/debug_quote.h"
#include "base/unicode_trim.h"
#include "wire/handshake.h"

namespace tavrel::runtime {

namespace {

using wire::core_pb::WireAutoresetMode;

// Decides whether a route's spec can be run, and hands out the contract's spaces.
// validate_session_spec runs four checks in turn, each giving success or the text of its own first
// failure, and returns at the first failure. Their order matters: the seed check divides by
// num_envs, which check_identity has by then refused when zero. The two space getters also work on
// a spec that was not validated, falling back to one shared empty space.
constexpr std::int32_t mode_number(WireAutoresetMode mode) { return static_cast<std::int32_t>(mode); }

bool blank_spec_text(std::string_view text) { return base::trim_unicode_whitespace(text).empty(); }

// UNSPECIFIED and DISABLED ("autoreset disabled"): the driver, not the
// environment, resets lanes.
bool driver_owns_resets(std::int32_t mode) {
  // Compares raw wire numbers, so a number this build does not know gives false and counts as a
  // mode in which the environment resets its lanes, until check_edition_and_mode refuses it.
  return mode == mode_number(WireAutoresetMode::UNSPECIFIED) || mode == mode_number(WireAutoresetMode::DISABLED);
}


std::expected<void, std::string> check_identity(const RuntimeSessionSpec& spec) {
  if (blank_spec_text(spec.session_id)) return std::unexpected("runtime session_id must not be empty");
  if (blank_spec_text(spec.env_id)) return std::unexpected("runtime env_id must not be empty");
  if (blank_spec_text(spec.env_component_id)) return std::unexpected("runtime env_component_id must not be empty");
  if (blank_spec_text(spec.model_component_id)) return std::unexpected("runtime model_component_id must not be empty");
  if (spec.num_envs == 0) return std::unexpected("runtime num_envs must be greater than zero");
  const auto& env_spec = spec.env_contract.spec;
  // A contract with no EnvSpec at all is reported as a missing observation_space. Past this test
  // env_spec is known to be present, which the action_space line relies on.
  if (!env_spec || !env_spec->observation_space) {
    return std::unexpected("runtime env_contract is missing observation_space");
  }
  if (!env_spec->action_space) return std::unexpected("runtime env_contract is missing action_space");
  return {};
}

std::expected<void, std::string> check_limits(const RuntimeSessionSpec& spec) {
  if (spec.max_episodes && *spec.max_episodes == 0) {
    return std::unexpected("runtime max_episodes must be greater than zero when set");
  }
  // The limit is signed, so negative values are refused along with zero; an unset limit passes.
  if (spec.max_episode_steps && *spec.max_episode_steps <= 0) {
    return std::unexpected("runtime max_episode_steps must be greater than zero when set");
  }
  // Written as "not greater" so that NaN fails too.
  if (spec.max_episode_seconds && !(*spec.max_episode_seconds > 0.0)) {
    return std::unexpected("runtime max_episode_seconds must be greater than zero when set");
  }
  return {};
}

std::expected<void, std::string> check_seeds_and_limits(const RuntimeSessionSpec& spec) {
  const bool disabled = driver_owns_resets(spec.env_contract.autoreset_mode);
  if (!spec.episode_seeds.empty()) {
    const std::uint64_t count = spec.episode_seeds.size();
    // Six seeds for two lanes make three full batches and pass; five leave a remainder of 1 and
    // are refused. A single lane takes any count.
    if (spec.num_envs != 1 && count % spec.num_envs != 0) {
      return std::unexpected(fmt::format(
          "episode_seeds ({} seeds) must be a multiple of num_envs ({}) for a vectorized env: driver-owned "
          "vector resets claim one seed per lane per batch, so a partial batch would silently drop the tail seeds",
          count, spec.num_envs));
    }
    if (!disabled) {
      return std::unexpected(
          "episode_seeds requires an env with autoreset disabled: under NEXT_STEP autoreset the env seeds its "
          "own episode rolls, so explicit per-episode seeds cannot apply");
    }
    // Episode limits need no look here: the mode they require was just established for the seeds.
    return {};
  }
  // Only the presence of a limit counts; its value has already passed check_limits.
  if ((spec.max_episode_steps || spec.max_episode_seconds) && !disabled) {
    return std::unexpected(
        "max_episode_steps / max_episode_seconds require an env with autoreset disabled: under NEXT_STEP "
        "autoreset the env owns lane resets, so the runtime cannot truncate an episode");
  }
  return {};
}

std::expected<void, std::string> check_edition_and_mode(const RuntimeSessionSpec& spec) {
  if (!wire::is_supported_edition(spec.workflow_edition)) {
    return std::unexpected(fmt::format("runtime cannot drive workflow edition {}; this build implements {}",
                                       base::debug_quote(spec.workflow_edition), base::debug_quote_list(wire::supported_editions())));
  }
  const std::int32_t mode = spec.env_contract.autoreset_mode;
  if (driver_owns_resets(mode)) {
    // Seeds that fill whole batches for several lanes pass the check before this one and are still
    // refused here, since driver-owned resets run with one lane only.
    if (spec.num_envs != 1) {
      return std::unexpected(
          "vectorized runtime sessions (num_envs > 1) require NEXT_STEP autoreset; DISABLED autoreset needs "
          "per-lane reset, which is unavailable for stock gymnasium vector envs. Use NEXT_STEP autoreset, or "
          "run with num_envs == 1.");
    }
    return {};
  }
  // No lane count is tested for NEXT_STEP; any number above zero is accepted.
  if (mode == mode_number(WireAutoresetMode::NEXT_STEP)) return {};
  if (mode == mode_number(WireAutoresetMode::SAME_STEP)) {
    return std::unexpected(
        "SAME_STEP autoreset is reserved but not yet supported by the runtime; construct the env with "
        "NEXT_STEP or DISABLED autoreset");
  }
  // The number is printed raw, because a value outside the known modes has no name to show.
  return std::unexpected(fmt::format(
      "unknown autoreset mode {} on the wire; this build supports UNSPECIFIED, NEXT_STEP, SAME_STEP, DISABLED only",
      mode));
}

}  // namespace

std::expected<void, std::string> validate_session_spec(const RuntimeSessionSpec& spec) {
  // The groups run in the order of the checks they hold; the first failure wins.
  for (auto* check : {&check_identity, &check_limits, &check_seeds_and_limits, &check_edition_and_mode}) {
    // The four checks share one signature, which the list of pointers needs to deduce its type; a
    // new check must match it and stand after those it depends on.
    auto checked = check(spec);
    if (!checked) return checked;
  }
  return {};
}

// The reference stays valid for the rest of the process, so callers may keep it.
const wire::spaces_pb::SpaceSpec& empty_space_spec() {
  // A function-local static: initialised exactly once, concurrent first
  // callers wait for it, and it is never written afterwards.
  static const wire::spaces_pb::SpaceSpec empty;
  return empty;
}

// With an action space present, the result refers into `spec` and not to a copy, so it must not
// outlive the spec; passing a temporary would leave it dangling.
const wire::spaces_pb::SpaceSpec& action_space_or_default(const RuntimeSessionSpec& spec) {
  const auto& env_spec = spec.env_contract.spec;
  return env_spec && env_spec->action_space ? *env_spec->action_space : empty_space_spec();
}

const wire::spaces_pb::SpaceSpec& observation_space_or_default(const RuntimeSessionSpec& spec) {
  const auto& env_spec = spec.env_contract.spec;
  // The presence of the EnvSpec is tested first, since the space is reached through it; either one
  // missing leads to the shared empty spec.
  return env_spec && env_spec->observation_space ? *env_spec->observation_space : empty_space_spec();
}

}  // namespace tavrel::runtime
