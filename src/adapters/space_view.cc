// SpaceView: projection from a SpaceSpec and the three view operations.
#include "adapters/space_view.h"

#include <cmath>
#include <limits>
#include <span>

#include "spaces/dtype.h"
#include "spaces/scalar_codec.h"

namespace tavrel::adapters {
namespace {

// One side of typed bounds as numbers, or absent when the bytes do not
// decode with the element type.
std::optional<std::vector<double>> typed_side(const spaces::Bytes& bytes, spaces::DType dtype) {
  // Decoding is all or nothing: one failure makes the whole side absent, so a caller never sees a
  // partial list.
  auto scalars = spaces::typed_elements(std::span<const std::byte>(bytes.data(), bytes.size()), dtype);
  if (!scalars) return std::nullopt;
  std::vector<double> out;
  out.reserve(scalars->size());
  for (const auto& s : *scalars) {
    switch (s.kind()) {
      case spaces::ScalarKind::Bool:
        out.push_back(s.as_bool() ? 1.0 : 0.0);
        break;
      case spaces::ScalarKind::Int:
        // Both integer signs share ScalarKind::Int, so the element type decides the reading. An
        // all-ones uint64 read as signed would become -1 instead of about 1.8e19.
        out.push_back(dtype == spaces::DType::Uint64 ? static_cast<double>(s.as_uint())
                                                     : static_cast<double>(s.as_int()));
        break;
      case spaces::ScalarKind::Float:
        out.push_back(s.as_float());
        break;
    }
  }
  return out;
}

void project_box_bounds(const spaces::BoxBounds& bounds, spaces::DType dtype, SpaceView& view) {
  // Unbounded bounds match none of these branches, which leaves both sides absent.
  if (const auto* u = std::get_if<spaces::UniformBounds>(&bounds)) {
    // A one-element list stands for every element of the Box; uniform_side relies on this form.
    view.low = std::vector<double>{u->low};
    view.high = std::vector<double>{u->high};
  } else if (const auto* e = std::get_if<spaces::ElementwiseBounds>(&bounds)) {
    view.low = e->low;
    view.high = e->high;
  } else if (const auto* tu = std::get_if<spaces::TypedUniformBounds>(&bounds)) {
    // Each side is decoded alone, so a malformed high does not discard a good low.
    view.low = typed_side(tu->low, dtype);
    view.high = typed_side(tu->high, dtype);
  } else if (const auto* te = std::get_if<spaces::TypedElementwiseBounds>(&bounds)) {
    view.low = typed_side(te->low, dtype);
    view.high = typed_side(te->high, dtype);
  }
}

// The side's value when it is the same for the whole slice.
std::optional<double> uniform_side(const std::optional<std::vector<double>>& side, std::uint64_t offset,
                                   std::uint64_t count) {
  if (!side) return std::nullopt;
  // This comes before the range check because a single value covers any slice, even one whose
  // offset lies past the end of the list.
  if (side->size() == 1) return side->front();
  // Comparing the remaining length avoids computing offset + count, which could wrap. With 4
  // values, offset 3 and count 2, only 1 remains, so the slice is refused. An empty slice has no
  // value to report.
  if (count == 0 || offset > side->size() || side->size() - offset < count) return std::nullopt;
  const double first = (*side)[offset];
  for (std::uint64_t i = offset; i < offset + count; ++i) {
    // The loop starts at the first element itself, so a leading NaN, which never equals itself,
    // also ends here as not uniform.
    if (!((*side)[i] == first)) return std::nullopt;
  }
  return first;
}

}  // namespace

bool is_numeric_space(SpaceKind kind) {
  return kind == SpaceKind::Box || kind == SpaceKind::Discrete || kind == SpaceKind::MultiBinary ||
         kind == SpaceKind::MultiDiscrete;
}

SpaceView space_view_from_space(const spaces::SpaceSpec& spec) {
  // The kind starts as Unspecified and stays so when no branch below matches.
  SpaceView view;
  view.shape = spec.shape;
  view.dtype = std::string(spaces::dtype_text_name(spec.dtype));
  if (const auto* box = std::get_if<spaces::BoxKind>(&spec.kind)) {
    view.kind = SpaceKind::Box;
    project_box_bounds(box->bounds, spec.dtype, view);
  } else if (std::holds_alternative<spaces::DiscreteKind>(spec.kind)) {
    view.kind = SpaceKind::Discrete;
  } else if (std::holds_alternative<spaces::MultiBinaryKind>(spec.kind)) {
    view.kind = SpaceKind::MultiBinary;
  } else if (std::holds_alternative<spaces::MultiDiscreteKind>(spec.kind)) {
    view.kind = SpaceKind::MultiDiscrete;
  } else if (std::holds_alternative<spaces::TextKind>(spec.kind)) {
    view.kind = SpaceKind::Text;
  } else if (const auto* dict = std::get_if<spaces::DictKind>(&spec.kind)) {
    view.kind = SpaceKind::Dict;
    view.keys = dict->keys;
    // Members are projected recursively in the order of dict->spaces, which keeps children[i]
    // paired with keys[i].
    for (const auto& member : dict->spaces) view.children.push_back(space_view_from_space(member));
  } else if (const auto* tuple = std::get_if<spaces::TupleKind>(&spec.kind)) {
    view.kind = SpaceKind::Tuple;
    for (const auto& item : tuple->spaces) view.children.push_back(space_view_from_space(item));
  }
  return view;
}

// Only the Box text uses dims; the other kinds ignore it.
std::string space_description(SpaceKind kind, std::size_t dims) {
  switch (kind) {
    case SpaceKind::Box:
      return "a " + std::to_string(dims) + "-D Box";
    case SpaceKind::Discrete:
      return "a Discrete space";
    case SpaceKind::MultiBinary:
      return "a MultiBinary space";
    case SpaceKind::MultiDiscrete:
      return "a MultiDiscrete space";
    case SpaceKind::Text:
      return "a Text space";
    case SpaceKind::Dict:
      return "a Dict space";
    case SpaceKind::Tuple:
      return "a Tuple space";
    case SpaceKind::Unspecified:
      break;
  }
  return "an unspecified space";
}

std::uint32_t space_width(const SpaceView& view) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t width = 1;
  for (std::int64_t d : view.shape) {
    // A dim below 1 wins over saturation wherever it stands, because it returns at once:
    // {INT64_MAX, 0} gives 0, not the maximum.
    if (d < 1) return 0;
    // Saturate before the product could leave 64 bits.
    if (static_cast<std::uint64_t>(d) > kMax || width * static_cast<std::uint64_t>(d) > kMax) {
      // kMax + 1 marks saturation and is sticky: times any later dim of at least 1 it is still
      // above kMax. Since width never exceeds 2^32 and the dim is checked against kMax first, the
      // product in the condition fits in 64 bits. For {65536, 65536} the product is 4294967296,
      // one above kMax, so the result is 4294967295.
      width = kMax + 1;
    } else {
      width *= static_cast<std::uint64_t>(d);
    }
  }
  return width > kMax ? static_cast<std::uint32_t>(kMax) : static_cast<std::uint32_t>(width);
}

std::optional<std::pair<double, double>> uniform_bounds(const SpaceView& view, std::uint64_t offset,
                                                        std::uint64_t count) {
  const auto low = uniform_side(view.low, offset, count);
  if (!low) return std::nullopt;
  const auto high = uniform_side(view.high, offset, count);
  if (!high) return std::nullopt;
  // Infinite sides count as no bounds. The check also stops a one-element NaN, which uniform_side
  // returns without comparing it.
  if (!std::isfinite(*low) || !std::isfinite(*high)) return std::nullopt;
  return std::pair{*low, *high};
}

}  // namespace tavrel::adapters
