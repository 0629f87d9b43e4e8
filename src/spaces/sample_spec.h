// Random values of any space, reproducible from a seed.
//
// Random numbers are consumed strictly in spec order: Dict and Tuple members
// depth-first in the order the spec lists them, Box elements in flat C order,
// and within an element the draws its distribution names. So the same seed
// and the same spec always give the same value, and a spec listing Dict keys
// b then a draws b's value first (although the value's map iterates a, b).
//
// Callers that want samples that differ from run to run seed a generator
// with os_random_seed() and keep it; sampling itself never reads the OS.
#pragma once

#include <cstdint>
#include <expected>

#include "spaces/chacha_rng.h"
#include "spaces/sample_text.h"
#include "spaces/space_spec.h"
#include "spaces/validation_error.h"
#include "spaces/value_tree.h"

namespace tavrel::spaces {

// A random value of `spec`, drawn from `rng`, which is left advanced. By kind:
// - missing: fails with "space spec is missing";
// - Box: a tensor (see sample_box);
// - Discrete: n < 1 fails with "cannot sample Discrete space with n={n}",
//   else uniform_int(start, start + n - 1), one draw_u64 (rarely two);
// - MultiBinary: one draw_u32 per element of the shape (1 for rank 0), the
//   flag being the word's top bit; shape errors as for a Box;
// - MultiDiscrete: per nvec entry in order start + uniform_int(0, entry)
//   exclusive (start 0 without one);
//   an entry <= 0 fails with "cannot sample MultiDiscrete space with a
//   non-positive dimension" (shape and dtype play no part);
// - Text: see sample_text;
// - Dict: members in spec order up to the shorter of keys and spaces, each
//   stored under its key; a later duplicate key replaces the earlier value;
// - Tuple: members in index order.
// Every failure is a ValidationError at "$"; the first one ends the sample,
// no partial value is returned, and the draws already made stay consumed.
std::expected<ValueTree, ValidationError> sample_spec(const SpaceSpec& spec, SampleRng& rng);

// sample_spec whose long draws (the characters of a Text) ask `keep_going`
// now and then; once it says stop the sample fails with "sampling
// interrupted" and, as on any failure, the draws made stay consumed.
std::expected<ValueTree, ValidationError> sample_spec(const SpaceSpec& spec, SampleRng& rng,
                                                      const SampleCheck& keep_going);

// sample_spec from a fresh seed_generator(seed), discarded afterwards.
std::expected<ValueTree, ValidationError> sample_spec_seeded(const SpaceSpec& spec,
                                                             std::uint64_t seed);

}  // namespace tavrel::spaces
