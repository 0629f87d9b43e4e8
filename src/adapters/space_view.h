// SpaceView: the adapters' own projection of an observation or action space.
//
// The adapters never read a SpaceSpec directly: they keep the kind, shape,
// element type name, Dict keys and members, Tuple items and, for a Box, its
// bounds as numbers. The kind has its own numbering (Box 0 ... Unspecified
// 7); it is neither spaces::SpaceKind nor the leaf codec's kind numbers, and
// is never cast to or from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spaces/space_spec.h"

namespace tavrel::adapters {

enum class SpaceKind : std::uint8_t {
  Box = 0,
  Discrete = 1,
  MultiBinary = 2,
  MultiDiscrete = 3,
  Text = 4,
  Dict = 5,
  Tuple = 6,
  Unspecified = 7,
};

// Box, Discrete, MultiBinary, MultiDiscrete.
bool is_numeric_space(SpaceKind kind);

struct SpaceView {
  SpaceKind kind = SpaceKind::Unspecified;
  std::vector<std::int64_t> shape;
  std::string dtype = "unspecified";
  std::vector<std::string> keys;     // Dict only, in the description's order
  std::vector<SpaceView> children;   // Dict members (one per key) or Tuple items
  std::optional<std::vector<double>> low;   // Box only
  std::optional<std::vector<double>> high;  // Box only

  friend bool operator==(const SpaceView&, const SpaceView&) = default;
};

// The view of `spec`; never fails. Uniform bounds become one-element lists;
// typed bounds are decoded with the element type side by side, and a side
// whose bytes do not decode is absent.
SpaceView space_view_from_space(const spaces::SpaceSpec& spec);

// "a {dims}-D Box", "a Discrete space", ..., "an unspecified space".
std::string space_description(SpaceKind kind, std::size_t dims);

// Product of the dims, each below 1 counting 0; 1 for no dims; saturating at
// 4294967295.
std::uint32_t space_width(const SpaceView& view);

// The bounds of the `count` elements from `offset` of the flattened Box when
// they are the same for all of them and finite.
std::optional<std::pair<double, double>> uniform_bounds(const SpaceView& view, std::uint64_t offset,
                                                        std::uint64_t count);

}  // namespace tavrel::adapters
