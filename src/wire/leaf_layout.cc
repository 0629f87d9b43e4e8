// Leaf slab layout: strides and the names shown in codec messages.
#include "wire/leaf_layout.h"

#include <fmt/format.h>

#include "spaces/dtype.h"

namespace tavrel::wire {
namespace {

// Product of the dimensions, or nullopt for a negative dimension or an
// overflow.
std::optional<std::uint64_t> checked_numel(std::span<const std::int64_t> shape) {
  // Starting from 1 makes the empty shape of a scalar count as one element.
  std::uint64_t product = 1;
  for (std::int64_t dim : shape) {
    // Tested before the cast, which would turn -1 into 2^64 - 1.
    if (dim < 0) return std::nullopt;
    // Dimensions are multiplied in order, so {2^62, 8, 0} overflows at the second step and is
    // refused although its full product is 0.
    if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(dim), &product)) {
      return std::nullopt;
    }
  }
  return product;
}

ProtocolError no_fixed_numel(const spaces::SpaceSpec& leaf) {
  return ProtocolError::decode(fmt::format("no fixed numel for {}", space_kind_name(leaf)));
}

// The element count may fit where the bytes do not: 2^62 Float64 elements need 2^65 bytes.
std::expected<std::uint64_t, ProtocolError> times(std::uint64_t count, std::uint64_t size) {
  std::uint64_t stride = 0;
  if (__builtin_mul_overflow(count, size, &stride)) {
    return std::unexpected(ProtocolError::decode("leaf stride overflow"));
  }
  return stride;
}

}  // namespace

std::string_view space_kind_name(const spaces::SpaceSpec& spec) {
  static constexpr std::string_view kNames[] = {
      "Unspecified", "Box", "Discrete", "MultiBinary", "MultiDiscrete", "Text", "Dict", "Tuple",
  };
  // The names are looked up by the position of the kind in its variant, so the table must keep the
  // order of the alternatives and have an entry for each; a missing one would be read past the
  // end.
  return kNames[spec.kind.index()];
}

std::string shape_text(std::span<const std::int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::expected<std::uint64_t, ProtocolError> leaf_stride(const spaces::SpaceSpec& leaf) {
  const std::uint64_t element = spaces::element_size(leaf.dtype);
  if (spaces::spec_kind<spaces::BoxKind>(leaf) != nullptr) {
    const auto numel = checked_numel(leaf.shape);
    if (!numel) return std::unexpected(no_fixed_numel(leaf));
    return times(*numel, element);
  }
  if (spaces::spec_kind<spaces::MultiBinaryKind>(leaf) != nullptr) {
    const auto numel = checked_numel(leaf.shape);
    if (!numel) return std::unexpected(no_fixed_numel(leaf));
    // Flags take one byte each, so the count is already the stride and needs no second
    // multiplication.
    return *numel;
  }
  if (spaces::spec_kind<spaces::DiscreteKind>(leaf) != nullptr) return element;
  if (const auto* md = spaces::spec_kind<spaces::MultiDiscreteKind>(leaf)) {
    // The number of entries counts here, not their values.
    return times(md->nvec.size(), element);
  }
  return std::unexpected(no_fixed_numel(leaf));
}

}  // namespace tavrel::wire
