// Behaviour of the tavrel.spaces.v1 messages: exact bytes written, the
// decoding rules (presence, packed lists, merging, unknown fields, open
// enumerations), decode error texts with their paths, the nesting budget,
// zero-copy leaves and the debug text.
#include "wire/spaces_pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "wire/proto_testing.h"

namespace tavrel::wire::spaces_pb {
namespace spaces_pb_test {

// The codec test helpers of proto_testing.h.
using namespace testing;

// Shape stays empty and dtype stays 0, and neither is written in that state, so the encoded bytes
// come from the chosen oneof member alone.
SpaceSpec with_spec(SpaceSpec::Spec spec) {
  SpaceSpec s;
  s.spec = std::move(spec);
  return s;
}

MetaValue meta(MetaValue::Kind kind) { return MetaValue{std::move(kind)}; }

// Expected bytes are written out by hand, so a changed field number or codec shows up here even
// when encoding and decoding still agree with each other.
TEST(SpacesPbEncode, WritesExactBytes) {
  // A key is the field number times 8 plus the wire type, written as a varint. MultiBinary is 12 *
  // 8 + 2 = 0x62 and fits one byte; Dict is 20 * 8 + 2 = 162, which exceeds 127 and so becomes
  // 0xA2 0x01. The rows also fix the presence rule: a selected oneof member is written even when
  // it holds false, 0 or an empty message, while an implicit field at its default is left out.
  const std::vector<EncodeRow> rows = {
      {"empty SpaceSpec is zero bytes", [] { return encoded(SpaceSpec{}); }, {}},
      {"empty member message is still written",
       [] { return encoded(with_spec(MultiBinarySpec{})); }, bytes_of({0x62, 0x00})},
      {"dict member takes a two-byte key",
       [] { return encoded(with_spec(DictSpec{})); }, bytes_of({0xA2, 0x01, 0x00})},
      {"tuple member takes a two-byte key",
       [] { return encoded(with_spec(TupleSpec{})); }, bytes_of({0xAA, 0x01, 0x00})},
      {"oneof member false is written", [] { return encoded(BoxSpec{false}); },
       bytes_of({0x08, 0x00})},
      {"no bounds member writes nothing", [] { return encoded(BoxSpec{}); }, {}},
      {"shape is packed, negative as ten bytes",
       [] {
         // The packed payload is one byte for 2 and ten for -1, hence the length byte 0x0B.
         SpaceSpec s;
         s.shape = {2, -1};
         return encoded(s);
       },
       concat(bytes_of({0x0A, 0x0B, 0x02}), kMinusOne)},
      {"fields in number order, oneof at its own number",
       [] {
         // Dtype comes first as 0x10 0x09, then key 0x5A for field 11. Its length 0x0D is 13: two
         // bytes for n, one for the key of start and ten for -1.
         SpaceSpec s = with_spec(DiscreteSpec{3, -1});
         s.dtype = static_cast<std::int32_t>(DType::Int64);
         return encoded(s);
       },
       concat(bytes_of({0x10, 0x09, 0x5A, 0x0D, 0x08, 0x03, 0x10}), kMinusOne)},
      {"empty leaf is written as a zero-length record",
       [] {
         // Leaves are matched by position, so dropping an empty one would shift those after it.
         SpaceValue v;
         v.leaves = {base::SharedBytes{}, base::SharedBytes::copy_of(std::string_view("ab"))};
         return encoded(v);
       },
       bytes_of({0x0A, 0x00, 0x0A, 0x02, 'a', 'b'})},
      {"integer 0 is written", [] { return encoded(meta(std::int64_t{0})); },
       bytes_of({0x08, 0x00})},
      {"number 0.0 is written", [] { return encoded(meta(0.0)); },
       bytes_of({0x11, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"null value is nothing", [] { return encoded(MetaValue{}); }, {}},
      {"null value in a list is a zero-length record",
       [] { return encoded(MetaList{{MetaValue{}}}); }, bytes_of({0x0A, 0x00})},
      {"map entry with a null value keeps the key only",
       [] { return encoded(MetaMap{{{"k", MetaValue{}}}}); },
       bytes_of({0x0A, 0x03, 0x0A, 0x01, 'k'})},
      {"map entry with an empty key keeps the value only",
       [] { return encoded(MetaMap{{{"", meta(true)}}}); },
       bytes_of({0x0A, 0x04, 0x12, 0x02, 0x20, 0x01})},
      {"empty dict key is written", [] { return encoded(DictSpec{{"a", ""}, {}}); },
       bytes_of({0x0A, 0x01, 'a', 0x0A, 0x00})},
      {"MultiDiscrete start follows nvec as packed field 2",
       [] { return encoded(MultiDiscreteSpec{{3, 4}, {1}}); },
       bytes_of({0x0A, 0x02, 0x03, 0x04, 0x12, 0x01, 0x01})},
      {"MultiDiscrete without a start writes nvec alone, as older peers do",
       [] { return encoded(MultiDiscreteSpec{{3}, {}}); }, bytes_of({0x0A, 0x01, 0x03})},
      {"negative dtype takes ten bytes",
       [] {
         // A negative int32 is sign-extended to 64 bits before it is written, which is why it
         // takes ten bytes and not five.
         SpaceSpec s;
         s.dtype = -1;
         return encoded(s);
       },
       concat(bytes_of({0x10}), kMinusOne)},
  };
  for (const EncodeRow& row : rows) {
    // Names the row in a failure, since the rows share one assertion.
    SCOPED_TRACE(row.what);
    EXPECT_EQ(hex(row.encode()), hex(row.expected));
  }
}

TEST(SpacesPbEncode, MetaMapEncodedLenCountsEntriesUnderAnyFieldNumber) {
  // With a one-byte key the first entry takes 5 bytes: key, length and the 3 bytes of "k". The
  // second takes 10, because 300 needs a two-byte varint: 3 bytes for "n", 5 for the value field,
  // plus key and length. The total is 15, or 17 under field 20.
  MetaMap map{{{"k", MetaValue{}}, {"n", meta(std::int64_t{300})}}};
  EXPECT_EQ(meta_map_encoded_len(1, map.entries), encoded_len(map));
  // Field 20 needs a two-byte key per entry.
  EXPECT_EQ(meta_map_encoded_len(20, map.entries), encoded_len(map) + 2);
}

TEST(SpacesPbDecode, ZeroBytesGiveTheDefaultMessage) {
  // Empty input is a valid message in proto3, not a truncated one.
  EXPECT_EQ(decoded<SpaceSpec>({}), SpaceSpec{});
}

TEST(SpacesPbDecode, PackedAndUnpackedShapesMix) {
  // Key 0x08 carries one unpacked element and key 0x0A a packed run. A decoder has to accept both
  // for the same field and append in arrival order, even when one message mixes them.
  SpaceSpec expected;
  expected.shape = {2, -1};
  EXPECT_EQ(decoded<SpaceSpec>(concat(bytes_of({0x08, 0x02, 0x08}), kMinusOne)), expected);
  expected.shape = {2, -1, 7};
  EXPECT_EQ(decoded<SpaceSpec>(concat(concat(bytes_of({0x08, 0x02, 0x0A, 0x0A}), kMinusOne),
                                      bytes_of({0x08, 0x07}))),
            expected);
}

TEST(SpacesPbDecode, UndeclaredDtypeNumberStays) {
  // 99 lies outside the declared names, yet the record keeps it; refusing unknown numbers is left
  // to the conversion into the system's own spec.
  EXPECT_EQ(decoded<SpaceSpec>(bytes_of({0x10, 99})).dtype, 99);
}

TEST(SpacesPbDecode, UndeclaredFieldsAreSkippedAndDropped) {
  // BoxSpec field 7 (length-delimited), a fixed32, a fixed64 and a group.
  auto box = decoded<BoxSpec>(bytes_of({0x3A, 0x02, 0x01, 0x02, 0x45, 1, 2, 3, 4, 0x49, 1, 2, 3,
                                        4, 5, 6, 7, 8, 0x5B, 0x08, 0x01, 0x5C}));
  // The group holds 0x08 0x01, which would select the unbounded member if it were read as a field
  // of BoxSpec. Index 0 shows that the group was skipped as a whole.
  EXPECT_EQ(box.bounds.index(), 0u);
  EXPECT_TRUE(encoded(box).empty());
}

TEST(SpacesPbDecode, RepeatedOccurrencesFollowTheMergeRules) {
  // A scalar takes the last occurrence.
  EXPECT_EQ(decoded<DiscreteSpec>(bytes_of({0x08, 0x03, 0x10, 0x01, 0x08, 0x05})),
            (DiscreteSpec{5, 1}));
  // The same oneof member again merges into it: uniform.low, then uniform.high.
  auto box = decoded<SpaceSpec>(bytes_of(
      {0x52, 0x05, 0x12, 0x03, 0x0A, 0x01, 0x07, 0x52, 0x05, 0x12, 0x03, 0x12, 0x01, 0x09}));
  // Asserted rather than expected, because std::get throws when another member is selected.
  ASSERT_EQ(box.spec.index(), 1u);
  const auto& bounds = std::get<BoxSpec>(box.spec).bounds;
  ASSERT_EQ(bounds.index(), 2u);
  // The second box record carries only high, so a low of 7 proves that the first record was merged
  // into and not replaced, at both the spec and the bounds level.
  EXPECT_EQ(std::get<UniformBounds>(bounds), (UniformBounds{bytes_of({7}), bytes_of({9})}));
  // Another member replaces it: box, then discrete.
  auto replaced = decoded<SpaceSpec>(bytes_of({0x52, 0x02, 0x08, 0x01, 0x5A, 0x02, 0x08, 0x04}));
  // Start is 0 because the discrete record sends only n.
  EXPECT_EQ(replaced.spec, SpaceSpec::Spec(DiscreteSpec{4, 0}));
  // A repeated map key keeps the last value.
  auto map = decoded<MetaMap>(
      bytes_of({0x0A, 0x05, 0x0A, 0x01, 'a', 0x12, 0x00, 0x0A, 0x07, 0x0A, 0x01, 'a', 0x12, 0x02,
                0x08, 0x02}));
  // The first entry for "a" holds a null value and the second the integer 2.
  EXPECT_EQ(map, (MetaMap{{{"a", meta(std::int64_t{2})}}}));
}

TEST(SpacesPbDecode, MapEntryWithoutValueDecodesAsNull) {
  // An entry may lack either part, and the missing one takes its default: a null value or an empty
  // key. This mirrors the encoder, which leaves out such defaults, so those entries survive a
  // round trip.
  auto map = decoded<MetaMap>(bytes_of({0x0A, 0x03, 0x0A, 0x01, 'k'}));
  EXPECT_EQ(map, (MetaMap{{{"k", MetaValue{}}}}));
  auto empty_entry = decoded<MetaMap>(bytes_of({0x0A, 0x00}));
  EXPECT_EQ(empty_entry, (MetaMap{{{"", MetaValue{}}}}));
}

TEST(SpacesPbDecode, LeavesShareTheReceivedBuffer) {
  auto buffer = shared(bytes_of({0x0A, 0x03, 'a', 'b', 'c', 0x0A, 0x00}));
  auto value = proto::decode_message<SpaceValue>(buffer);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->leaves.size(), 2u);
  // Offset 2 skips the key and the length byte. An equal address shows that the leaf points into
  // the received buffer and is not a copy.
  EXPECT_EQ(value->leaves[0].data(), buffer.data() + 2);
  EXPECT_EQ(value->leaves[0].owner(), buffer.owner());
  EXPECT_EQ(value->leaves[0].chars(), "abc");
  EXPECT_TRUE(value->leaves[1].empty());
  // The leaf keeps the buffer alive after every other handle is gone.
  base::SharedBytes leaf = value->leaves[0];
  // Dropping the buffer and the decoded message leaves `leaf` as the last handle.
  buffer = {};
  value = SpaceValue{};
  EXPECT_EQ(leaf.chars(), "abc");
}

TEST(SpacesPbDecode, OwnedBytesAreCopies) {
  auto buffer = shared(bytes_of({0x2A, 0x02, 0x01, 0x02}));
  auto value = proto::decode_message<MetaValue>(buffer);
  ASSERT_TRUE(value.has_value());
  const auto& bytes = std::get<Bytes>(value->kind);
  EXPECT_EQ(bytes, bytes_of({1, 2}));
  // The payload starts at offset 2 of the buffer, so a different address shows that the record
  // owns its bytes and does not depend on the buffer's lifetime.
  EXPECT_NE(bytes.data(), buffer.data() + 2);
}

TEST(SpacesPbDecode, FailuresCarryReasonAndPath) {
  // After this prefix comes the path, innermost field first, then the reason.
  const std::string prefix = "failed to decode Protobuf message: ";
  // Two reasons are easily confused. "delimited length exceeded" means a value ran past the
  // declared end of its record while the input still had bytes, as in 0x0A 0x01 0x80 0x01, where
  // the record is one byte long but its varint needs two. "buffer underflow" means the input
  // itself ended. Failures in a key, such as field number 0 or a stray end-group, carry no path
  // here because no declared field has been matched yet.
  const std::vector<FailureRow> rows = {
      {"charset that is not UTF-8",
       [] { return decode_failure<SpaceSpec>(bytes_of({0x72, 0x04, 0x1A, 0x02, 0xFF, 0xFE})); },
       prefix + "TextSpec.charset: SpaceSpec.spec: invalid string value: data is not UTF-8 encoded"},
      {"varint field sent length-delimited",
       [] { return decode_failure<SpaceSpec>(bytes_of({0x5A, 0x03, 0x0A, 0x01, 0x05})); },
       prefix + "DiscreteSpec.n: SpaceSpec.spec: invalid wire type: LengthDelimited (expected Varint)"},
      {"discrete n inside a dict member",
       [] {
         // Dict is field 20 with 6 bytes, its spaces field has 4 bytes, and discrete has 2. The
         // last key, 0x0D, is field 1 with wire type 5. Only one byte follows it, so the expected
         // text also shows that the wire type is checked before the value is read.
         return decode_failure<SpaceSpec>(
             bytes_of({0xA2, 0x01, 0x06, 0x12, 0x04, 0x5A, 0x02, 0x0D, 0x00}));
       },
       prefix + "DiscreteSpec.n: SpaceSpec.spec: DictSpec.spaces: SpaceSpec.spec: invalid wire "
                "type: ThirtyTwoBit (expected Varint)"},
      {"packed shape with a wrong element wire type",
       [] { return decode_failure<SpaceSpec>(bytes_of({0x09, 0, 0, 0, 0, 0, 0, 0, 0})); },
       prefix + "SpaceSpec.shape: invalid wire type: SixtyFourBit (expected Varint)"},
      {"packed record whose last varint runs past it",
       [] { return decode_failure<SpaceSpec>(bytes_of({0x0A, 0x01, 0x80, 0x01})); },
       prefix + "SpaceSpec.shape: delimited length exceeded"},
      {"embedded message whose field runs past its length",
       [] { return decode_failure<SpaceSpec>(bytes_of({0x5A, 0x01, 0x08, 0x05})); },
       prefix + "SpaceSpec.spec: delimited length exceeded"},
      {"length beyond the buffer",
       [] { return decode_failure<SpaceValue>(bytes_of({0x0A, 0x05, 'a'})); },
       prefix + "SpaceValue.leaves: buffer underflow"},
      {"double cut short",
       [] { return decode_failure<MetaValue>(bytes_of({0x11, 0, 0, 0})); },
       prefix + "MetaValue.kind: buffer underflow"},
      {"map key that is not UTF-8 names the map field",
       [] { return decode_failure<MetaMap>(bytes_of({0x0A, 0x03, 0x0A, 0x01, 0xC0})); },
       prefix + "MetaMap.entries: invalid string value: data is not UTF-8 encoded"},
      {"map value error names the map and the value's field",
       [] {
         // The value message holds 0x18, which is field 3 sent as a varint, but the text member
         // must be length-delimited.
         return decode_failure<MetaMap>(bytes_of({0x0A, 0x04, 0x12, 0x02, 0x18, 0x00}));
       },
       prefix + "MetaValue.kind: MetaMap.entries: invalid wire type: Varint (expected "
                "LengthDelimited)"},
      {"stray end-group key",
       [] { return decode_failure<SpaceSpec>(bytes_of({0x3C})); },
       prefix + "unexpected end group tag"},
      {"group closed by another field's end key",
       [] { return decode_failure<SpaceSpec>(bytes_of({0x3B, 0x44})); },
       prefix + "unexpected end group tag"},
      {"field number 0",
       [] { return decode_failure<SpaceSpec>(bytes_of({0x00})); },
       prefix + "invalid tag value: 0"},
      {"wire type 7",
       [] { return decode_failure<SpaceSpec>(bytes_of({0x0F})); },
       prefix + "invalid wire type value: 7"},
      {"key above 2^32-1",
       [] { return decode_failure<SpaceSpec>(bytes_of({0x80, 0x80, 0x80, 0x80, 0x10})); },
       prefix + "invalid key value: 4294967296"},
      {"varint of eleven bytes",
       [] {
         // The tenth 0xFF still announces another byte, and ten bytes are the most a 64-bit varint
         // may take.
         return decode_failure<DiscreteSpec>(
             bytes_of({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
       },
       prefix + "DiscreteSpec.n: invalid varint"},
      {"varint overflowing 64 bits",
       [] {
         // Nine bytes supply 63 bits, so the tenth may add only bit 63. Its value 2 would set bit
         // 64.
         return decode_failure<DiscreteSpec>(
             bytes_of({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}));
       },
       prefix + "DiscreteSpec.n: invalid varint"},
      {"input ending inside a varint",
       [] { return decode_failure<DiscreteSpec>(bytes_of({0x08, 0xFF})); },
       prefix + "DiscreteSpec.n: buffer underflow"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.what);
    // The whole text is compared, so a change to the path order or the wording fails here.
    EXPECT_EQ(row.decode(), row.expected);
  }
}

// The input sets n to 7 and then ends after the key of start. By the time of the failure n has
// already been read, so the unchanged {1, 2} shows that a merge takes effect completely or not at
// all. The later, complete input changes n and leaves start at 2, since absent fields do not reset
// anything.
TEST(SpacesPbDecode, FailedMergeLeavesTheMessageUnchanged) {
  DiscreteSpec spec{1, 2};
  auto result = proto::merge_message(spec, shared(bytes_of({0x08, 0x07, 0x10})));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(spec, (DiscreteSpec{1, 2}));
  ASSERT_TRUE(proto::merge_message(spec, shared(bytes_of({0x08, 0x07}))).has_value());
  EXPECT_EQ(spec, (DiscreteSpec{7, 2}));
}

// `tuples` Tuple spaces inside one another around `innermost`.
SpaceSpec nested_tuples(int tuples, SpaceSpec innermost) {
  SpaceSpec spec = std::move(innermost);
  // The right-hand side is fully built from the moved-out spec before it is assigned back. With
  // zero tuples the innermost spec comes back unchanged.
  for (int i = 0; i < tuples; ++i) spec = with_spec(TupleSpec{{std::move(spec)}});
  return spec;
}

TEST(SpacesPbDecode, NestingBudgetOfOneHundredLevels) {
  // Each Tuple costs two levels (TupleSpec and the member SpaceSpec); the
  // fields of the innermost SpaceSpec of 50 Tuples decode with budget 0,
  // where scalars still decode but no further message may begin.
  struct Row {
    // Also serves as the trace label, so rows with the same count are told apart only by their
    // result.
    int tuples;
    SpaceSpec innermost;
    bool decodes;
  };
  SpaceSpec scalar_only;
  scalar_only.shape = {3};
  // Inside 49 Tuples, 98 levels are used and MultiBinarySpec takes the 99th. Inside 50, all 100
  // are used and the same empty message is refused, while a shape still decodes. With 51, the
  // TupleSpec of the last Tuple is already one level too many.
  const std::vector<Row> rows = {
      {49, with_spec(MultiBinarySpec{}), true},
      {50, with_spec(MultiBinarySpec{}), false},
      {50, scalar_only, true},
      {50, SpaceSpec{}, true},
      {51, SpaceSpec{}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tuples);
    SpaceSpec spec = nested_tuples(row.tuples, row.innermost);
    // Encoding has no such limit in this test: even the 51 Tuples must encode so that the decoder
    // can refuse them.
    auto result = proto::decode_message<SpaceSpec>(shared(proto::encode_to_vector(spec)));
    if (row.decodes) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, spec);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().description(), "recursion limit reached");
      // The front of the path is the innermost entry. In both refused rows the message that could
      // not begin is a member of the spec oneof.
      EXPECT_EQ(result.error().path().front(), (DecodePathEntry{"SpaceSpec", "spec"}));
    }
  }
}

// The bytes of `tuples` Tuple spaces around a SpaceSpec body `innermost`.
std::vector<std::byte> tuple_bytes(int tuples, std::vector<std::byte> innermost) {
  // Built from the inside out, because a length prefix can be written only once its content is
  // complete. Raw bytes are needed since the records drop undeclared fields and could not produce
  // them by encoding.
  for (int i = 0; i < tuples; ++i) {
    std::vector<std::byte> tuple;
    ProtoWriter tw(tuple);
    // Field 1 of TupleSpec holds the member spec.
    tw.put_key(1, WireType::LengthDelimited);
    tw.put_delimited(innermost);
    std::vector<std::byte> spec;
    ProtoWriter sw(spec);
    // Field 21 of SpaceSpec selects the tuple member; this body becomes the content of the next
    // layer.
    sw.put_key(21, WireType::LengthDelimited);
    sw.put_delimited(tuple);
    innermost = std::move(spec);
  }
  return innermost;
}

TEST(SpacesPbDecode, UndeclaredFieldAtExhaustedBudgetIsRefused) {
  // Key 0x38 is field 7 with wire type 0, a number that SpaceSpec does not declare.
  const auto unknown_varint = bytes_of({0x38, 0x01});
  auto within = proto::decode_message<SpaceSpec>(shared(tuple_bytes(49, unknown_varint)));
  ASSERT_TRUE(within.has_value()) << within.error().message();
  // The skipped field leaves no trace, so the result equals plain nested Tuples.
  EXPECT_EQ(*within, nested_tuples(49, SpaceSpec{}));
  // Skipping an undeclared field needs a level of budget even for a varint. That differs from a
  // declared scalar such as shape, which still decodes after 50 Tuples.
  auto beyond = proto::decode_message<SpaceSpec>(shared(tuple_bytes(50, unknown_varint)));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().description(), "recursion limit reached");
  // Each Tuple adds two entries, SpaceSpec.spec and TupleSpec.spaces; the undeclared field adds
  // none.
  EXPECT_EQ(beyond.error().path().size(), 100u);
}

TEST(SpacesPbDebug, ShowsMessagesFieldsAndLeaves) {
  SpaceValue value;
  // The length 7 is given explicitly because the text contains a NUL, at which a plain C string
  // would end.
  value.leaves = {base::SharedBytes{},
                  base::SharedBytes::copy_of(std::string_view("a\0\xff\"\n\\~", 7))};
  EXPECT_EQ(proto::debug_text(value), R"(SpaceValue { leaves: [b"", b"a\0\xff\"\n\\~"] })");

