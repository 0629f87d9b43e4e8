// Join: observation tree against the observation view, components against
// the action Box, then the advisories.
#include "adapters/join.h"

#include <algorithm>
#include <cmath>

#include "adapters/role_registry.h"
#include "base/debug_quote.h"
#include "base/float_text.h"

namespace tavrel::adapters {
namespace {

using JoinStep = std::expected<void, JoinError>;

// Serves the steps that return no value. joined_range has another result type and builds its
// std::unexpected itself.
JoinStep join_fail(JoinErrorKind kind, std::string message) {
  return std::unexpected(JoinError{kind, std::move(message)});
}

std::string pair_text(double a, double b) {
  return "(" + base::format_float_debug(a) + ", " + base::format_float_debug(b) + ")";
}

bool bounds_agree(double a, double b) {
  // The tolerance is absolute up to magnitude 1 and relative above it: -1 and -1.0000005 differ by
  // 5e-7 and agree, and around 1000 a difference of up to about 0.001 still passes.
  const double scale = std::max({1.0, std::fabs(a), std::fabs(b)});
  return std::fabs(a - b) <= 1e-6 * scale;  // a NaN difference compares false
}

// A declared range against the slice's uniform bounds: an agreeing range
// stays as declared, a missing one takes the bounds, and without uniform
// bounds the declared range (or its absence) stays.
std::expected<std::optional<BoundsPair>, JoinError> joined_range(const std::optional<SpecRange>& declared,
                                                                 const SpaceView& view, std::uint64_t offset,
                                                                 std::uint64_t count, std::string_view subject) {
  // Uniform means one low and one high for the whole slice; lows of -1.0000005 and -1 within a
  // slice already yield no bounds.
  const auto bounds = uniform_bounds(view, offset, count);
  if (!bounds) {
    // An empty optional is a success with no range known, which callers must keep apart from the
    // error case.
    if (!declared) return std::optional<BoundsPair>();
    return std::optional<BoundsPair>(BoundsPair{declared->min, declared->max});
  }
  if (!declared) return std::optional<BoundsPair>(*bounds);
  if (!bounds_agree(declared->min, bounds->first) || !bounds_agree(declared->max, bounds->second)) {
    return std::unexpected(JoinError{JoinErrorKind::RangeMismatch,
                                     base::debug_quote(subject) + " tag range " +
                                         pair_text(declared->min, declared->max) +
                                         " disagrees with the space's finite bounds " +
                                         pair_text(bounds->first, bounds->second)});
  }
  // For a tag of [-1, 1] over bounds (-1.0000005, 1) the result is (-1, 1), so later readers see
  // the declared numbers and not the space's rounding.
  return std::optional<BoundsPair>(BoundsPair{declared->min, declared->max});
}

// The first recognized encoding of a preference must have `width` values.
JoinStep check_preference_width(const std::optional<EncodingPreference>& pref, std::uint32_t width,
                                const std::string& path) {
  if (!pref) return {};
  for (const auto& entry : pref->entries) {
    const auto* known = entry.known();
    // Names this build does not recognize are passed over. For ["rot9d", "rot6d", "quat_xyzw"]
    // over width 4, rot9d is skipped and rot6d decides: 6 != 4 fails, even though quat_xyzw would
    // have fitted.
    if (known == nullptr) continue;
    const std::uint32_t w = rotation_encoding_width(*known);
    if (w != width) {
      return join_fail(JoinErrorKind::EncodingWidth, "state " + base::debug_quote(path) + " declares encoding " +
                                                         std::string(rotation_encoding_name(*known)) + " (" +
                                                         std::to_string(w) + " dims) but the space width is " +
                                                         std::to_string(width));
    }
    // The first recognized entry settles the matter; later ones are not looked at.
    return {};
  }
  // A list without any recognized name passes, since no width is known to test.
  return {};
}

// The rank goes along with the kind so that the description can tell a 2-D Box from a 3-D one.
JoinStep kind_mismatch(const std::string& path, std::string_view needs, const SpaceView& view) {
  return join_fail(JoinErrorKind::KindMismatch, "observation " + base::debug_quote(path) + " is tagged as " +
                                                    std::string(needs) + " but the space is " +
                                                    space_description(view.kind, view.shape.size()));
}

// Walks the tag tree and the space tree in step and appends one result per role-bearing leaf to
// the shared JoinedTags. The tags lead the walk, so keys found only in the space are ignored. A
// failure leaves earlier results in place, and the caller must drop them.
class ObservationJoin {
 public:
  explicit ObservationJoin(JoinedTags& out) : out_(out) {}

