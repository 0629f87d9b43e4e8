// Leaf order: which sub-spaces of a spec are leaves and in which order, the
// cutting of a value into its leaf values, and the rebuilding of a value
// from leaf values. Nothing here knows bytes; the leaf codec turns each leaf
// value into bytes under its leaf spec.
//
// A leaf spec is any spec that is not a Dict or a Tuple (a spec without a
// kind included). The leaf order is depth first: a Dict contributes its
// members' leaves in the order in which the spec lists its keys (not
// sorted), a Tuple in index order; an empty Dict or Tuple contributes none.
//
// Errors are ValidationErrors whose path is always the root "$", however
// deep the problem lies; their messages:
//   "dict missing key {}"
//   "tuple arity {} != spec {}"                 (the value's count, the spec's)
//   "composite spec but value is not the matching composite"
//   "fewer leaves than spec expects"
//   "more leaves than spec expects"
//
// All functions are pure and may run on any thread at once.
#pragma once

#include <expected>
#include <vector>

#include "spaces/space_spec.h"
#include "spaces/validation_error.h"
#include "spaces/value_tree.h"

namespace tavrel::spaces {

// The spec's leaf specs in leaf order, as pointers into `spec` (never null,
// valid while `spec` lives). Never fails.
std::vector<const SpaceSpec*> leaf_specs(const SpaceSpec& spec);

// The value's leaf values in leaf order, as pointers into `value` (never
// null, valid while `value` lives); no element data is copied. Dict keys
// that the spec does not name are skipped. Leaf values are not checked
// against their leaf specs: under a leaf spec any value, a Dict included,
// is taken as one leaf. Fails with the first error of the walk.
std::expected<std::vector<const ValueTree*>, ValidationError> flatten_value(
    const SpaceSpec& spec, const ValueTree& value);

// A value shaped by `spec` whose leaves are moved, in order, out of
// `leaves` (no leaf is copied). Leaves are not checked against their leaf
// specs; value validation finds a misplaced kind. If two Dict members of the
// spec carry the same key, the later one wins. Fails when the leaves run out
// or some are left over; everything consumed is then released.
std::expected<ValueTree, ValidationError> unflatten_value(const SpaceSpec& spec,
                                                          std::vector<ValueTree> leaves);

}  // namespace tavrel::spaces
