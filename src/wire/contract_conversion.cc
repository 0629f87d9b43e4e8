// Environment contract conversion.
#include "wire/contract_conversion.h"

#include <utility>

#include "spaces/space_display.h"
#include "wire/spec_conversion.h"

namespace tavrel::wire {

// The returned number is one of 1, 2 and 3, so code that holds a converted contract need not
// handle 0.
std::expected<std::int32_t, ProtocolError> autoreset_mode_from_wire(std::int32_t number) {
  switch (number) {
    case static_cast<std::int32_t>(core_pb::WireAutoresetMode::UNSPECIFIED):
      return kAutoresetDisabled;
    case kAutoresetNextStep:
    case kAutoresetSameStep:
    case kAutoresetDisabled:
      return number;
    default:
      return std::unexpected(ProtocolError::decode(spaces::fmt_unknown_autoreset_mode(number)));
  }
}

// The spaces and metadata are set only when the record has them, which keeps "absent" distinct
// from "present but empty" for the receiver.
core_pb::EnvSpec env_spec_to_wire(const EnvContract& contract) {
  core_pb::EnvSpec wire;
  wire.id = contract.id;
  if (contract.action_space) wire.action_space = space_spec_to_wire(*contract.action_space);
  if (contract.observation_space) wire.observation_space = space_spec_to_wire(*contract.observation_space);
  if (contract.metadata) wire.metadata = spaces_pb::MetaMap{infos_to_wire(*contract.metadata)};
  return wire;
}

// Takes the message by value so that the id can be moved out of it. A failed space returns at
// once, dropping the half-filled record, so a caller sees either a whole contract or an error.
std::expected<EnvContract, ProtocolError> env_spec_from_wire(core_pb::EnvSpec wire) {
  EnvContract contract;
  if (wire.action_space) {
    auto action = space_spec_from_wire(*wire.action_space);
    if (!action) return std::unexpected(std::move(action.error()));
    contract.action_space = std::move(*action);
  }
  if (wire.observation_space) {
    auto observation = space_spec_from_wire(*wire.observation_space);
    if (!observation) return std::unexpected(std::move(observation.error()));
    contract.observation_space = std::move(*observation);
  }
  // Metadata has no failure path here: unlike the spaces, its conversion yields a plain value.
  if (wire.metadata) contract.metadata = infos_from_wire(wire.metadata->entries);
  contract.id = std::move(wire.id);
  return contract;
}

// render_mode and autoreset_mode go out as they stand, so a record holding mode 0 is sent as 0 and
// reads back as 3.
core_pb::EnvContract contract_to_wire(const EnvContract& contract) {
  core_pb::EnvContract wire;
  wire.spec = env_spec_to_wire(contract);
  wire.num_envs = contract.num_envs;
  wire.render_mode = contract.render_mode;
  wire.autoreset_mode = contract.autoreset_mode;
  return wire;
}

std::expected<EnvContract, ProtocolError> contract_from_wire(core_pb::EnvContract wire) {
  auto autoreset = autoreset_mode_from_wire(wire.autoreset_mode);
  if (!autoreset) return std::unexpected(std::move(autoreset.error()));

  // An absent spec is replaced by an empty one, so both cases take the same path and the fields
  // below are filled either way.
  auto contract = env_spec_from_wire(wire.spec ? std::move(*wire.spec) : core_pb::EnvSpec{});
  if (!contract) return contract;
  // These three overwrite the defaults that env_spec_from_wire left, so they must come after it.
  contract->render_mode = std::move(wire.render_mode);
  contract->autoreset_mode = *autoreset;
  contract->num_envs = wire.num_envs;
  return contract;
}

}  // namespace tavrel::wire