  // Recurses through Dict and Tuple tags, handing each child tag the matching child space and a
  // path longer by one step. The first failing child ends the whole walk, so siblings after it are
  // not examined.
  JoinStep node(const ObsNode& tag, const SpaceView& view, const NodePath& path) {
    if (const auto* dict = tag.dict()) {
      // Tested before the loop, so even an empty Dict tag needs a Dict space.
      if (view.kind != SpaceKind::Dict) return kind_mismatch(path.display(), "a Dict space", view);
      for (const auto& entry : *dict) {
        const NodePath child = node_path_child(path, entry.name);
        const auto at = std::find(view.keys.begin(), view.keys.end(), entry.name);
        const auto index = static_cast<std::size_t>(at - view.keys.begin());
        // A key's position in keys is also its child's position in children. The second test
        // covers a view with more keys than children, where indexing would run past the end.
        if (at == view.keys.end() || index >= view.children.size()) {
          return join_fail(JoinErrorKind::KeyNotInSpace, "observation key " + base::debug_quote(child.display()) +
                                                             " does not resolve to a leaf of the observation space");
        }
        if (auto r = node(entry.node, view.children[index], child); !r) return r;
      }
      return {};
    }
    if (const auto* tuple = tag.tuple()) {
      if (view.kind != SpaceKind::Tuple) return kind_mismatch(path.display(), "a Tuple space", view);
      // Items pair up by position alone, so the counts must be equal; a Dict tag, matched by name,
      // may cover just part of its space.
      if (tuple->size() != view.children.size()) {
        return join_fail(JoinErrorKind::TupleArity, "observation tuple at " + base::debug_quote(path.display()) +
                                                        " declares " + std::to_string(tuple->size()) +
                                                        " item(s) but the space has " +
                                                        std::to_string(view.children.size()));
      }
      for (std::size_t i = 0; i < tuple->size(); ++i) {
        if (auto r = node((*tuple)[i], view.children[i], node_path_child(path, i)); !r) return r;
      }
      return {};
    }
    // Dict and tuple have returned by now, so the dereference relies on the node holding a leaf.
    const ObsLeaf& leaf = *tag.leaf();
    // Recorded before any look at the space, so such a leaf joins over any kind of space. The
    // early return also matters to the std::get below, which would throw for this alternative.
    if (const auto* u = std::get_if<UnrecognizedObsLeaf>(&leaf)) {
      out_.unrecognized.push_back(UnrecognizedLeaf{path, u->kind, u->role});
      return {};
    }
    return known_leaf(std::get<ObsLeafKnown>(leaf), view, path);
  }

 private:
  // Dispatches on the leaf type. The path's display text is made once here and passed on for the
  // error messages.
  JoinStep known_leaf(const ObsLeafKnown& leaf, const SpaceView& view, const NodePath& path) {
    const std::string where = path.display();
    if (const auto* t = std::get_if<StateTag>(&leaf)) return state(*t, view, path, where);
    if (const auto* t = std::get_if<ImageTag>(&leaf)) return image(*t, view, path, where);
    if (const auto* t = std::get_if<StateLayout>(&leaf)) return split(*t, view, path, where);
    // TextTag is what remains after the three tests above. A new alternative in ObsLeafKnown needs
    // its own branch before this line, or std::get throws std::bad_variant_access.
    const auto& text = std::get<TextTag>(leaf);
    if (view.kind != SpaceKind::Text) return kind_mismatch(where, "a text space", view);
    out_.leaves.push_back(JoinedText{path, text.role});
    return {};
  }

  // Checks kind, encoding width, role width and range in that order, so a tag with several
  // mistakes reports the earliest. The leaf is stored only after all four pass.
  JoinStep state(const StateTag& tag, const SpaceView& view, const NodePath& path, const std::string& where) {
    if (!is_numeric_space(view.kind)) return kind_mismatch(where, "a numeric state", view);
    const std::uint32_t w = space_width(view);
    if (auto r = check_preference_width(tag.encoding, w, where); !r) return r;
    if (auto r = check_role_width(tag.role, w, where); !r) return r;
    auto range = joined_range(tag.range, view, 0, w, where);
    if (!range) return std::unexpected(range.error());
    // The absent offset marks a tag over the whole space; the first field of a split layout gets
    // offset 0 instead.
    out_.leaves.push_back(JoinedState{path, tag.role, tag.encoding, *range, std::nullopt, w});
    return {};
  }

