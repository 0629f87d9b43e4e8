/*
 * Ties each wire record to a compile-time table of its fields and generates the message operations
 * from those tables. A table row gives the field number, the name used in error paths and debug
 * text, the member pointer and the codec; inside a oneof, each Alt gives the variant index first
 * and the field number second, so Box is index 1 but field 10. Nested messages are named by record
 * type, not by table, which lets SpaceSpec contain DictSpec and TupleSpec that contain SpaceSpec
 * again, and MetaValue do the same through lists and maps. Changing a number or a codec changes
 * the bytes exchanged with peers.
 */
#include "wire/spaces_pb.h"

#include "wire/proto_fields.h"

namespace tavrel::wire::spaces_pb {

namespace {

using namespace ::tavrel::wire::proto;

using DTypeCodec = EnumCodec<&dtype_name>;

using UniformBoundsTable =
    Table<"UniformBounds", Implicit<1, "low", &UniformBounds::low, BytesCodec>,
          Implicit<2, "high", &UniformBounds::high, BytesCodec>>;

using ElementwiseBoundsTable =
    Table<"ElementwiseBounds", Implicit<1, "low", &ElementwiseBounds::low, BytesCodec>,
          Implicit<2, "high", &ElementwiseBounds::high, BytesCodec>>;

using BoxSpecTable =
    Table<"BoxSpec",
          Oneof<"bounds", &BoxSpec::bounds, Alt<1, 1, "Unbounded", BoolCodec>,
                Alt<2, 2, "Uniform", MessageCodec<UniformBounds>>,
                Alt<3, 3, "Elementwise", MessageCodec<ElementwiseBounds>>>>;

using DiscreteSpecTable = Table<"DiscreteSpec", Implicit<1, "n", &DiscreteSpec::n, Int64Codec>,
                                Implicit<2, "start", &DiscreteSpec::start, Int64Codec>>;

using MultiBinarySpecTable = Table<"MultiBinarySpec">;

using MultiDiscreteSpecTable =
    Table<"MultiDiscreteSpec", Repeated<1, "nvec", &MultiDiscreteSpec::nvec, Int64Codec>,
          Repeated<2, "start", &MultiDiscreteSpec::start, Int64Codec>>;

using TextSpecTable =
    Table<"TextSpec", Implicit<1, "min_length", &TextSpec::min_length, Int64Codec>,
          Implicit<2, "max_length", &TextSpec::max_length, Int64Codec>,
          Implicit<3, "charset", &TextSpec::charset, StringCodec>>;

using DictSpecTable =
    Table<"DictSpec", Repeated<1, "keys", &DictSpec::keys, StringCodec>,
          Repeated<2, "spaces", &DictSpec::spaces, MessageCodec<SpaceSpec>>>;

using TupleSpecTable =
    Table<"TupleSpec", Repeated<1, "spaces", &TupleSpec::spaces, MessageCodec<SpaceSpec>>>;

using SpaceSpecTable =
    Table<"SpaceSpec", Repeated<1, "shape", &SpaceSpec::shape, Int64Codec>,
          Implicit<2, "dtype", &SpaceSpec::dtype, DTypeCodec>,
          Oneof<"spec", &SpaceSpec::spec, Alt<1, 10, "Box", MessageCodec<BoxSpec>>,
                Alt<2, 11, "Discrete", MessageCodec<DiscreteSpec>>,
                Alt<3, 12, "MultiBinary", MessageCodec<MultiBinarySpec>>,
                Alt<4, 13, "MultiDiscrete", MessageCodec<MultiDiscreteSpec>>,
                Alt<5, 14, "Text", MessageCodec<TextSpec>>,
                Alt<6, 20, "Dict", MessageCodec<DictSpec>>,
                Alt<7, 21, "Tuple", MessageCodec<TupleSpec>>>>;

using SpaceValueTable =
    Table<"SpaceValue", Repeated<1, "leaves", &SpaceValue::leaves, SharedBytesCodec>>;

using MetaValueTable =
    Table<"MetaValue",
          Oneof<"kind", &MetaValue::kind, Alt<1, 1, "Integer", Int64Codec>,
                Alt<2, 2, "Number", DoubleCodec>, Alt<3, 3, "Text", StringCodec>,
                Alt<4, 4, "Bool", BoolCodec>, Alt<5, 5, "Bytes", BytesCodec>,
                Alt<6, 6, "List", MessageCodec<MetaList>>,
                Alt<7, 7, "Map", MessageCodec<MetaMap>>>>;

using MetaListTable =
    Table<"MetaList", Repeated<1, "items", &MetaList::items, MessageCodec<MetaValue>>>;

using MetaMapEntriesField = Map<1, "entries", &MetaMap::entries, MessageCodec<MetaValue>>;
using MetaMapTable = Table<"MetaMap", MetaMapEntriesField>;

}  // namespace

// Looks the number up by position, so the order of the names must match the DType values: 6 gives
// "Int8" and 12 gives "Float64". DTypeCodec uses this function for the dtype field, where a
// nullopt makes the debug text show the bare number.
std::optional<std::string_view> dtype_name(std::int32_t number) {
  static constexpr std::string_view kNames[] = {
      "Unspecified", "Bool",  "Uint8", "Uint16",  "Uint32",  "Uint64",  "Int8",
      "Int16",       "Int32", "Int64", "Float16", "Float32", "Float64",
  };
  // Both ends are checked before indexing because the number comes unfiltered from the wire; -1
  // and 13 both give nullopt.
  if (number < 0 || number >= static_cast<std::int32_t>(std::size(kNames))) return std::nullopt;
  return kNames[number];
}

// Out of line: the member lists hold types that are incomplete in the header.
bool operator==(const DictSpec& a, const DictSpec& b) {
  // Order matters in both lists, and so do their lengths; a key list without matching spaces is
  // simply a different value, not an error. Comparing the spaces recurses through SpaceSpec into
  // any nested dicts and tuples.
  return a.keys == b.keys && a.spaces == b.spaces;
}
bool operator==(const TupleSpec& a, const TupleSpec& b) { return a.spaces == b.spaces; }
bool operator==(const MetaList& a, const MetaList& b) { return a.items == b.items; }
bool operator==(const MetaMap& a, const MetaMap& b) { return a.entries == b.entries; }

// Each pairing must name the table that describes that very record, since the table's member
// pointers belong to one type. The uses sit outside the unnamed namespace because the header
// declares these operations for other files.
TAVREL_PROTO_DEFINE_OPS(UniformBounds, UniformBoundsTable)
TAVREL_PROTO_DEFINE_OPS(ElementwiseBounds, ElementwiseBoundsTable)
TAVREL_PROTO_DEFINE_OPS(BoxSpec, BoxSpecTable)
TAVREL_PROTO_DEFINE_OPS(DiscreteSpec, DiscreteSpecTable)
TAVREL_PROTO_DEFINE_OPS(MultiBinarySpec, MultiBinarySpecTable)
TAVREL_PROTO_DEFINE_OPS(MultiDiscreteSpec, MultiDiscreteSpecTable)
TAVREL_PROTO_DEFINE_OPS(TextSpec, TextSpecTable)
TAVREL_PROTO_DEFINE_OPS(DictSpec, DictSpecTable)
TAVREL_PROTO_DEFINE_OPS(TupleSpec, TupleSpecTable)
TAVREL_PROTO_DEFINE_OPS(SpaceSpec, SpaceSpecTable)
TAVREL_PROTO_DEFINE_OPS(SpaceValue, SpaceValueTable)
TAVREL_PROTO_DEFINE_OPS(MetaValue, MetaValueTable)
TAVREL_PROTO_DEFINE_OPS(MetaList, MetaListTable)
TAVREL_PROTO_DEFINE_OPS(MetaMap, MetaMapTable)

std::size_t meta_map_encoded_len(std::uint32_t number, const MetaMap::Entries& entries) {
  // Uses the same field description as MetaMapTable, so the count agrees with what encoding a
  // MetaMap writes. Only the key size depends on `number`: fields 1 to 15 take one key byte per
  // entry, fields 16 to 2047 take two.
  return MetaMapEntriesField::entries_len(number, entries);
}

}  // namespace tavrel::wire::spaces_pb
