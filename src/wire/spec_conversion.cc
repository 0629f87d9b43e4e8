// Space specification conversion. Towards the wire everything is copied;
// from the wire the checks run in the order peers rely on for their error
// texts: dtype number, bound shapes and lengths (or members), then the
// validation of the whole converted spec.
#include "wire/spec_conversion.h"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "spaces/spec_validation.h"
#include "spaces/validation_error.h"
#include "wire/bound_bytes.h"

namespace tavrel::wire {
namespace {

using spaces::DType;

// Joins several lambdas into one visitor, so std::visit picks the lambda by the type of the held
// alternative. The using declaration puts all call operators into one overload set; without it the
// call would be ambiguous. The visitors below have no generic fallback, so an alternative that
// none of their lambdas accepts stops the build.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Writes the elements one after another with no separators or count, in the order of `values`.
// Three Float32 bounds therefore reserve 12 bytes. The reader recovers the count from the length
// and the dtype.
spaces_pb::Bytes floats_to_bytes(const std::vector<double>& values, DType dtype) {
  spaces_pb::Bytes out;
  out.reserve(values.size() * spaces::element_size(dtype));
  for (double v : values) {
    const spaces::Bytes one = bound_to_dtype_bytes(v, dtype);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

spaces_pb::BoxSpec::Bounds bounds_to_wire(const spaces::BoxBounds& bounds, DType dtype) {
  using Wire = spaces_pb::BoxSpec::Bounds;
  // Five bound forms become three wire members, because float bounds and typed bounds share the
  // same messages. Which form comes back is decided by the dtype on decoding, not by anything
  // written here. The unbounded flag names its bool alternative explicitly, so a false flag still
  // selects that member and stays distinct from no bounds at all.
  return std::visit(
      Overloaded{
          [](const std::monostate&) { return Wire{}; },
          [](const spaces::UnboundedBounds& b) { return Wire(std::in_place_type<bool>, b.flag); },
          [&](const spaces::UniformBounds& b) {
            return Wire(spaces_pb::UniformBounds{bound_to_dtype_bytes(b.low, dtype),
                                                 bound_to_dtype_bytes(b.high, dtype)});
          },
          [&](const spaces::ElementwiseBounds& b) {
            return Wire(spaces_pb::ElementwiseBounds{floats_to_bytes(b.low, dtype),
                                                     floats_to_bytes(b.high, dtype)});
          },
          [](const spaces::TypedUniformBounds& b) {
            // Typed bounds already hold element bytes, so they are copied without looking at the
            // dtype.
            return Wire(spaces_pb::UniformBounds{b.low, b.high});
          },
          [](const spaces::TypedElementwiseBounds& b) {
            return Wire(spaces_pb::ElementwiseBounds{b.low, b.high});
          },
      },
      bounds);
}

// Inverse of floats_to_bytes, called only for float dtypes and after check_bounds_bytes has
// accepted the lengths.
std::vector<double> bytes_to_floats(const spaces_pb::Bytes& bytes, DType dtype) {
  const std::size_t size = spaces::element_size(dtype);
  std::vector<double> out;
  out.reserve(bytes.size() / size);
  const std::span<const std::byte> all(bytes);
  // Only whole elements are read: for 10 bytes of Float32 the loop stops after offsets 0 and 4,
  // since 8 + 4 exceeds 10.
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    out.push_back(float_from_dtype_bytes(all.subspan(at, size), dtype));
  }
  return out;
}

// Element count of elementwise bounds under `shape`, or the reason it has none.
std::expected<std::uint64_t, ProtocolError> elementwise_count(const std::vector<std::int64_t>& shape) {
  // Without this check an empty shape would pass through the loops below and yield a count of 1.
  if (shape.empty()) {
    return std::unexpected(ProtocolError::decode("typed elementwise Box bounds require a non-empty shape"));
  }
  // Runs over the whole shape before any multiplication. Later steps depend on it: the cast to
  // unsigned keeps the value only for dimensions that are not negative, and the overflow test
  // divides by each dimension. The error names the first bad index.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] <= 0) {
      return std::unexpected(
          ProtocolError::decode(fmt::format("typed elementwise Box bounds shape[{}] must be > 0", i)));
    }
  }
  std::uint64_t count = 1;
  for (std::int64_t dim : shape) {
    const auto d = static_cast<std::uint64_t>(dim);
    // Divides instead of multiplying, because an unsigned product would wrap unnoticed. For a
    // shape of {2^32, 2^32} the second round compares 2^32 with 2^32 - 1 and reports the overflow.
    if (count > std::numeric_limits<std::uint64_t>::max() / d) {
      return std::unexpected(ProtocolError::decode("typed elementwise Box bounds shape product overflowed"));
    }
    count *= d;
  }
  return count;
}

// Takes the shape and dtype from the enclosing SpaceSpec, because the bounds message holds bare
// bytes that cannot be interpreted without them.
std::expected<spaces::BoxBounds, ProtocolError> bounds_from_wire(
    const spaces_pb::BoxSpec::Bounds& bounds, const std::vector<std::int64_t>& shape, DType dtype) {
  using Result = std::expected<spaces::BoxBounds, ProtocolError>;
  // Float dtypes are turned into doubles. Other dtypes keep their bytes, since a double cannot
  // represent every 64-bit integer exactly.
  const bool is_float = spaces::is_float_dtype(dtype);
  return std::visit(
      Overloaded{
          [](const std::monostate&) -> Result { return spaces::BoxBounds{}; },
          [](bool flag) -> Result { return spaces::BoxBounds(spaces::UnboundedBounds{flag}); },
          [&](const spaces_pb::UniformBounds& b) -> Result {
            // A uniform bound is one element whatever the shape, hence the count of 1. The check
            // comes before the conversion, which reads the bytes as one element of the dtype.
            if (auto ok = check_bounds_bytes(b.low.size(), b.high.size(), 1, dtype); !ok) {
              return std::unexpected(std::move(ok.error()));
            }
            if (is_float) {
              return spaces::BoxBounds(spaces::UniformBounds{float_from_dtype_bytes(b.low, dtype),
                                                             float_from_dtype_bytes(b.high, dtype)});
            }
            return spaces::BoxBounds(spaces::TypedUniformBounds{b.low, b.high});
          },
          [&](const spaces_pb::ElementwiseBounds& b) -> Result {
            // The count has to be known before the lengths can be judged, so a bad shape is
            // reported ahead of a bad length.
            auto count = elementwise_count(shape);
            if (!count) return std::unexpected(std::move(count.error()));
            if (auto ok = check_bounds_bytes(b.low.size(), b.high.size(), *count, dtype); !ok) {
              return std::unexpected(std::move(ok.error()));
            }
            if (is_float) {
              return spaces::BoxBounds(spaces::ElementwiseBounds{bytes_to_floats(b.low, dtype),
                                                                 bytes_to_floats(b.high, dtype)});
            }
            return spaces::BoxBounds(spaces::TypedElementwiseBounds{b.low, b.high});
          },
      },
      bounds);
}

// Converts the members in order and stops at the first failure, discarding those already
// converted. Each member goes through space_spec_from_wire, so it is validated by itself before
// its parent is; a fault in a member is thus reported ahead of one in the dict or tuple around it.
std::expected<std::vector<spaces::SpaceSpec>, ProtocolError> members_from_wire(
    const std::vector<spaces_pb::SpaceSpec>& members) {
  std::vector<spaces::SpaceSpec> out;
  out.reserve(members.size());
  for (const spaces_pb::SpaceSpec& member : members) {
    auto converted = space_spec_from_wire(member);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

// Receives the whole wire spec because Box needs the shape, which lies outside its own message. A
// spec with no member selected is not an error at this point; it becomes an empty kind and goes on
// to validate_spec.
std::expected<spaces::SpaceKind, ProtocolError> kind_from_wire(const spaces_pb::SpaceSpec& wire,
                                                               DType dtype) {
  using Result = std::expected<spaces::SpaceKind, ProtocolError>;
  return std::visit(
      Overloaded{
          [](const std::monostate&) -> Result { return spaces::SpaceKind{}; },
          [&](const spaces_pb::BoxSpec& box) -> Result {
            auto bounds = bounds_from_wire(box.bounds, wire.shape, dtype);
            if (!bounds) return std::unexpected(std::move(bounds.error()));
            return spaces::SpaceKind(spaces::BoxKind{std::move(*bounds)});
          },
          [](const spaces_pb::DiscreteSpec& d) -> Result {
            return spaces::SpaceKind(spaces::DiscreteKind{d.n, d.start});
          },
          [](const spaces_pb::MultiBinarySpec&) -> Result {
            return spaces::SpaceKind(spaces::MultiBinaryKind{});
          },
          [](const spaces_pb::MultiDiscreteSpec& m) -> Result {
            // The start list may be empty here, when the peer did not send it.
            return spaces::SpaceKind(spaces::multi_discrete_kind(m.nvec, m.start));
          },
          [](const spaces_pb::TextSpec& t) -> Result {
            // TextKind takes the charset first, whereas the wire record has it last, so the
            // arguments are deliberately not in wire order.
            return spaces::SpaceKind(spaces::TextKind{t.charset, t.min_length, t.max_length});
          },
          [](const spaces_pb::DictSpec& d) -> Result {
            auto members = members_from_wire(d.spaces);
            if (!members) return std::unexpected(std::move(members.error()));
            // Keys and members are passed on without comparing their counts, which leaves that to
            // the validation of the finished spec.
            return spaces::SpaceKind(spaces::DictKind{d.keys, std::move(*members)});
          },
          [](const spaces_pb::TupleSpec& t) -> Result {
            auto members = members_from_wire(t.spaces);
            if (!members) return std::unexpected(std::move(members.error()));
            return spaces::SpaceKind(spaces::TupleKind{std::move(*members)});
          },
      },
      wire.spec);
}

// Recurses through space_spec_to_wire and keeps the order, on which the pairing of dict keys with
// their spaces depends.
std::vector<spaces_pb::SpaceSpec> members_to_wire(const std::vector<spaces::SpaceSpec>& members) {
  std::vector<spaces_pb::SpaceSpec> out;
  out.reserve(members.size());
  for (const spaces::SpaceSpec& member : members) out.push_back(space_spec_to_wire(member));
  return out;
}

}  // namespace

// Has no failure path and does not validate, so an inconsistent spec is written as it stands and
// it is the receiver that refuses it.
spaces_pb::SpaceSpec space_spec_to_wire(const spaces::SpaceSpec& spec) {
  spaces_pb::SpaceSpec wire;
  wire.shape = spec.shape;
  // The enumerator's value is the wire number, so renumbering spaces::DType would change what
  // peers read. space_spec_from_wire relies on the same match when it casts back.
  wire.dtype = static_cast<std::int32_t>(spec.dtype);
  using WireSpec = spaces_pb::SpaceSpec::Spec;
  wire.spec = std::visit(
      Overloaded{
          [](const std::monostate&) { return WireSpec{}; },
          [&](const spaces::BoxKind& box) {
            // The bounds are encoded with the dtype of this very spec; a Box nested in a dict or
            // tuple uses its own, since each member is converted by a separate call.
            return WireSpec(spaces_pb::BoxSpec{bounds_to_wire(box.bounds, spec.dtype)});
          },
          [](const spaces::DiscreteKind& d) { return WireSpec(spaces_pb::DiscreteSpec{d.n, d.start}); },
          [](const spaces::MultiBinaryKind&) { return WireSpec(spaces_pb::MultiBinarySpec{}); },
          [](const spaces::MultiDiscreteKind& m) {
            return WireSpec(spaces_pb::MultiDiscreteSpec{m.nvec, m.start});
          },
          [](const spaces::TextKind& t) {
            return WireSpec(spaces_pb::TextSpec{t.min_length, t.max_length, t.charset});
          },
          [](const spaces::DictKind& d) {
            return WireSpec(spaces_pb::DictSpec{d.keys, members_to_wire(d.spaces)});
          },
          [](const spaces::TupleKind& t) { return WireSpec(spaces_pb::TupleSpec{members_to_wire(t.spaces)}); },
      },
      spec.kind);
  return wire;
}

std::expected<spaces::SpaceSpec, ProtocolError> space_spec_from_wire(const spaces_pb::SpaceSpec& wire) {
  // The range is checked on the raw number, before the cast, so that no value outside the
  // enumeration reaches the element size and bound conversions. A dtype of -1 fails here, while 0,
  // the value of an absent field, passes.
  if (wire.dtype < 0 || wire.dtype > static_cast<std::int32_t>(DType::Float64)) {
    return std::unexpected(ProtocolError::decode(fmt::format("unknown proto dtype value: {}", wire.dtype)));
  }
  const auto dtype = static_cast<DType>(wire.dtype);
  auto kind = kind_from_wire(wire, dtype);
  if (!kind) return std::unexpected(std::move(kind.error()));

  spaces::SpaceSpec spec;
  spec.shape = wire.shape;
  spec.dtype = dtype;
  spec.kind = std::move(*kind);
  // Runs last because it needs shape, dtype and kind together. Its error is rewritten as a decode
  // error, so callers see one error type for malformed bytes and for invalid specs.
  if (auto valid = spaces::validate_spec(spec); !valid) {
    return std::unexpected(ProtocolError::decode(spaces::fmt_validation_error(valid.error())));
  }
  return spec;
}

}  // namespace tavrel::wire
