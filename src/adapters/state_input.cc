/*
 * Turns a resolved state plan and one observation into the value a model input receives. Pieces
 * run in plan order and share one growing float vector, so a value's position depends on the
 * widths of the pieces before it. Padding, casting, reshaping and the choice of container then
 * work on the whole vector. Errors travel as strings in std::expected, and the first one ends the
 * call with no partial result.
 */
#include "adapters/state_input.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapters/observation_lookup.h"
#include "adapters/rotation_convert.h"
#include "adapters/value_numeric.h"
#include "adapters/value_tensor_build.h"
#include "spaces/tensor_ops.h"

namespace tavrel::adapters {

namespace {

// Every value moved from the env's range [a, b] to the model's [c, d] in
// 32-bit floats, with the bounds rounded to 32 bits first. The width is
// tested even when there is nothing to map: a degenerate env range is an
// authoring fault whatever the step holds.
std::expected<void, std::string> remap_state_values(std::vector<float>& values, const PlanRange& from,
                                                    const PlanRange& to) {
  // Bounds that differ only past 32-bit precision collapse here: 1.0 and 1.00000001 both become
  // 1.0f, which gives a zero width.
  const float a = static_cast<float>(from.first);
  const float b = static_cast<float>(from.second);
  const float c = static_cast<float>(to.first);
  const float d = static_cast<float>(to.second);
  const float width = b - a;
  if (width == 0.0f) return std::unexpected(std::string("source range for an affine map has zero width"));
  // Nothing is clamped. From [0, 0.08] to [-1, 1], 0.04 gives 0.5 * 2 - 1 = 0, while 0.16 gives 3.
  for (float& v : values) v = ((v - a) / width) * (d - c) + c;
  return {};
}

std::string state_piece_too_short(const StatePiece& piece, std::uint64_t needed, std::size_t have) {
  return fmt::format("state piece '{}' needs {} elements but the runtime observation has only {} elements",
                     piece.source_path.display(), needed, have);
}

std::expected<void, std::string> append_state_piece(const StatePiece& piece, const ObservationMap& observation,
                                                    std::vector<float>& out) {
  // A zero-fill piece returns before the lookup, so its source path is not read; without a dim it
  // appends nothing.
  if (piece.zero_fill) {
    out.insert(out.end(), piece.dim.value_or(0), 0.0f);
    return {};
  }
  auto source = resolve_observation_path(observation, piece.source_path);
  if (!source) return std::unexpected(std::move(source.error()));
  auto flat = flatten_numeric(**source);
  if (!flat) return std::unexpected(std::move(flat.error()));
  std::vector<float> values = std::move(*flat);

  // The cut comes before the conversion, which must see the field's own numbers and not its
  // neighbours. Offset 7 with src_dim 1 takes [7, 8) and needs at least 8 values.
  if (piece.field_offset) {
    const std::uint64_t begin = *piece.field_offset;
    const std::uint64_t end = begin + piece.src_dim.value_or(0);
    if (values.size() < end) {
      return std::unexpected(fmt::format(
          "state layout field '{}' needs indices [{}, {}) but the runtime observation has only {} elements",
          piece.source_path.display(), begin, end, values.size()));
    }
    values = std::vector<float>(values.begin() + begin, values.begin() + end);
  }
  // Converting can change the number of values, so the index and dim below count positions in the
  // target encoding.
  if (piece.source_encoding && piece.target_encoding && *piece.source_encoding != *piece.target_encoding) {
    auto converted = convert_rotation(values, *piece.source_encoding, *piece.target_encoding);
    if (!converted) return std::unexpected(std::move(converted.error()));
    values = std::move(*converted);
  }
  // An index wins over a dim when both are set. Widening before adding 1 keeps the largest 32-bit
  // index from wrapping to 0.
  if (piece.index) {
    const std::uint64_t needed = std::uint64_t{*piece.index} + 1;
    if (values.size() < needed) return std::unexpected(state_piece_too_short(piece, needed, values.size()));
    // The element is copied into the initializer list before the vector is overwritten.
    values = {values[*piece.index]};
  } else if (piece.dim) {
    if (values.size() < *piece.dim) return std::unexpected(state_piece_too_short(piece, *piece.dim, values.size()));
    values.resize(*piece.dim);
  }
  // Equal ranges skip the call, so their width is not tested either.
  if (piece.source_range && piece.model_range && *piece.source_range != *piece.model_range) {
    if (auto ok = remap_state_values(values, *piece.source_range, *piece.model_range); !ok) return ok;
  }
  // The shared vector is written only after the steps above succeed, so a failing piece adds
  // nothing to it.
  out.insert(out.end(), values.begin(), values.end());
  return {};
}

std::string reshape_list_text(std::span<const std::int64_t> dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

}  // namespace

std::expected<std::vector<std::int64_t>, std::string> resolve_state_reshape(
    std::span<const std::int64_t> dims, std::uint64_t count) {
  std::optional<std::size_t> inferred;
  // Product of the explicit dimensions alone. Starting at 1 lets a lone -1 take the full count.
  std::uint64_t product = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const std::int64_t d = dims[i];
    if (d == -1) {
      if (inferred) return std::unexpected(std::string("reshape allows at most one -1 dimension"));
      inferred = i;
      continue;
    }
    if (d < 0) return std::unexpected(fmt::format("invalid reshape dimension {}", d));
    // Overflow is caught where it happens, so a later 0 in the list does not rescue it.
    if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(d), &product)) {
      return std::unexpected(fmt::format("reshape dimensions {} overflow", reshape_list_text(dims)));
    }
  }
  auto misfit = [&] {
    return std::unexpected(fmt::format("cannot reshape {} elements into {}", count, reshape_list_text(dims)));
  };
  std::vector<std::int64_t> out(dims.begin(), dims.end());
  if (dims.empty()) {
    if (count != 1) return misfit();
    return out;
  }
  if (inferred) {
    // The zero test must come first, since a remainder by zero is undefined. With [-1, 4], 12
    // elements give 12 / 4 = 3 and so [3, 4], while 10 leave a remainder of 2 and are refused.
    if (product == 0 || count % product != 0) return misfit();
    out[*inferred] = static_cast<std::int64_t>(count / product);
  } else if (product != count) {
    return misfit();
  }
  return out;
}

