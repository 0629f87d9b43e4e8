// Space display: the text form of each kind of spec.
#include "spaces/space_display.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/debug_quote.h"
#include "base/float_text.h"
#include "spaces/sample_box_bounds.h"

namespace tavrel::spaces {
namespace {

// Left bracket, U+2026 HORIZONTAL ELLIPSIS, right bracket.
constexpr std::string_view kElided = "[\xE2\x80\xA6]";

void append_int(std::string& out, std::int64_t value) { out += std::to_string(value); }

// Writes the separator before each entry but the first, so a rank 0 shape gives "()" and {2, 3}
// gives "(2, 3)". Sizes are printed as they stand, including zero and negative ones.
void append_shape_tuple(std::string& out, std::span<const std::int64_t> shape) {
  out.push_back('(');
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    append_int(out, shape[i]);
  }
  // A one-element tuple needs its comma to be a tuple in Python.
  if (shape.size() == 1) out.push_back(',');
  out.push_back(')');
}

// The spec's dtype is used twice: to decode typed bounds into low and high, and as the last item
// of the text.
void append_box(std::string& out, const SpaceSpec& spec, const BoxKind& box) {
  auto [low, high] = fmt_bound_pair(box.bounds, spec.dtype);
  out += "Box(";
  out += low;
  out += ", ";
  out += high;
  out += ", ";
  append_shape_tuple(out, spec.shape);
  out += ", ";
  out += dtype_text_name(spec.dtype);
  out.push_back(')');
}

void append_discrete(std::string& out, const DiscreteKind& d) {
  out += "Discrete(";
  append_int(out, d.n);
  if (d.start != 0) {
    out += ", start=";
    append_int(out, d.start);
  }
  out.push_back(')');
}

// Unlike a shape tuple, a list of one entry takes no trailing comma: {3} gives "[3]".
void append_int_list(std::string& out, const std::vector<std::int64_t>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    append_int(out, values[i]);
  }
  out.push_back(']');
}

void append_multi_discrete(std::string& out, const MultiDiscreteKind& md) {
  out += "MultiDiscrete(";
  append_int_list(out, md.nvec);
  // Emptiness decides, not the values: a start of {0, 0} is still printed, whereas Discrete drops
  // a start of 0. The length is not compared with nvec.
  if (!md.start.empty()) {
    out += ", start=";
    append_int_list(out, md.start);
  }
  out.push_back(')');
}

void append_text(std::string& out, const TextKind& t) {
  out += "Text(";
  append_int(out, t.min_length);
  out += ", ";
  append_int(out, t.max_length);
  if (!t.charset.empty()) {
    out += ", charset=";
    base::append_debug_quoted(out, t.charset);
  }
  out.push_back(')');
}

void append_dict(std::string& out, const DictKind& d) {
  out += "Dict(";
  // The two lists are separate vectors that may differ in length, so the shorter one bounds the
  // index into both. With two spaces and one key, only the first pair is shown.
  const std::size_t members = std::min(d.keys.size(), d.spaces.size());
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) out += ", ";
    base::append_debug_quoted(out, d.keys[i]);
    out += ": ";
    // Recurses through the public overload, which appends to the same string, so nested members
    // need no temporary strings. Recursion goes as deep as the spec is nested.
    fmt_space(out, d.spaces[i]);
  }
  out.push_back(')');
}

void append_tuple(std::string& out, const TupleKind& t) {
  out += "Tuple(";
  for (std::size_t i = 0; i < t.spaces.size(); ++i) {
    if (i > 0) out += ", ";
    fmt_space(out, t.spaces[i]);
  }
  out.push_back(')');
}

}  // namespace

// Appends without clearing, which the Dict and Tuple branches rely on when they call back in for
// each member. The branch is chosen at compile time for each alternative of spec.kind, while shape
// and dtype are read from the spec itself.
void fmt_space(std::string& out, const SpaceSpec& spec) {
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, std::monostate>) {
          out += "Unspecified(";
          append_shape_tuple(out, spec.shape);
          out.push_back(')');
        } else if constexpr (std::is_same_v<K, BoxKind>) {
          append_box(out, spec, kind);
        } else if constexpr (std::is_same_v<K, DiscreteKind>) {
          append_discrete(out, kind);
        } else if constexpr (std::is_same_v<K, MultiBinaryKind>) {
          out += "MultiBinary(";
          append_shape_tuple(out, spec.shape);
          out.push_back(')');
        } else if constexpr (std::is_same_v<K, MultiDiscreteKind>) {
          append_multi_discrete(out, kind);
        } else if constexpr (std::is_same_v<K, TextKind>) {
          append_text(out, kind);
        } else if constexpr (std::is_same_v<K, DictKind>) {
          append_dict(out, kind);
        } else {
          // The last branch takes whatever is left, so this check makes the build fail when a new
          // kind is added without its own branch, instead of printing it as a Tuple.
          static_assert(std::is_same_v<K, TupleKind>);
          append_tuple(out, kind);
        }
      },
      spec.kind);
}

std::string fmt_space(const SpaceSpec& spec) {
  std::string out;
  fmt_space(out, spec);
  return out;
}

std::string fmt_shape_tuple(std::span<const std::int64_t> shape) {
  std::string out;
  append_shape_tuple(out, shape);
  return out;
}

// The form of the bounds decides the text of both sides. Only typed uniform bounds need the dtype,
// because they are raw bytes; plain uniform bounds already hold numbers.
std::pair<std::string, std::string> fmt_bound_pair(const BoxBounds& bounds, DType dtype) {
  return std::visit(
      [&](const auto& b) -> std::pair<std::string, std::string> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, UniformBounds>) {
          return {fmt_py_float(b.low), fmt_py_float(b.high)};
        } else if constexpr (std::is_same_v<B, TypedUniformBounds>) {
          // Each side is decoded on its own, so a bad low bound shows as "?" while a good high
          // bound still shows its value.
          return {fmt_typed_bound(b.low, dtype), fmt_typed_bound(b.high, dtype)};
        } else if constexpr (std::is_same_v<B, ElementwiseBounds> ||
                             std::is_same_v<B, TypedElementwiseBounds>) {
          return {std::string(kElided), std::string(kElided)};
        } else {  // unbounded or absent
          // The same words fmt_py_float gives for infinities, so explicit infinite bounds and
          // missing bounds look alike.
          return {"-inf", "inf"};
        }
      },
      bounds);
}

std::string fmt_py_float(double x) { return base::format_float_py(x); }

std::string fmt_typed_bound(std::span<const std::byte> bytes, DType dtype) {
  // The value passes through a double, so an integer beyond 2^53 may print rounded. An empty
  // optional means nothing could be decoded and becomes "?".
  const std::optional<double> first = typed_bound_first(bytes, dtype);
  return first ? fmt_py_float(*first) : std::string("?");
}

std::string fmt_unknown_autoreset_mode(std::int32_t n) {
  return "unknown autoreset mode " + std::to_string(n);
}

}  // namespace tavrel::spaces
