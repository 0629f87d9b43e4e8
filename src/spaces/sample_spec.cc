// sample_spec: the per-kind samplers and the recursion over composites.
#include "spaces/sample_spec.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "spaces/sample_box.h"
#include "spaces/sample_error.h"
#include "spaces/sample_text.h"
#include "spaces/tensor_size_math.h"
#include "spaces/uniform_int.h"

namespace tavrel::spaces {
namespace {

using Sampled = std::expected<ValueTree, SampleError>;

// Declared ahead because the Dict and Tuple samplers call it for their members while it calls them
// in turn.
Sampled sample_value(const SpaceSpec& spec, SampleRng& rng, const SampleCheck& keep_going);

Sampled sample_discrete(const DiscreteKind& d, SampleRng& rng) {
  // Has to come before the cast below, where n = -1 would turn into a range of 2^64 - 1 values.
  if (d.n < 1) return std::unexpected(SampleError::empty_discrete(d.n));
  // uniform_int(start, start + n - 1) without forming start + n - 1: the range
  // is n itself, and the sum wraps instead of overflowing for a start near the
  // top that validation would refuse.
  const std::uint64_t offset =
      uniform_internal::offset_below_u64(rng, static_cast<std::uint64_t>(d.n));
  // With start = 5 and n = 3 the offset is 0, 1 or 2 and the result 5, 6 or 7. A negative start
  // works too, since the unsigned sum converts back to the signed value.
  return ValueTree::discrete(static_cast<std::int64_t>(static_cast<std::uint64_t>(d.start) + offset));
}

Sampled sample_multi_binary(const SpaceSpec& spec, SampleRng& rng) {
  // Both shape checks come before the reserve and the first draw, so a bad shape leaves the
  // generator where it was.
  if (auto dims = check_dims_non_negative(spec.shape); !dims) {
    return std::unexpected(SampleError::carried(dims.error().message()));
  }
  auto count = checked_product(spec.shape);
  if (!count) return std::unexpected(SampleError::carried(count.error().message()));
  std::vector<std::uint8_t> flags;
  flags.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Each flag costs one 32-bit draw and keeps only its top bit, so the shift leaves 0 or 1.
    // Taking several flags from one word would change the values a seed gives.
    flags.push_back(static_cast<std::uint8_t>(rng.draw_u32() >> 31));
  }
  return ValueTree::multi_binary(std::move(flags));
}

Sampled sample_multi_discrete(const MultiDiscreteKind& md, SampleRng& rng) {
  std::vector<std::int64_t> values;
  values.reserve(md.nvec.size());
  for (std::size_t i = 0; i < md.nvec.size(); ++i) {
    const std::int64_t entry = md.nvec[i];
    // Checked entry by entry, so the draws for earlier entries remain consumed when a later one is
    // 0 or negative.
    if (entry <= 0) return std::unexpected(SampleError::non_positive_dimension());
    // Added as unsigned words: a valid spec keeps the sum in range, and an
    // unchecked one wraps instead of overflowing.
    const auto drawn = static_cast<std::uint64_t>(uniform_int_exclusive(rng, 0, entry));
    // An entry of 3 with start -1 draws 0 to 2 and stores -1 to 1.
    values.push_back(static_cast<std::int64_t>(drawn + static_cast<std::uint64_t>(multi_discrete_start(md, i))));
  }
  return ValueTree::multi_discrete(std::move(values));
}

Sampled sample_dict(const DictKind& d, SampleRng& rng, const SampleCheck& keep_going) {
  ValueDict members;
  // Keys and spaces are paired by index, and the shorter list sets the count, so neither is read
  // past its end.
  const std::size_t count = std::min(d.keys.size(), d.spaces.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Members are drawn in list order from the one generator, so reordering them changes the
    // values a seed gives.
    Sampled member = sample_value(d.spaces[i], rng, keep_going);
    // The member's error is passed up as it is, and the members sampled so far are dropped.
    if (!member) return member;
    // For a repeated key the later value replaces the earlier one, though both were drawn.
    members.insert_or_assign(d.keys[i], std::move(*member));
  }
  return ValueTree::dict(std::move(members));
}

Sampled sample_tuple(const TupleKind& t, SampleRng& rng, const SampleCheck& keep_going) {
  ValueList members;
  members.reserve(t.spaces.size());
  for (const SpaceSpec& member_spec : t.spaces) {
    Sampled member = sample_value(member_spec, rng, keep_going);
    if (!member) return member;
    members.push_back(std::move(*member));
  }
  return ValueTree::tuple(std::move(members));
}

// Picks the sampler by the kind held in the spec. Box and MultiBinary receive the whole spec
// because their shape lives there and not in the kind. The keep_going check is handed down through
// composites, and here only text sampling receives it.
Sampled sample_value(const SpaceSpec& spec, SampleRng& rng, const SampleCheck& keep_going) {
  return std::visit(
      [&](const auto& kind) -> Sampled {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, std::monostate>) {
          return std::unexpected(SampleError::spec_missing());
        } else if constexpr (std::is_same_v<K, BoxKind>) {
          auto tensor = sample_box(spec, rng);
          if (!tensor) return std::unexpected(std::move(tensor.error()));
          return ValueTree::tensor(std::move(*tensor));
        } else if constexpr (std::is_same_v<K, DiscreteKind>) {
          return sample_discrete(kind, rng);
        } else if constexpr (std::is_same_v<K, MultiBinaryKind>) {
          return sample_multi_binary(spec, rng);
        } else if constexpr (std::is_same_v<K, MultiDiscreteKind>) {
          return sample_multi_discrete(kind, rng);
        } else if constexpr (std::is_same_v<K, TextKind>) {
          auto text = sample_text(kind, rng, keep_going);
          // Stopping on request is the one way text sampling is taken to fail, so an empty result
          // always becomes the interrupted error.
          if (!text) return std::unexpected(SampleError::interrupted());
          return ValueTree::text(std::move(*text));
        } else if constexpr (std::is_same_v<K, DictKind>) {
          return sample_dict(kind, rng, keep_going);
        } else {
          // A kind added to the variant without its own branch stops the build here instead of
          // being treated as a Tuple.
          static_assert(std::is_same_v<K, TupleKind>);
          return sample_tuple(kind, rng, keep_going);
        }
      },
      spec.kind);
}

}  // namespace

std::expected<ValueTree, ValidationError> sample_spec(const SpaceSpec& spec, SampleRng& rng) {
  // Passes an empty check, which is for callers with no need to stop a long draw.
  return sample_spec(spec, rng, SampleCheck());
}

std::expected<ValueTree, ValidationError> sample_spec(const SpaceSpec& spec, SampleRng& rng,
                                                      const SampleCheck& keep_going) {
  Sampled value = sample_value(spec, rng, keep_going);
  // Errors stay SampleError through the whole recursion and are converted only here, once.
  if (!value) return std::unexpected(value.error().to_validation_error());
  return std::move(*value);
}

std::expected<ValueTree, ValidationError> sample_spec_seeded(const SpaceSpec& spec,
                                                             std::uint64_t seed) {
  // A new generator for each call makes the result depend on the spec and seed alone; callers who
  // want a sequence of different values keep their own generator and use sample_spec.
  SampleRng rng = seed_generator(seed);
  return sample_spec(spec, rng);
}

}  // namespace tavrel::spaces
