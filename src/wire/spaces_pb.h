// Wire messages of the protobuf package tavrel.spaces.v1: space
// specifications, space values and metadata trees, as plain records.
//
// These are wire forms only (the specification record the system works with
// is tavrel::spaces::SpaceSpec). Proto3 presence maps to the records so:
// implicit scalars and texts are plain members, message fields are
// std::optional, oneofs are std::variant whose index 0 (std::monostate) is
// "none selected", enumerations stay plain int32_t numbers (open), maps are
// std::map. Leaves of a SpaceValue are views that share the received buffer;
// every other bytes field is an owned copy.
//
// Every message has encoded_len / encode / merge_body / append_debug (see
// wire/proto_message.h); top-level decoding is
// proto::decode_message<SpaceValue>(bytes) and friends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/shared_bytes.h"
#include "wire/decode_error.h"
#include "wire/proto_message.h"
#include "wire/proto_reader.h"
#include "wire/proto_writer.h"

namespace tavrel::wire::spaces_pb {

using Bytes = std::vector<std::byte>;

// Element type codes; records keep them as int32_t so any number survives.
enum class DType : std::int32_t {
  Unspecified = 0,
  Bool = 1,
  Uint8 = 2,
  Uint16 = 3,
  Uint32 = 4,
  Uint64 = 5,
  Int8 = 6,
  Int16 = 7,
  Int32 = 8,
  Int64 = 9,
  Float16 = 10,
  Float32 = 11,
  Float64 = 12,
};

// "Unspecified", "Bool", "Uint8", ... for a declared number; nullopt otherwise.
std::optional<std::string_view> dtype_name(std::int32_t number);

struct UniformBounds {
  Bytes low;   // one element of the spec's dtype, little-endian
  Bytes high;
  friend bool operator==(const UniformBounds&, const UniformBounds&) = default;
};

struct ElementwiseBounds {
  Bytes low;   // one element per element of the shape, row-major
  Bytes high;
  friend bool operator==(const ElementwiseBounds&, const ElementwiseBounds&) = default;
};

struct BoxSpec {
  // oneof bounds: unbounded (1), uniform (2), elementwise (3).
  using Bounds = std::variant<std::monostate, bool, UniformBounds, ElementwiseBounds>;
  Bounds bounds;
  friend bool operator==(const BoxSpec&, const BoxSpec&) = default;
};

struct DiscreteSpec {
  std::int64_t n = 0;
  std::int64_t start = 0;
  friend bool operator==(const DiscreteSpec&, const DiscreteSpec&) = default;
};

// No fields: the shape lives in the enclosing SpaceSpec.
struct MultiBinarySpec {
  friend bool operator==(const MultiBinarySpec&, const MultiBinarySpec&) = default;
};

// `start` (field 2) is empty from a peer that does not send it: every
// element then starts at 0.
struct MultiDiscreteSpec {
  std::vector<std::int64_t> nvec;
  std::vector<std::int64_t> start;
  friend bool operator==(const MultiDiscreteSpec&, const MultiDiscreteSpec&) = default;
};

struct TextSpec {
  std::int64_t min_length = 0;
  std::int64_t max_length = 0;
  std::string charset;
  friend bool operator==(const TextSpec&, const TextSpec&) = default;
};

struct SpaceSpec;

// `keys` and `spaces` are independent lists on the wire; their lengths are
// compared by the specification checks, not here.
struct DictSpec {
  std::vector<std::string> keys;
  std::vector<SpaceSpec> spaces;
  friend bool operator==(const DictSpec&, const DictSpec&);
};

struct TupleSpec {
  std::vector<SpaceSpec> spaces;
  friend bool operator==(const TupleSpec&, const TupleSpec&);
};

struct SpaceSpec {
  // oneof spec, in variant order: box (10), discrete (11), multi_binary (12),
  // multi_discrete (13), text (14), dict (20), tuple (21).
  using Spec = std::variant<std::monostate, BoxSpec, DiscreteSpec, MultiBinarySpec,
                            MultiDiscreteSpec, TextSpec, DictSpec, TupleSpec>;
  std::vector<std::int64_t> shape;
  std::int32_t dtype = 0;  // a DType number
  Spec spec;
  friend bool operator==(const SpaceSpec&, const SpaceSpec&) = default;
};

struct SpaceValue {
  // One blob per leaf, in flatten order; decoded leaves share the buffer.
  std::vector<base::SharedBytes> leaves;
  friend bool operator==(const SpaceValue&, const SpaceValue&) = default;
};

struct MetaValue;

struct MetaList {
  std::vector<MetaValue> items;
  friend bool operator==(const MetaList&, const MetaList&);
};

struct MetaMap {
  using Entries = std::map<std::string, MetaValue>;
  Entries entries;
  friend bool operator==(const MetaMap&, const MetaMap&);
};

struct MetaValue {
  // oneof kind; the variant index equals the field number: integer (1),
  // number (2), text (3), bool (4), bytes (5), list (6), map (7). Index 0 is
  // a null value, which encodes as an empty message.
  using Kind = std::variant<std::monostate, std::int64_t, double, std::string, bool, Bytes,
                            MetaList, MetaMap>;
  Kind kind;
  friend bool operator==(const MetaValue&, const MetaValue&) = default;
};

TAVREL_PROTO_MESSAGE_OPS(UniformBounds);
TAVREL_PROTO_MESSAGE_OPS(ElementwiseBounds);
TAVREL_PROTO_MESSAGE_OPS(BoxSpec);
TAVREL_PROTO_MESSAGE_OPS(DiscreteSpec);
TAVREL_PROTO_MESSAGE_OPS(MultiBinarySpec);
TAVREL_PROTO_MESSAGE_OPS(MultiDiscreteSpec);
TAVREL_PROTO_MESSAGE_OPS(TextSpec);
TAVREL_PROTO_MESSAGE_OPS(DictSpec);
TAVREL_PROTO_MESSAGE_OPS(TupleSpec);
TAVREL_PROTO_MESSAGE_OPS(SpaceSpec);
TAVREL_PROTO_MESSAGE_OPS(SpaceValue);
TAVREL_PROTO_MESSAGE_OPS(MetaValue);
TAVREL_PROTO_MESSAGE_OPS(MetaList);
TAVREL_PROTO_MESSAGE_OPS(MetaMap);

// Bytes of the entries of a MetaMap written under field `number`: per entry
// its key, length prefix and entry message (key 1, value 2, each left out
// when default).
std::size_t meta_map_encoded_len(std::uint32_t number, const MetaMap::Entries& entries);

}  // namespace tavrel::wire::spaces_pb