std::expected<Value, std::string> apply_state_plan(const StatePlan& plan, const ObservationMap& observation) {
  std::vector<float> values;
  for (const StatePiece& piece : plan.pieces) {
    if (auto ok = append_state_piece(piece, observation, values); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (plan.pad_to) {
    // Without this test the resize below would silently drop the values past pad_to.
    if (values.size() > *plan.pad_to) {
      return std::unexpected(fmt::format("state for '{}' has {} dims, more than pad_to={}",
                                         plan.input_path.display(), values.size(), *plan.pad_to));
    }
    values.resize(*plan.pad_to, 0.0f);
  }
  const spaces::DType dtype = spaces::parse_dtype(plan.dtype);
  if (dtype == spaces::DType::Invalid) return std::unexpected("unsupported state dtype " + plan.dtype);
  auto tensor = cast_tensor(tensor_from_f32(values), dtype);
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  if (plan.reshape) {
    // The count includes the padding: 30 values padded to 32 and reshaped by [-1, 4] become [8,
    // 4].
    auto dims = resolve_state_reshape(*plan.reshape, values.size());
    if (!dims) return std::unexpected(std::move(dims.error()));
    auto shaped = spaces::tensor_reshape(*tensor, *dims);
    if (!shaped) return std::unexpected(shaped.error().message());
    tensor = std::move(*shaped);
  }
  // The list is read back from the cast tensor, so it shows whatever the dtype did to the values.
  // The reshape has already been checked even though a flat list loses the shape.
  if (plan.container == StateContainer::List) {
    ValueList numbers;
    for (double v : tensor_to_f64(*tensor)) numbers.push_back(Value::number(v));
    return Value::list(std::move(numbers));
  }
  return Value::tensor(std::move(*tensor));
}

}  // namespace tavrel::adapters
