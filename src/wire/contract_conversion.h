// The environment contract: the flat EnvContract record and its conversion to
// and from the wire EnvSpec and EnvContract messages.
//
// The wire splits a contract in two: EnvSpec (id, spaces, metadata) travels
// alone in a model's adapter request, and EnvContract wraps it with the lane
// count, render mode and autoreset mode in the environment's Handshake reply.
// The record holds all of it. Conversion towards the wire never fails;
// conversion from the wire checks everything a peer could get wrong and
// fails with DecodeError.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "spaces/space_spec.h"
#include "wire/core_pb.h"
#include "wire/info_map.h"
#include "wire/wire_error.h"

namespace tavrel::wire {

// Autoreset modes, numbered as on the wire (core_pb::WireAutoresetMode).
inline constexpr std::int32_t kAutoresetNextStep = 1;
inline constexpr std::int32_t kAutoresetSameStep = 2;
inline constexpr std::int32_t kAutoresetDisabled = 3;

struct EnvContract {
  std::string id;
  std::optional<spaces::SpaceSpec> action_space;
  std::optional<spaces::SpaceSpec> observation_space;
  std::optional<InfoMap> metadata;
  std::string render_mode;  // empty when none
  std::int32_t autoreset_mode = kAutoresetDisabled;
  std::uint32_t num_envs = 0;
  friend bool operator==(const EnvContract&, const EnvContract&) = default;
};

// The record's autoreset mode for a received number: UNSPECIFIED (0) becomes
// DISABLED (3); 1, 2 and 3 stay; any other number, negative ones included,
// fails with DecodeError "unknown autoreset mode {n}".
std::expected<std::int32_t, ProtocolError> autoreset_mode_from_wire(std::int32_t number);

// id, then action_space and observation_space through space_spec_to_wire,
// then metadata through infos_to_wire (absent stays absent, present but
// empty stays present). Never fails.
core_pb::EnvSpec env_spec_to_wire(const EnvContract& contract);

// The record of a received EnvSpec: action_space first, then
// observation_space, each through space_spec_from_wire when present (the
// first failure is returned); metadata through infos_from_wire with presence
// kept. render_mode is left empty, autoreset_mode DISABLED and num_envs 0.
std::expected<EnvContract, ProtocolError> env_spec_from_wire(core_pb::EnvSpec wire);

// spec from env_spec_to_wire; num_envs, render_mode and autoreset_mode copied
// unchanged (no mapping on the way out). Never fails.
core_pb::EnvContract contract_to_wire(const EnvContract& contract);

// The record of a received EnvContract. The autoreset number is checked and
// mapped before any space is converted; a missing spec reads as an EnvSpec
// with an empty id and nothing else (whether the spaces are required is the
// caller's decision); render_mode and num_envs are taken over unchanged, 0
// lanes included.
std::expected<EnvContract, ProtocolError> contract_from_wire(core_pb::EnvContract wire);

}  // namespace tavrel::wire