  struct Row {
    MetaValue value;
    std::string expected;
  };
  // Owned bytes print as a list of numbers, unlike leaves, which print as an escaped byte string.
  // A whole double keeps its ".0", so Number(1.0) cannot be mistaken for an integer, and map
  // entries appear in key order because the record is a std::map.
  const std::vector<Row> rows = {
      {MetaValue{}, "MetaValue { kind: None }"},
      {meta(std::int64_t{-5}), "MetaValue { kind: Some(Integer(-5)) }"},
      {meta(1.0), "MetaValue { kind: Some(Number(1.0)) }"},
      {meta(5e-5), "MetaValue { kind: Some(Number(5e-5)) }"},
      {meta(std::string("a\"b")), R"(MetaValue { kind: Some(Text("a\"b")) })"},
      {meta(false), "MetaValue { kind: Some(Bool(false)) }"},
      {meta(bytes_of({1, 255})), "MetaValue { kind: Some(Bytes([1, 255])) }"},
      {meta(MetaList{{meta(true)}}),
       "MetaValue { kind: Some(List(MetaList { items: [MetaValue { kind: Some(Bool(true)) }] })) }"},
      {meta(MetaMap{{{"a", MetaValue{}}, {"b", meta(std::int64_t{1})}}}),
       R"(MetaValue { kind: Some(Map(MetaMap { entries: {"a": MetaValue { kind: None }, "b": MetaValue { kind: Some(Integer(1)) }} })) })"},
      {meta(MetaList{}), "MetaValue { kind: Some(List(MetaList { items: [] })) }"},
  };
  for (const Row& row : rows) EXPECT_EQ(proto::debug_text(row.value), row.expected);
}

TEST(SpacesPbDebug, SpecsShowEnumerationNamesAndBareEmptyMessages) {
  SpaceSpec spec = with_spec(MultiBinarySpec{});
  spec.shape = {4};
  spec.dtype = static_cast<std::int32_t>(DType::Int8);
  // A message without fields prints as its name alone, with no braces.
  EXPECT_EQ(proto::debug_text(spec),
            "SpaceSpec { shape: [4], dtype: Int8, spec: Some(MultiBinary(MultiBinarySpec)) }");
  // 99 has no declared name, so the number itself is printed.
  spec.dtype = 99;
  spec.spec = BoxSpec{UniformBounds{bytes_of({1}), {}}};
  EXPECT_EQ(proto::debug_text(spec),
            "SpaceSpec { shape: [4], dtype: 99, spec: Some(Box(BoxSpec { bounds: "
            "Some(Uniform(UniformBounds { low: [1], high: [] })) })) }");
}

}  // namespace spaces_pb_test
}  // namespace tavrel::wire::spaces_pb