  JoinStep image(const ImageTag& tag, const SpaceView& view, const NodePath& path, const std::string& where) {
    if (view.kind != SpaceKind::Box || view.shape.size() != 3) {
      return kind_mismatch(where, "an image (3-D Box)", view);
    }
    auto dim = [&](std::size_t i) -> std::uint32_t {
      const std::int64_t d = view.shape[i];
      // A plain cast would turn -1 into 4294967295. Extents that do not fit 32 bits are recorded
      // as 0 and do not fail the join.
      return d < 0 || d > 4294967295LL ? 0 : static_cast<std::uint32_t>(d);
    };
    JoinedImage joined{path, tag.role, 0, 0, 0, tag.layout, tag.upside_down, std::nullopt};
    // The layout only decides which axis is which: shape [3, 224, 224] gives height 3 and 224
    // channels as hwc, but height 224 and 3 channels as chw.
    if (tag.layout == ImageLayout::Hwc) {
      joined.height = dim(0), joined.width = dim(1), joined.channels = dim(2);
    } else {
      joined.height = dim(1), joined.width = dim(2), joined.channels = dim(0);
    }
    // An image's range comes from the space alone, over all its elements, and stays absent when
    // they have no uniform bounds.
    joined.range = uniform_bounds(view, 0, space_width(view));
    out_.leaves.push_back(std::move(joined));
    return {};
  }

  // Runs over the fields twice: first to prove that their dims add up to the space width, then to
  // join each field on its own slice. No field is stored from a layout whose sum is wrong.
  JoinStep split(const StateLayout& layout, const SpaceView& view, const NodePath& path, const std::string& where) {
    if (!is_numeric_space(view.kind)) return kind_mismatch(where, "a numeric state", view);
    const std::uint32_t w = space_width(view);
    std::uint64_t sum = 0;
    for (const auto& f : layout.fields()) {
      // The 64-bit sum is tested after every addition, so it cannot wrap: 256 fields of 16777216
      // reach 4294967296 on the last one and fail there.
      sum += f.dim;
      if (sum > 4294967295ULL) {
        return join_fail(JoinErrorKind::LayoutOverflow,
                         "state layout for " + base::debug_quote(where) + " declares dims that overflow u32");
      }
    }
    if (sum != w) {
      return join_fail(JoinErrorKind::LayoutSum, "state layout for " + base::debug_quote(where) + " sums to " +
                                                     std::to_string(sum) + " dims but the space width is " +
                                                     std::to_string(w));
    }
    // 32 bits are enough, because the sum just checked equals w and the offset cannot go beyond
    // it.
    std::uint32_t offset = 0;
    for (const auto& f : layout.fields()) {
      // A field without a role yields no leaf and its other settings are not checked; it only
      // takes up space.
      if (f.role) {
        // The encoding and the role are measured against the field's own dim, not the width of the
        // whole space.
        if (auto r = check_preference_width(f.encoding, f.dim, where); !r) return r;
        if (auto r = check_role_width(*f.role, f.dim, where); !r) return r;
        auto range = joined_range(f.range, view, offset, f.dim, where);
        if (!range) return std::unexpected(range.error());
        out_.leaves.push_back(JoinedState{path, *f.role, f.encoding, *range, offset, f.dim});
      }
      // Must run for role-less fields too. With dims 2, 1, 3 and no role on the first, the others
      // start at 2 and 3.
      offset += f.dim;
    }
    return {};
  }

