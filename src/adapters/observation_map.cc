/*
 * Converts an environment's observation, guided by its space, into the values that plans read. The
 * top level either stores a non-dict observation whole or filters a dict by the space and the
 * referenced keys. Conversion of one value switches on its kind, and the dict and tuple helpers
 * call back into it for their members, so value and space are descended together. The first error
 * at any depth is passed up as it is.
 */
#include "adapters/observation_map.h"

#include <fmt/format.h>

#include <algorithm>

#include "spaces/scalar_codec.h"

namespace tavrel::adapters {

namespace {

// Shared by the top-level and the nested dict checks, so both report the same text.
const char kDictWithoutDictSpace[] = "dict observation value without a dict space";

std::expected<Value, std::string> multi_binary_observation_value(const std::vector<std::uint8_t>& flags,
                                                                  const spaces::SpaceSpec& space) {
  std::vector<std::byte> bytes(flags.size());
  // Each flag becomes one byte. The tensor constructor then compares the byte count with the shape
  // and element type, so three flags for a four-byte tensor end in an error.
  for (std::size_t i = 0; i < flags.size(); ++i) bytes[i] = std::byte{flags[i]};
  auto tensor = spaces::tensor_from_vec(std::move(bytes), space.shape, space.dtype);
  if (!tensor) return std::unexpected("multibinary observation leaf: " + tensor.error().message());
  return Value::tensor(std::move(*tensor));
}

std::expected<Value, std::string> multi_discrete_observation_value(const std::vector<std::int64_t>& values,
                                                                    const spaces::SpaceSpec& space) {
  // The integers are first encoded in the space's element type, because the tensor is built from
  // raw bytes. Two Int64 values give 16 bytes, which a shape of three elements refuses since it
  // needs 24.
  auto bytes = spaces::ints_to_bytes(values, space.dtype);
  if (!bytes) return std::unexpected("multidiscrete observation leaf: " + bytes.error().message());
  auto tensor = spaces::tensor_from_vec(std::move(*bytes), space.shape, space.dtype);
  if (!tensor) return std::unexpected("multidiscrete observation leaf: " + tensor.error().message());
  return Value::tensor(std::move(*tensor));
}

std::expected<Value, std::string> dict_observation_value(const spaces::ValueDict& members,
                                                          const spaces::SpaceSpec& space) {
  const auto* dict = spaces::spec_kind<spaces::DictKind>(space);
  if (!dict) return std::unexpected(std::string(kDictWithoutDictSpace));
  ValueMap out;
  // The loop runs over the space, not the value, so members that the space does not list are never
  // visited. Keys and spaces are parallel lists, and the double bound keeps the index inside both.
  for (std::size_t i = 0; i < dict->keys.size() && i < dict->spaces.size(); ++i) {
    auto it = members.find(dict->keys[i]);
    // A listed key that the value lacks is left out without an error.
    if (it == members.end()) continue;
    auto member = observation_to_adapter_value(it->second, dict->spaces[i]);
    if (!member) return std::unexpected(std::move(member.error()));
    out.insert_or_assign(dict->keys[i], std::move(*member));
  }
  return Value::map(std::move(out));
}

std::expected<Value, std::string> tuple_observation_value(const spaces::ValueList& members,
                                                           const spaces::SpaceSpec& space) {
  const auto* tuple = spaces::spec_kind<spaces::TupleKind>(space);
  if (!tuple) return std::unexpected(std::string("tuple observation value without a tuple space"));
  ValueList out;
  // Three elements under a space with two members give two values; the third has no space to be
  // converted under and is dropped.
  const std::size_t n = std::min(members.size(), tuple->spaces.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto member = observation_to_adapter_value(members[i], tuple->spaces[i]);
    if (!member) return std::unexpected(std::move(member.error()));
    out.push_back(std::move(*member));
  }
  return Value::list(std::move(out));
}

}  // namespace

std::expected<Value, std::string> observation_to_adapter_value(const spaces::ValueTree& value,
                                                                const spaces::SpaceSpec& space) {
  switch (value.kind()) {
    case spaces::ValueKind::Tensor:
      return Value::tensor(*value.as_tensor());
    case spaces::ValueKind::Discrete:
      // A double holds integers exactly only up to 2^53 in magnitude; larger ones are rounded.
      return Value::number(static_cast<double>(*value.as_discrete()));
    case spaces::ValueKind::MultiBinary:
      return multi_binary_observation_value(*value.as_multi_binary(), space);
    case spaces::ValueKind::MultiDiscrete:
      return multi_discrete_observation_value(*value.as_multi_discrete(), space);
    case spaces::ValueKind::Text:
      return Value::text(*value.as_text());
    case spaces::ValueKind::Dict:
      return dict_observation_value(*value.as_dict(), space);
    case spaces::ValueKind::Tuple:
      return tuple_observation_value(*value.as_tuple(), space);
  }
  // Reached only by a kind outside the cases above; a new kind ends here until it gets its own
  // case.
  return std::unexpected(std::string("unknown observation value kind"));
}

std::expected<ObservationMap, std::string> observation_map_from_value(
    const spaces::ValueTree& observation, const spaces::SpaceSpec& space,
    const std::set<std::string>& referenced_keys) {
  ObservationMap out;
  const spaces::ValueDict* members = observation.as_dict();
  // Only a dict has named entries to filter. Anything else is converted in one piece, and source
  // paths are later walked from the reserved key.
  if (!members) {
    auto whole = observation_to_adapter_value(observation, space);
    if (!whole) return std::unexpected(std::move(whole.error()));
    out.emplace(std::string(kWholeObservationKey), std::move(*whole));
    return out;
  }
  const auto* dict = spaces::spec_kind<spaces::DictKind>(space);
  if (!dict) return std::unexpected(std::string(kDictWithoutDictSpace));
  for (std::size_t i = 0; i < dict->keys.size() && i < dict->spaces.size(); ++i) {
    const std::string& key = dict->keys[i];
    // Filtering comes before conversion, so a member that no plan reads can neither cost work nor
    // fail the step. It also lets an unreferenced "<obs>" key pass without an error.
    if (!referenced_keys.contains(key)) continue;
    auto it = members->find(key);
    if (it == members->end()) continue;
    // Checked after the presence test, so the collision is reported only when the space lists the
    // key, a plan reads it and the observation carries it. Storing it would make a dict
    // observation look like one that stands whole.
    if (key == kWholeObservationKey) {
      return std::unexpected(fmt::format(
          "env observation has a top-level key '{}', which collides with the reserved whole-observation "
          "envelope key; rename the env key",
          key));
    }
    auto member = observation_to_adapter_value(it->second, dict->spaces[i]);
    if (!member) return std::unexpected(std::move(member.error()));
    out.insert_or_assign(key, std::move(*member));
  }
  return out;
}

}  // namespace tavrel::adapters
