// Spec validation: dispatch by kind and the checks of the non-Box kinds.
#include "spaces/spec_validation.h"

#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spaces/box_validation.h"
#include "spaces/scalar_codec.h"

namespace tavrel::spaces {
namespace {

using Result = std::expected<void, ValidationError>;

// Validation walks a spec from the top and stops at the first failed check, returned with the path
// of the node it concerns. validate_spec_at first bounds the nesting depth, then validate_node
// picks the checks for the node's kind through KindValidator. Dict and Tuple checks come back to
// validate_node for each member by way of validate_member. The whole walk shares one path string
// that grows on the way down and is cut back on the way up, so a check must leave it as it found
// it.
Result fail(std::string_view path, std::string message) {
  return std::unexpected(ValidationError{std::string(path), std::move(message)});
}

Result validate_discrete(const SpaceSpec& spec, const DiscreteKind& d, std::string_view path) {
  if (!spec.shape.empty()) return fail(path, "[Discrete] shape must be empty");
  if (spec.dtype == DType::Unspecified) return fail(path, "[Discrete] dtype must be set");
  if (spec.dtype != DType::Uint8 && spec.dtype != DType::Int32 && spec.dtype != DType::Int64) {
    return fail(path, fmt::format("[Discrete] Discrete.dtype must be an integer type; got {}",
                                  dtype_variant_name(spec.dtype)));
  }
  // Must come before n - 1 is formed: it keeps the difference non-negative, and the smallest int64
  // would overflow in the subtraction.
  if (d.n < 1) return fail(path, "[Discrete] n must be > 0");
  std::int64_t last = 0;
  // The builtin reports overflow where a plain signed addition would be undefined behaviour.
  if (__builtin_add_overflow(d.start, d.n - 1, &last)) {
    return fail(path, "[Discrete] start + (n-1) overflowed i64");
  }
  // The values form an unbroken run, so if both ends fit the dtype, everything between them does.
  // For start 0 and n 300 with Uint8, 0 passes and 299 is refused.
  for (std::int64_t value : {d.start, last}) {
    if (!check_int_range(value, spec.dtype)) {
      return fail(path, fmt::format("[Discrete] value {} does not fit dtype {}", value,
                                    dtype_text_name(spec.dtype)));
    }
  }
  return {};
}

Result validate_multi_binary(const SpaceSpec& spec, std::string_view path) {
  if (spec.shape.empty()) return fail(path, "[MultiBinary] shape must be set (rank >= 1)");
  const DType dtype = spec.dtype;
  const bool single_byte = dtype == DType::Bool || dtype == DType::Uint8 || dtype == DType::Int8;
  // Splits the refused dtypes in two: a real but wider type is named in the message, while
  // Unspecified and Invalid fall through to "must be set".
  if (!single_byte && dtype != DType::Unspecified && dtype != DType::Invalid) {
    return fail(path,
                fmt::format("[MultiBinary] dtype must be a single-byte type (bool/uint8/int8), got {}",
                            dtype_text_name(dtype)));
  }
  if (!single_byte) return fail(path, "[MultiBinary] dtype must be set");
  for (std::size_t i = 0; i < spec.shape.size(); ++i) {
    if (spec.shape[i] <= 0) return fail(path, fmt::format("[MultiBinary] shape[{}] must be > 0", i));
  }
  return {};
}

// Element j's values start[j] .. start[j] + nvec[j] - 1 (nvec[j] >= 1) lie
// in the signed 64-bit range and fit the dtype; without a start the texts
// speak of nvec alone.
Result validate_multi_discrete_range(const MultiDiscreteKind& md, std::size_t j, DType dtype,
                                     std::string_view path) {
  const std::int64_t first = multi_discrete_start(md, j);
  const std::int64_t n = md.nvec[j];
  // Zero fits every integer dtype, which the caller has already required, so only the last value
  // needs a check. A zero entry in a start list with other nonzero entries also takes this branch.
  if (first == 0) {
    if (check_int_range(n - 1, dtype)) return {};
    return fail(path, fmt::format("[MultiDiscrete] nvec[{}] - 1 = {} does not fit dtype {}", j, n - 1,
                                  dtype_text_name(dtype)));
  }
  // The first value needs its own check, because the last one can fit when it does not: with
  // Uint8, start -1 and nvec 3 end at 1.
  if (!check_int_range(first, dtype)) {
    return fail(path, fmt::format("[MultiDiscrete] start[{}] = {} does not fit dtype {}", j, first,
                                  dtype_text_name(dtype)));
  }
  std::int64_t last = 0;
  // With Int64, a start of 9223372036854775807 passes the check above, and nvec 2 then overflows
  // here.
  if (__builtin_add_overflow(first, n - 1, &last)) {
    return fail(path, fmt::format("[MultiDiscrete] start[{}] + (nvec[{}]-1) overflowed i64", j, j));
  }
  if (!check_int_range(last, dtype)) {
    return fail(path, fmt::format("[MultiDiscrete] start[{}] + nvec[{}] - 1 = {} does not fit dtype {}", j, j,
                                  last, dtype_text_name(dtype)));
  }
  return {};
}

Result validate_multi_discrete(const SpaceSpec& spec, const MultiDiscreteKind& md,
                               std::string_view path) {
  if (spec.shape.empty()) return fail(path, "[MultiDiscrete] shape must be set (rank >= 1)");
  if (spec.dtype == DType::Unspecified) return fail(path, "[MultiDiscrete] dtype must be set");
  if (!is_integer_dtype(spec.dtype)) {
    return fail(path, fmt::format("[MultiDiscrete] dtype must be an integer type, got {}",
                                  dtype_text_name(spec.dtype)));
  }
  std::int64_t numel = 1;
  for (std::size_t i = 0; i < spec.shape.size(); ++i) {
    // Refusing extents below 1 before multiplying keeps numel at 1 or more, so the later cast to
    // unsigned cannot change its value.
    if (spec.shape[i] < 1) {
      return fail(path, fmt::format("[MultiDiscrete] MultiDiscrete.shape[{}] must be > 0", i));
    }
    if (__builtin_mul_overflow(numel, spec.shape[i], &numel)) {
      return fail(path, "MultiDiscrete.shape product overflowed");
    }
  }
  if (md.nvec.empty()) return fail(path, "[MultiDiscrete] nvec must be non-empty");
  // Checked before the loop because multi_discrete_start reads 0 past the end of the list, which
  // would hide a start that is too short.
  if (!md.start.empty() && md.start.size() != md.nvec.size()) {
    return fail(path, "[MultiDiscrete] start length mismatch: expected len(start) == len(nvec)");
  }
  for (std::size_t j = 0; j < md.nvec.size(); ++j) {
    // The range check subtracts 1 from the count and relies on it being at least 1.
    if (md.nvec[j] < 1) return fail(path, fmt::format("[MultiDiscrete] nvec[{}] must be > 0", j));
    if (auto range = validate_multi_discrete_range(md, j, spec.dtype, path); !range) return range;
  }
  // Comes after the per-element checks, so shape {3} with nvec {2, 0} reports nvec[1] and not the
  // wrong count.
  if (static_cast<std::uint64_t>(numel) != md.nvec.size()) {
    return fail(path, "[MultiDiscrete] shape mismatch: expected len(nvec) == numel(shape)");
  }
  return {};
}

Result validate_text(const SpaceSpec& spec, const TextKind& t, std::string_view path) {
  if (!spec.shape.empty()) return fail(path, "[Text] shape must be empty");
  if (spec.dtype != DType::Uint8) return fail(path, "[Text] dtype must be uint8");
  // A Text space may allow the empty text (Gymnasium's min_length=0).
  if (t.min_length < 0) return fail(path, "[Text] min_length must be >= 0");
  // A maximum of 0 is refused even though a minimum of 0 is allowed, so a space of nothing but the
  // empty text is not valid.
  if (t.max_length < 1) return fail(path, "[Text] max_length must be > 0");
  if (t.max_length < t.min_length) return fail(path, "[Text] min_length must be <= max_length");
  return {};
}

// Declared ahead because the member checks and validate_node call each other.
Result validate_node(const SpaceSpec& spec, std::string& path);

// A member's checks at its own path: the path grows in place and is put
// back afterwards, so validating a deep spec costs time linear in its size.
template <class Append>
Result validate_member(const SpaceSpec& member, std::string& path, Append append) {
  const std::size_t parent_length = path.size();
  append(path);
  Result result = validate_node(member, path);
  // Runs on failure too; fail() has copied the path into the error by then. For member "obs" the
  // path goes from "$" to "$.obs", and cutting to length 1 gives "$" back.
  path.resize(parent_length);
  return result;
}

Result validate_dict(const SpaceSpec& spec, const DictKind& d, std::string& path) {
  if (!spec.shape.empty()) return fail(path, "[Dict] shape must be empty");
  if (spec.dtype != DType::Unspecified) return fail(path, "[Dict] dtype must be 'UNSPECIFIED'");
  // The loop indexes spaces by the position of the key, so unequal lengths must be refused first.
  if (d.keys.size() != d.spaces.size()) return fail(path, "[Dict] keys/spaces length mismatch");
  // One member at a time: a failure inside an early member is reported
  // before a duplicate key further on.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < d.keys.size(); ++i) {
    const std::string& key = d.keys[i];
    if (key.empty()) return fail(path, "[Dict] keys must be non-empty");
    // The set holds views into d.keys, which the walk does not change, so no key text is copied.
    // insert gives false when an equal key is already there.
    if (!seen.insert(key).second) {
      return fail(path, fmt::format("[Dict] keys must be unique; duplicate: {}", key));
    }
    auto r = validate_member(d.spaces[i], path, [&key](std::string& at) { append_dict_member(at, key); });
    if (!r) return r;
  }
  return {};
}

Result validate_tuple(const SpaceSpec& spec, const TupleKind& t, std::string& path) {
  if (!spec.shape.empty()) return fail(path, "[Tuple] shape must be empty");
  if (spec.dtype != DType::Unspecified) return fail(path, "[Tuple] dtype must be 'UNSPECIFIED'");
  for (std::size_t i = 0; i < t.spaces.size(); ++i) {
    auto r = validate_member(t.spaces[i], path, [i](std::string& at) { append_tuple_member(at, i); });
    if (!r) return r;
  }
  return {};
}

// std::visit needs a call for every alternative of SpaceKind, so a new kind does not compile until
// it has an overload here. The references are only used during that one visit.
struct KindValidator {
  const SpaceSpec& spec;
  std::string& path;

