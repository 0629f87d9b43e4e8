// Join: the environment's tags checked against its observation and action
// spaces.
//
// Every tagged observation leaf is bound to its place and shape in the
// observation space, every action component is tested against the flat
// action Box (a component without a declared range takes the Box's uniform
// bounds over its slice), and authoring hints come back as advisories. The
// first mismatch ends the join with a `JoinError`. A pure function.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/adapter_documents.h"
#include "adapters/advisory.h"
#include "adapters/node_path.h"
#include "adapters/space_view.h"

namespace tavrel::adapters {

using BoundsPair = std::pair<double, double>;

struct JoinedImage {
  NodePath path;
  std::string role;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
  ImageLayout layout = ImageLayout::Hwc;
  bool upside_down = false;
  std::optional<BoundsPair> range;

  friend bool operator==(const JoinedImage&, const JoinedImage&) = default;
};

struct JoinedState {
  NodePath path;
  std::string role;
  std::optional<EncodingPreference> encoding;
  std::optional<BoundsPair> range;
  std::optional<std::uint32_t> offset;  // absent for a tag over the whole space
  std::uint32_t dim = 0;

  friend bool operator==(const JoinedState&, const JoinedState&) = default;
};

struct JoinedText {
  NodePath path;
  std::string role;

  friend bool operator==(const JoinedText&, const JoinedText&) = default;
};

using JoinedLeaf = std::variant<JoinedImage, JoinedState, JoinedText>;

// An observation leaf of a kind this build does not know; the join does not
// look at the space under it.
struct UnrecognizedLeaf {
  NodePath path;
  std::string kind;
  std::optional<std::string> role;

  friend bool operator==(const UnrecognizedLeaf&, const UnrecognizedLeaf&) = default;
};

struct JoinedTags {
  std::optional<SpecRange> clip;
  std::vector<Actuator> actuators;
  std::vector<JoinedLeaf> leaves;
  std::vector<UnrecognizedLeaf> unrecognized;
  std::vector<Advisory> advisories;  // all info

  friend bool operator==(const JoinedTags&, const JoinedTags&) = default;
};

// The twelve ways a join fails. Quoted arguments go through base::debug_quote;
// pairs are "(a, b)" in format_float_debug.
enum class JoinErrorKind : std::uint8_t {
  KeyNotInSpace,        // "observation key {path} does not resolve to a leaf of the observation space"
  KindMismatch,         // "observation {path} is tagged as {needs} but the space is {description}"
  TupleArity,           // "observation tuple at {path} declares {n} item(s) but the space has {m}"
  EncodingWidth,        // "state {path} declares encoding {name} ({w} dims) but the space width is {W}"
  LayoutSum,            // "state layout for {path} sums to {s} dims but the space width is {W}"
  LayoutOverflow,       // "state layout for {path} declares dims that overflow u32"
  RangeMismatch,        // "{subject} tag range {pair} disagrees with the space's finite bounds {pair}"
  ActionNotBox,         // "the action space must be a flat Box but it is {description}"
  ActionSum,            // "action component dims sum to {s} but the action space width is {W}"
  ActionOverflow,       // "action component dims overflow u32"
  ActionEncodingWidth,  // "action component {role} declares encoding {name} ({w} dims) but its dim is {d}"
  RoleWidth,            // "{subject} declares role {role}, which is {n}-D by convention, but its width is {w}"
};

struct JoinError {
  JoinErrorKind kind;
  std::string message;

  friend bool operator==(const JoinError&, const JoinError&) = default;
};

// Fails with RoleWidth when `role` has a fixed registry width other than
// `width`; other roles pass. `subject` (a path display or the role) is
// quoted in the message.
std::expected<void, JoinError> check_role_width(std::string_view role, std::uint32_t width,
                                                std::string_view subject);

std::expected<JoinedTags, JoinError> join(const EnvTags& tags, const SpaceView& observation,
                                          const SpaceView& action);

}  // namespace tavrel::adapters
