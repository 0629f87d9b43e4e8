// Box value check. Two implementations with one result: the reference one
// decodes every element to a Scalar and compares it exactly; the fast one
// scans the raw elements (value_check_box_scan.h) and builds a message only
// for the element it reports, confirmed by the exact comparison. Both share
// the form, shape and dtype rules here and the element bounds of
// value_check_box_bounds.h.
#include "spaces/value_check_box.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "spaces/scalar_codec.h"
#include "spaces/scalar_compare.h"
#include "spaces/tensor_gather.h"
#include "spaces/value_check_box_bounds.h"
#include "spaces/value_check_box_scan.h"

namespace tavrel::spaces {
namespace {

std::string shape_text(std::span<const std::int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::string nan_message(std::size_t i) { return fmt::format("Box value at element {} is NaN", i); }

// The form, shape and dtype rules, which both implementations share: the
// Hard result of the first one broken, or the tensor to scan.
std::expected<const Tensor*, ValueCheck> box_tensor(const SpaceSpec& spec, const ValueTree& value,
                                                    std::string_view path) {
  const Tensor* tensor = value.as_tensor();
  if (tensor == nullptr) return std::unexpected(ValueCheck::hard_at(path, "expected Box value"));
  if (tensor->shape() != spec.shape) {
    return std::unexpected(ValueCheck::hard_at(path, fmt::format("shape mismatch: expected {}, got {}",
                                                  shape_text(spec.shape),
                                                  shape_text(tensor->shape()))));
  }
  if (tensor->dtype() != spec.dtype) {
    return std::unexpected(ValueCheck::hard_at(path, fmt::format("dtype mismatch: expected {}, got {}",
                                                  dtype_variant_name(spec.dtype),
                                                  dtype_variant_name(tensor->dtype()))));
  }
  if (tensor->dtype() == DType::Unspecified) {
    return std::unexpected(ValueCheck::hard_at(path, "Box value dtype is unspecified"));
  }
  return tensor;
}

// The out-of-bounds message of element i, decided by the exact comparison so
// that the side named is the one the reference check names; nullopt when the
// exact comparison finds the element inside after all.
std::optional<std::string> outside_message(const BoxBounds& bounds, DType dtype,
                                           std::span<const std::byte> bytes, std::size_t i) {
  const std::size_t size = element_size(dtype);
  const Scalar element = typed_elements(bytes.subspan(i * size, size), dtype).value()[0];
  const auto [low, high] = box_bounds_at(bounds, dtype, i);
  if (low && compare_scalars(*low, element, dtype) == std::partial_ordering::greater) {
    return fmt::format("Box value at element {} out of bounds: below low bound", i);
  }
  if (high && compare_scalars(element, *high, dtype) == std::partial_ordering::greater) {
    return fmt::format("Box value at element {} out of bounds: above high bound", i);
  }
  return std::nullopt;
}

}  // namespace

ValueCheck check_box_value(const SpaceSpec& spec, const BoxKind& box, const ValueTree& value,
                           std::string_view path) {
  if constexpr (std::endian::native != std::endian::little) {
    return check_box_value_reference(spec, box, value, path);
  }
  auto tensor = box_tensor(spec, value, path);
  if (!tensor) return std::move(tensor.error());
  const DType dtype = (*tensor)->dtype();
  const std::uint64_t count = numel(**tensor);
  if (auto message = malformed_box_bounds(box.bounds, dtype, count)) return ValueCheck::hard_at(path, std::move(*message));

  const ContiguousBytes bytes = contiguous_bytes(**tensor);
  const std::size_t size = element_size(dtype);
  if (size == 0 || bytes.size() != count * size) {
    return check_box_value_reference(spec, box, value, path);
  }
  const auto scan = scan_box_elements(box.bounds, dtype, bytes.data(), count);
  if (!scan) return check_box_value_reference(spec, box, value, path);
  if (scan->nan) return ValueCheck::hard_at(path, nan_message(*scan->nan));
  if (!scan->outside) return ValueCheck::valid();
  auto message = outside_message(box.bounds, dtype, bytes.span(), *scan->outside);
  // The scan and the exact comparison always agree. Should they not, debug
  // builds stop here so that tests see it, and release builds let the exact
  // check decide.
  assert(message.has_value());
  if (!message) return check_box_value_reference(spec, box, value, path);
  return ValueCheck::soft(ValidationError{std::string(path), std::move(*message)});
}

ValueCheck check_box_value_reference(const SpaceSpec& spec, const BoxKind& box,
                                     const ValueTree& value, std::string_view path) {
  auto tensor = box_tensor(spec, value, path);
  if (!tensor) return std::move(tensor.error());
  const DType dtype = (*tensor)->dtype();

  const std::uint64_t count = numel(**tensor);
  auto bounds = derive_box_bounds(box.bounds, dtype, count);
  if (!bounds) return ValueCheck::hard_at(path, std::move(bounds.error()));

  const ContiguousBytes bytes = contiguous_bytes(**tensor);
  auto elements = typed_elements(bytes.span(), dtype);
  if (!elements) return ValueCheck::hard_at(path, "cannot decode Box value: " + elements.error().message());

  // A NaN anywhere is Hard even after a bounds violation was found, so the
  // scan goes on to the end; only the first bounds violation is kept.
  std::optional<std::string> out_of_bounds;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const Scalar& element = (*elements)[i];
    if (element.is_float() && std::isnan(element.as_float())) return ValueCheck::hard_at(path, nan_message(i));
    if (out_of_bounds) continue;
    const ElementBound& low = bounds->low_at(i);
    const ElementBound& high = bounds->high_at(i);
    if (low && compare_scalars(*low, element, dtype) == std::partial_ordering::greater) {
      out_of_bounds = fmt::format("Box value at element {} out of bounds: below low bound", i);
    } else if (high && compare_scalars(element, *high, dtype) == std::partial_ordering::greater) {
      out_of_bounds = fmt::format("Box value at element {} out of bounds: above high bound", i);
    }
  }
  if (out_of_bounds) {
    return ValueCheck::soft(ValidationError{std::string(path), std::move(*out_of_bounds)});
  }
  return ValueCheck::valid();
}

}  // namespace tavrel::spaces
