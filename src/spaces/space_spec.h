// SpaceSpec: the in-memory space specification record, and the constructors
// that build one from plain arguments.
//
// Every constructor validates before it hands a spec out, so code holding a
// SpaceSpec from a constructor (or from the wire conversion, which validates
// too) may rely on the invariants that validate_spec checks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "spaces/box_bounds.h"
#include "spaces/box_bounds_input.h"
#include "spaces/dtype.h"
#include "spaces/validation_error.h"

namespace tavrel::spaces {

struct SpaceSpec;

// An n-dimensional array of `dtype` elements with bounds.
struct BoxKind {
  BoxBounds bounds;
  friend bool operator==(const BoxKind&, const BoxKind&) = default;
};

// The integers start, start + 1, ..., start + n - 1.
struct DiscreteKind {
  std::int64_t n = 0;
  std::int64_t start = 0;
  friend bool operator==(const DiscreteKind&, const DiscreteKind&) = default;
};

// An array of flags; the shape and dtype live on the spec.
struct MultiBinaryKind {
  friend bool operator==(const MultiBinaryKind&, const MultiBinaryKind&) = default;
};

// An array of choices, element i taking the nvec[i] values start[i],
// start[i] + 1, ..., C order. An empty start is 0 for every element; the
// constructors and conversions keep an all-zero start empty, so a spec
// without starts compares equal however it was made.
struct MultiDiscreteKind {
  std::vector<std::int64_t> nvec;
  std::vector<std::int64_t> start;
  friend bool operator==(const MultiDiscreteKind&, const MultiDiscreteKind&) = default;
};

// The kind with `start` emptied when every entry is 0.
MultiDiscreteKind multi_discrete_kind(std::vector<std::int64_t> nvec, std::vector<std::int64_t> start);

// The first value of element i: start[i], or 0 past the end of start.
std::int64_t multi_discrete_start(const MultiDiscreteKind& kind, std::size_t i);

// A text of min_length..max_length Unicode characters, each from charset
// (an empty charset allows every character).
struct TextKind {
  std::string charset;
  std::int64_t min_length = 0;
  std::int64_t max_length = 0;
  friend bool operator==(const TextKind&, const TextKind&) = default;
};

// Member i is spaces[i], stored under keys[i].
struct DictKind {
  std::vector<std::string> keys;
  std::vector<SpaceSpec> spaces;
  friend bool operator==(const DictKind&, const DictKind&);
};

struct TupleKind {
  std::vector<SpaceSpec> spaces;
  friend bool operator==(const TupleKind&, const TupleKind&);
};

// std::monostate is the missing kind, which validation refuses.
using SpaceKind = std::variant<std::monostate, BoxKind, DiscreteKind, MultiBinaryKind,
                               MultiDiscreteKind, TextKind, DictKind, TupleKind>;

// A plain value: it owns its lists, texts and nested specs, and copying it is
// a deep copy. Equality is field by field (float bounds by ==, so a NaN bound
// never compares equal).
struct SpaceSpec {
  std::vector<std::int64_t> shape;
  SpaceKind kind;
  DType dtype = DType::Unspecified;

  friend bool operator==(const SpaceSpec&, const SpaceSpec&) = default;
};

// Defined here because member equality needs SpaceSpec complete.
inline bool operator==(const DictKind& a, const DictKind& b) {
  return a.keys == b.keys && a.spaces == b.spaces;
}
inline bool operator==(const TupleKind& a, const TupleKind& b) { return a.spaces == b.spaces; }

// Kind accessors: the kind's payload, or nullptr when the spec is of another
// kind.
template <class Kind>
const Kind* spec_kind(const SpaceSpec& spec) {
  return std::get_if<Kind>(&spec.kind);
}

// ---- Constructors ----------------------------------------------------------
// Each builds the record, validates it from the root path "$" and returns the
// spec or the first ValidationError.

// A Box. Bounds given as integers or 64-bit words are range-checked and
// encoded first; a failure there returns, without validating, an error at
// path "Box" with "cannot encode integer Box bounds: {scalar error}".
std::expected<SpaceSpec, ValidationError> box_spec(std::vector<std::int64_t> shape,
                                                   DType dtype, BoxBoundsInput bounds);

// A Discrete of n values from start; empty shape.
std::expected<SpaceSpec, ValidationError> discrete_spec(std::int64_t n, std::int64_t start,
                                                        DType dtype);

// A MultiBinary of the given shape.
std::expected<SpaceSpec, ValidationError> multi_binary_spec(std::vector<std::int64_t> shape,
                                                            DType dtype);

// The argument pair for multi_binary_spec when the caller has one length:
// shape [n], dtype Uint8.
struct MultiBinaryArgs {
  std::vector<std::int64_t> shape;
  DType dtype = DType::Uint8;
};
MultiBinaryArgs multi_binary_shape(std::int64_t n);

// A MultiDiscrete of the given shape with one value count per element and,
// when `start` is not empty, one first value per element.
std::expected<SpaceSpec, ValidationError> multi_discrete_spec(std::vector<std::int64_t> shape,
                                                              std::vector<std::int64_t> nvec,
                                                              DType dtype,
                                                              std::vector<std::int64_t> start = {});

// The same arguments prepared by a caller that may already have failed while
// gathering them (for instance reading nvec from a foreign object); a carried
// error is returned unchanged and nothing is built.
struct MultiDiscreteArgs {
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> nvec;
  DType dtype = DType::Unspecified;
  std::vector<std::int64_t> start;
};
std::expected<SpaceSpec, ValidationError> multi_discrete_spec(
    std::expected<MultiDiscreteArgs, ValidationError> prepared);

// A Text: empty shape, dtype Uint8.
std::expected<SpaceSpec, ValidationError> text_spec(std::string charset,
                                                    std::int64_t min_length,
                                                    std::int64_t max_length);

// A Dict: empty shape, dtype Unspecified, members in ascending byte order of
// their keys (the order of std::map<std::string, ...>).
std::expected<SpaceSpec, ValidationError> dict_spec(std::map<std::string, SpaceSpec> members);

// A Tuple: empty shape, dtype Unspecified, members in list order.
std::expected<SpaceSpec, ValidationError> tuple_spec(std::vector<SpaceSpec> members);

// Appends one member to a list being gathered for tuple_spec.
void spec_list_push(std::vector<SpaceSpec>& list, SpaceSpec spec);

}  // namespace tavrel::spaces