  Result operator()(std::monostate) const { return fail(path, "spec must be set"); }
  Result operator()(const BoxKind& b) const { return validate_box_at(spec, b, path); }
  Result operator()(const DiscreteKind& d) const { return validate_discrete(spec, d, path); }
  Result operator()(const MultiBinaryKind&) const { return validate_multi_binary(spec, path); }
  Result operator()(const MultiDiscreteKind& m) const {
    return validate_multi_discrete(spec, m, path);
  }
  Result operator()(const TextKind& t) const { return validate_text(spec, t, path); }
  Result operator()(const DictKind& d) const { return validate_dict(spec, d, path); }
  Result operator()(const TupleKind& t) const { return validate_tuple(spec, t, path); }
};

Result validate_node(const SpaceSpec& spec, std::string& path) {
  return std::visit(KindValidator{spec, path}, spec.kind);
}

}  // namespace

// Recurses at most `levels` + 1 deep, whatever the spec's depth.
bool spec_nests_deeper_than(const SpaceSpec& spec, std::size_t levels) {
  // No levels left means this node itself is beyond the limit. With levels = 1 a leaf or an empty
  // Dict passes, while a Dict with one member hands 0 down and is too deep.
  if (levels == 0) return true;
  const std::vector<SpaceSpec>* members = nullptr;
  if (const auto* dict = std::get_if<DictKind>(&spec.kind)) members = &dict->spaces;
  if (const auto* tuple = std::get_if<TupleKind>(&spec.kind)) members = &tuple->spaces;
  if (members == nullptr) return false;
  for (const SpaceSpec& member : *members) {
    if (spec_nests_deeper_than(member, levels - 1)) return true;
  }
  return false;
}

std::string spec_depth_limit_message(std::string_view kind) {
  return fmt::format("[{}] spaces nest deeper than the limit of {} levels", kind, kMaxSpecDepth);
}

Result validate_spec(const SpaceSpec& spec) { return validate_spec_at(spec, kRootPath); }

// Reported paths continue from the given one: starting at "$.obs", a failure in tuple member 1
// appears at "$.obs[1]".
Result validate_spec_at(const SpaceSpec& spec, std::string_view path) {
  // Checked first and without following the members down: every recursive
  // check below, and every later walk over the spec, stays within the limit.
  if (spec_nests_deeper_than(spec, kMaxSpecDepth)) {
    // With a limit of at least one level, only a spec with members can exceed it, so a kind other
    // than Dict is a Tuple here.
    return fail(path, spec_depth_limit_message(std::holds_alternative<DictKind>(spec.kind) ? "Dict" : "Tuple"));
  }
  // The walk needs a string it can extend and cut, so the caller's view is copied once here.
  std::string at(path);
  return validate_node(spec, at);
}

}  // namespace tavrel::spaces