  // Not owned; the JoinedTags must outlive this object.
  JoinedTags& out_;
};

// A custom encoding is as wide as its base, so one based on rot6d counts as 6.
std::uint32_t actuator_encoding_width(const ActuatorEncoding& e) {
  if (const auto* r = std::get_if<RotationEncoding>(&e)) return rotation_encoding_width(*r);
  return rotation_encoding_width(std::get<CustomEncoding>(e).base);
}

std::string_view actuator_encoding_name(const ActuatorEncoding& e) {
  if (const auto* r = std::get_if<RotationEncoding>(&e)) return rotation_encoding_name(*r);
  return rotation_encoding_name(std::get<CustomEncoding>(e).base);
}

// Applies the same sum-then-slice scheme as split to the action components, with one difference:
// components without a role are kept in the result, so actuators matches the declared list one to
// one.
JoinStep join_action(const ActionWire& side, const SpaceView& view, JoinedTags& out) {
  if (view.kind != SpaceKind::Box) {
    return join_fail(JoinErrorKind::ActionNotBox,
                     "the action space must be a flat Box but it is " + space_description(view.kind, view.shape.size()));
  }
  const std::uint32_t w = space_width(view);
  std::uint64_t sum = 0;
  for (const auto& a : side.components) {
    sum += a.dim;
    if (sum > 4294967295ULL) return join_fail(JoinErrorKind::ActionOverflow, "action component dims overflow u32");
  }
  // The empty list sums to 0, so it fits a Box of shape [0] but not one of shape [], whose width
  // is 1.
  if (sum != w) {
    return join_fail(JoinErrorKind::ActionSum, "action component dims sum to " + std::to_string(sum) +
                                                   " but the action space width is " + std::to_string(w));
  }
  std::uint32_t offset = 0;
  for (const auto& a : side.components) {
    // Works on a copy that carries every declared setting over; only the range may change.
    Actuator joined = a;
    // A role-less component is passed on as declared, its range neither checked nor filled in.
    if (a.role) {
      if (a.encoding && actuator_encoding_width(*a.encoding) != a.dim) {
        return join_fail(JoinErrorKind::ActionEncodingWidth,
                         "action component " + base::debug_quote(*a.role) + " declares encoding " +
                             std::string(actuator_encoding_name(*a.encoding)) + " (" +
                             std::to_string(actuator_encoding_width(*a.encoding)) + " dims) but its dim is " +
                             std::to_string(a.dim));
      }
      if (auto r = check_role_width(*a.role, a.dim, *a.role); !r) return r;
      auto range = joined_range(a.range, view, offset, a.dim, *a.role);
      if (!range) return std::unexpected(range.error());
      // The inner optional is empty only when neither tag nor slice offers a range, and then the
      // copy has none either.
      if (*range) joined.range = SpecRange{(*range)->first, (*range)->second};
    }
    out.actuators.push_back(std::move(joined));
    // Outside the role test, so that a role-less component still shifts the slices after it.
    offset += a.dim;
  }
  return {};
}

Advisory unregistered_role_advisory(std::string_view role) {
  return Advisory{Severity::Info,
                  "role " + base::debug_quote(role) +
                      " is not in the role registry; it resolves only when the env and model agree on its exact "
                      "string. Prefer a blessed role, mark it intentionally non-standard with an `x/` prefix, or -- "
                      "for dims no model reads -- use a role-less (opaque) actuator"};
}

// The lambda's return type has to be spelled out: plain deduction would return a copy, and the
// outer reference would dangle. The result lives as long as the leaf.
const std::string& joined_leaf_role(const JoinedLeaf& leaf) {
  return std::visit([](const auto& l) -> const std::string& { return l.role; }, leaf);
}

// Goes over the leaves twice so that all image layout hints come before the role hints; merging
// the loops would change that order. A role used twice is reported twice.
void collect_join_advisories(JoinedTags& out) {
  for (const auto& leaf : out.leaves) {
    const auto* image = std::get_if<JoinedImage>(&leaf);
    if (image == nullptr) continue;
    const bool hwc = image->layout == ImageLayout::Hwc;
    // Picks the axis that would hold the channels under the other layout: axis 0 for hwc, axis 2
    // for chw.
    const std::uint32_t d = hwc ? image->height : image->width;
    // Both signs are needed. [3, 224, 224] as hwc has d = 3 and 224 channels and gets the hint; as
    // chw it has d = 224 and gets none. An extent recorded as 0 does not count.
    if (d >= 1 && d <= 4 && image->channels > 4) {
      const std::string other(image_layout_name(hwc ? ImageLayout::Chw : ImageLayout::Hwc));
      out.advisories.push_back(Advisory{
          Severity::Info, "image " + base::debug_quote(image->role) + ": shape implies " +
                              std::to_string(image->channels) + " channels under layout=" +
                              std::string(image_layout_name(image->layout)) + "; this looks like " + other +
                              " \u2014 declare layout=\"" + other + "\" if so"});
    }
  }
  for (const auto& leaf : out.leaves) {
    const std::string& role = joined_leaf_role(leaf);
    if (!is_known_role(role)) out.advisories.push_back(unregistered_role_advisory(role));
  }
  for (const auto& a : out.actuators) {
    if (a.role && !is_known_role(*a.role)) out.advisories.push_back(unregistered_role_advisory(*a.role));
  }
}

}  // namespace

std::expected<void, JoinError> check_role_width(std::string_view role, std::uint32_t width,
                                                std::string_view subject) {
  const auto entry = role_registry_entry(role);
  // The tests run left to right: an unregistered role must pass first, because the later ones
  // dereference the entry. A role fixed at 3, such as proprio/eef_pos, fails at width 4.
  if (!entry || entry->width.kind != RoleWidthKind::Fixed || entry->width.fixed == width) return {};
  return join_fail(JoinErrorKind::RoleWidth, base::debug_quote(subject) + " declares role " + base::debug_quote(role) +
                                                 ", which is " + std::to_string(entry->width.fixed) +
                                                 "-D by convention, but its width is " + std::to_string(width));
}

std::expected<JoinedTags, JoinError> join(const EnvTags& tags, const SpaceView& observation,
                                          const SpaceView& action) {
  // Filled step by step and returned only on success, so partial results of a failed join are lost
  // with it.
  JoinedTags out;
  ObservationJoin obs(out);
  // The observation goes first, so its error is the one reported when both sides are wrong.
  if (auto r = obs.node(tags.observation, observation, NodePath{}); !r) return std::unexpected(r.error());
  if (auto r = join_action(tags.action, action, out); !r) return std::unexpected(r.error());
  out.clip = tags.action.clip;
  // Has to come last, as it reads the finished leaves and actuators. Unrecognized leaves are not
  // among them and get no advisory.
  collect_join_advisories(out);
  return out;
}

}  // namespace tavrel::adapters
