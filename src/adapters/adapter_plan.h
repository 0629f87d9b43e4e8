// AdapterPlan: the resolved pairing of one environment's tags and spaces
// with one model's spec, and the questions callers ask of it.
//
// A plan is a plain value, complete when built and never changed; it is
// shared read-only (std::shared_ptr<const AdapterPlan>) across threads without
// locks. Every operation here reads it and leaves it unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/advisory.h"
#include "adapters/encoding_preference.h"
#include "adapters/image_layout.h"
#include "adapters/model_leaves.h"
#include "adapters/node_path.h"
#include "adapters/rotation_encoding.h"

namespace tavrel::adapters {

using PlanRange = std::pair<double, double>;

struct CameraRebinding {
  std::string requested_role;
  std::string camera_role;
  friend bool operator==(const CameraRebinding&, const CameraRebinding&) = default;
};

struct BlankFrame {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
  friend bool operator==(const BlankFrame&, const BlankFrame&) = default;
};

struct ImageSize {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

struct ImagePlan {
  NodePath input_path;
  NodePath source_path;  // empty with a blank frame
  std::optional<PlanRange> normalize;
  std::optional<PlanRange> source_range;
  std::string resample = "bilinear";
  std::string dtype = "uint8";
  std::optional<CameraRebinding> rebinding;
  std::optional<BlankFrame> blank_frame;
  std::optional<ImageSize> resize;
  std::uint32_t lead_dims = 0;
  std::uint32_t stack = 1;
  ImageLayout source_layout = ImageLayout::Hwc;
  ImageLayout layout = ImageLayout::Hwc;
  bool flip = false;
  FitMode fit = FitMode::Stretch;
  std::uint8_t fill = 0;
  friend bool operator==(const ImagePlan&, const ImagePlan&) = default;
};

struct StatePiece {
  bool zero_fill = false;
  NodePath source_path;
  std::optional<std::uint32_t> field_offset;
  std::optional<std::uint32_t> src_dim;  // present exactly with field_offset
  std::optional<PlanRange> source_range;
  std::optional<PlanRange> model_range;
  std::optional<std::uint32_t> dim;
  std::optional<std::uint32_t> index;
  std::optional<RotationEncoding> source_encoding;
  std::optional<RotationEncoding> target_encoding;
  friend bool operator==(const StatePiece&, const StatePiece&) = default;
};

struct StatePlan {
  NodePath input_path;
  std::vector<StatePiece> pieces;
  std::string dtype = "float32";
  std::optional<std::vector<std::int64_t>> reshape;
  std::optional<std::uint32_t> pad_to;
  StateContainer container = StateContainer::Array;
  friend bool operator==(const StatePlan&, const StatePlan&) = default;
};

struct TextPlan {
  NodePath input_path;
  std::optional<NodePath> source_path;  // absent: served from fill
  std::optional<std::string> fill;
  TextContainer container = TextContainer::Str;
  friend bool operator==(const TextPlan&, const TextPlan&) = default;
};

// A hole the host fills.
struct CustomPlan {
  NodePath input_path;
  std::string input_name;  // display of input_path
  std::string transform;
  friend bool operator==(const CustomPlan&, const CustomPlan&) = default;
};

using ObservationPlan = std::variant<ImagePlan, StatePlan, TextPlan, CustomPlan>;

struct ActuatorFill {
  std::uint32_t width = 0;
  double value = 0.0;
  friend bool operator==(const ActuatorFill&, const ActuatorFill&) = default;
};

struct ActuatorPlan {
  std::optional<std::string> role;  // absent: opaque
  std::optional<ActuatorFill> fill;
  std::uint32_t model_offset = 0;
  std::uint32_t model_end = 0;
  std::optional<PlanRange> model_range;
  std::optional<PlanRange> env_range;
  std::optional<double> model_scale;
  std::optional<double> env_scale;
  std::optional<double> model_threshold;
  std::optional<double> env_threshold;
  bool model_invert = false;
  bool env_invert = false;
  bool binary = false;
  bool clip = false;
  std::optional<PlanRange> clip_range;
  std::optional<RotationEncoding> model_encoding;
  std::optional<RotationEncoding> env_encoding;
  friend bool operator==(const ActuatorPlan&, const ActuatorPlan&) = default;
};

struct ActionPlan {
  std::optional<PlanRange> clip;
  std::vector<ActuatorPlan> actuators;
  std::uint32_t model_width = 0;
  friend bool operator==(const ActionPlan&, const ActionPlan&) = default;
};

struct StackedInput {
  NodePath input_path;
  std::string input_name;
  std::uint32_t stack = 2;
  friend bool operator==(const StackedInput&, const StackedInput&) = default;
};

struct AdapterPlan {
  ActionPlan action;
  std::vector<ObservationPlan> observations;  // depth-first order of the input tree
  std::vector<StackedInput> stacked_inputs;
  std::vector<Advisory> notes;       // resolution notes, by message text
  std::vector<Advisory> join_notes;  // in join order
  friend bool operator==(const AdapterPlan&, const AdapterPlan&) = default;
};

// Notes, join notes, then the notes derived afresh from the observation
// plans (zero-filled state, blank frames, crop and pad).
std::vector<Advisory> collect_advisories(const AdapterPlan& plan);

// The top-level observation keys the plan reads, "<obs>" for a source that
// is the whole observation or starts with a Tuple index.
std::set<std::string> collect_referenced_obs_keys(const AdapterPlan& plan);

// For each custom plan in order: its input path segments (empty for the
// root) and its transform.
std::vector<std::pair<std::vector<NodePathSegment>, std::string>> collect_custom_inputs(const AdapterPlan& plan);

// input_name to stack, ordered by input_name.
std::map<std::string, std::uint32_t> collect_stacked_inputs(const AdapterPlan& plan);

// `describe_plan`, then "\ndropped:" and one "\n  {note}" per note when the
// plan has notes.
std::string describe_with_dropped(const AdapterPlan& plan);

// The notes resolution keeps in a plan, with their fixed texts.
// info: "env feature {path} (role {role or <none>}): unrecognized kind {kind}; ignored (no model input requires it)"
Advisory env_feature_dropped_note(const NodePath& path, const std::optional<std::string>& role, std::string_view kind);
// info: "model input {path}: a state range is set but the env feature is unbounded, ..."
Advisory state_range_noop_note(const NodePath& input_path);
// info: "model action (role {role or ?}): a range is set but the env actuator is unbounded, ..."
Advisory action_range_noop_note(const std::optional<std::string>& role);
// caution: "model input {path}: no env camera has role {requested}; bound to the env's only camera ({camera}) ..."
Advisory camera_rebinding_note(const NodePath& input_path, const CameraRebinding& rebinding);

// Messages: "[\"a\", \"b\"]" ("[]" when empty), each name debug-quoted.
std::string format_name_list(const std::vector<std::string>& names);
// "None", or the quoted name.
std::string format_encoding_name(const std::optional<RotationEncoding>& e);
// "None", the quoted name of a one-entry list, else the list of its texts.
std::string encoding_names(const std::optional<EncodingPreference>& p);

}  // namespace tavrel::adapters
