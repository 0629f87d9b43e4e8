// Constructors of SpaceSpec: build the record, then validate it.
#include "spaces/space_spec.h"

#include <algorithm>
#include <utility>

#include "spaces/spec_validation.h"

namespace tavrel::spaces {
namespace {

// The spec constructors assemble a record from their arguments and pass it through validated(), so
// a caller gets either a checked spec or the first error. Box bounds go through an encoding step
// before that, which can fail on its own. Members given to the Dict and Tuple constructors are
// validated again as part of the whole, so their errors carry paths below the root.
std::expected<SpaceSpec, ValidationError> validated(SpaceSpec spec) {
  if (auto ok = validate_spec(spec); !ok) return std::unexpected(std::move(ok.error()));
  return spec;
}

}  // namespace

std::expected<SpaceSpec, ValidationError> box_spec(std::vector<std::int64_t> shape, DType dtype,
                                                   BoxBoundsInput bounds) {
  // Only the bounds and dtype matter here, so a value that does not fit is reported even when the
  // shape is wrong too.
  auto resolved = resolve_box_bounds(std::move(bounds), dtype);
  if (!resolved) {
    // Reported before validation, at "Box" rather than a "$" path: the
    // record could not even be built.
    return std::unexpected(ValidationError{
        "Box", "cannot encode integer Box bounds: " + resolved.error().message()});
  }
  return validated(SpaceSpec{std::move(shape), BoxKind{std::move(*resolved)}, dtype});
}

std::expected<SpaceSpec, ValidationError> discrete_spec(std::int64_t n, std::int64_t start,
                                                        DType dtype) {
  return validated(SpaceSpec{{}, DiscreteKind{n, start}, dtype});
}

std::expected<SpaceSpec, ValidationError> multi_binary_spec(std::vector<std::int64_t> shape,
                                                            DType dtype) {
  return validated(SpaceSpec{std::move(shape), MultiBinaryKind{}, dtype});
}

// n is not checked here; zero or less is refused once multi_binary_spec validates the shape.
MultiBinaryArgs multi_binary_shape(std::int64_t n) { return MultiBinaryArgs{{n}, DType::Uint8}; }

MultiDiscreteKind multi_discrete_kind(std::vector<std::int64_t> nvec, std::vector<std::int64_t> start) {
  // {0, 0} becomes empty, while {0, 3} is kept whole, zero included. This runs before validation,
  // so the start length check only meets lists with a nonzero entry.
  if (std::all_of(start.begin(), start.end(), [](std::int64_t first) { return first == 0; })) start.clear();
  return MultiDiscreteKind{std::move(nvec), std::move(start)};
}

std::int64_t multi_discrete_start(const MultiDiscreteKind& kind, std::size_t i) {
  // The size test is what lets an empty start, the stored form of all zeros, be read like a full
  // one.
  return i < kind.start.size() ? kind.start[i] : 0;
}

std::expected<SpaceSpec, ValidationError> multi_discrete_spec(std::vector<std::int64_t> shape,
                                                              std::vector<std::int64_t> nvec,
                                                              DType dtype,
                                                              std::vector<std::int64_t> start) {
  return validated(
      SpaceSpec{std::move(shape), multi_discrete_kind(std::move(nvec), std::move(start)), dtype});
}

std::expected<SpaceSpec, ValidationError> multi_discrete_spec(
    std::expected<MultiDiscreteArgs, ValidationError> prepared) {
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return multi_discrete_spec(std::move(prepared->shape), std::move(prepared->nvec),
                             prepared->dtype, std::move(prepared->start));
}

std::expected<SpaceSpec, ValidationError> text_spec(std::string charset, std::int64_t min_length,
                                                    std::int64_t max_length) {
  return validated(
      SpaceSpec{{}, TextKind{std::move(charset), min_length, max_length}, DType::Uint8});
}

std::expected<SpaceSpec, ValidationError> dict_spec(std::map<std::string, SpaceSpec> members) {
  DictKind dict;
  dict.keys.reserve(members.size());
  dict.spaces.reserve(members.size());
  for (auto& [key, spec] : members) {
    // Map keys are const and so are copied, while the mapped specs can be moved out. Pushing both
    // in one pass keeps keys[i] paired with spaces[i].
    dict.keys.push_back(key);
    dict.spaces.push_back(std::move(spec));
  }
  return validated(SpaceSpec{{}, std::move(dict), DType::Unspecified});
}

std::expected<SpaceSpec, ValidationError> tuple_spec(std::vector<SpaceSpec> members) {
  return validated(SpaceSpec{{}, TupleKind{std::move(members)}, DType::Unspecified});
}

void spec_list_push(std::vector<SpaceSpec>& list, SpaceSpec spec) {
  list.push_back(std::move(spec));
}

}  // namespace tavrel::spaces
